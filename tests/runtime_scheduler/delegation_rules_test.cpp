// The pure rules of delegation: wait policies and their overrides, expiry
// times, the child's configuration summary, its input message and the
// result envelope.
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/json.h"
#include "runtime/scheduler/child_input.h"
#include "runtime/scheduler/child_run_envelope.h"
#include "runtime/scheduler/delegation_policy.h"
#include "runtime/scheduler/subagent_config_summary.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using json::Json;

// Both variables have to be read afresh on each policy call: the tests change them within one
// process and expect the next call to see the new value.
constexpr const char* kChildVar = "ZARVO_RUNTIME_DELEGATION_POLICY_CHILD_RUN_INLINE_TIMEOUT_SECS";
constexpr const char* kQuestionVar = "ZARVO_RUNTIME_DELEGATION_POLICY_HUMAN_REPLY_INLINE_QUESTION_TIMEOUT_SECS";

// Holds an override for the length of a scope. The destructor unsets the variable and does not put
// back a value it had before. Only the name's pointer is kept, so the string must outlive the
// object, as the constants above do.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A null value means the variable is absent, which is a different case from an empty string.
    // The final 1 lets setenv replace a value that is already there.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST(DelegationPolicy, OverridesAcceptOnlyPositiveIntegers) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  // Surrounding blanks and a single plus sign are accepted, so " 45\t" gives 45. Zero, negatives,
  // inner spaces, suffixes and exponents fall back to the default of 900. The long number is one
  // above the largest int64, so overflow must also end in the default and not wrap round.
  const Case cases[] = {{nullptr, 900}, {" 45\t", 45},  {"+45", 45}, {"-45", 900}, {"0", 900},
                        {"", 900},      {"+", 900},     {"4 5", 900}, {"45s", 900}, {"1e3", 900},
                        {"9223372036854775808", 900},   {"++5", 900}};
  for (const auto& c : cases) {
    ScopedEnv env(kChildVar, c.value);
    EXPECT_EQ(child_run_inline_policy().timeout_secs, c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(delegation_policy_for_message_type("question").timeout_secs, 600);
  // Message types are matched by exact case: "Question" is not "question" and gets the
  // clarification policy.
  EXPECT_EQ(delegation_policy_for_message_type("Question").policy_key, HUMAN_REPLY_CLARIFICATION_POLICY);
  EXPECT_EQ(delegation_policy_for_message_type("").timeout_secs, 300);
  // Declared after the checks above so that they see the default of 600 without this override.
  ScopedEnv question(kQuestionVar, "30");
  EXPECT_EQ(delegation_policy_for_message_type("question").timeout_secs, 30);
}

TEST(DelegationPolicy, StoredWaitsFindTheirPolicy) {
  struct Case {
    const char* kind;
    Json payload;
    std::optional<std::string> key;
  };
  // For a child run the stored key decides: the thread and inline spellings both lead to the
  // inline policy, and a missing or non-string key gives none. A human reply never comes back
  // empty: a child-run key does not turn it into a child policy, and with nothing usable it falls
  // back to clarification, even for a null payload. Another kind of wait gets no policy, although
  // its key would be valid for a child run.
  const Case cases[] = {
      {"child_run", Json{{"policyKey", "child_run.thread"}}, std::string(CHILD_RUN_INLINE_POLICY)},
      {"child_run", Json{{"policyKey", "child_run.inline"}}, std::string(CHILD_RUN_INLINE_POLICY)},
      {"child_run", Json::object(), std::nullopt},
      {"child_run", Json{{"policyKey", 7}}, std::nullopt},
      {"human_reply", Json{{"policyKey", "child_run.inline"}, {"messageType", "question"}},
       std::string(HUMAN_REPLY_QUESTION_POLICY)},
      {"human_reply", Json{{"policyKey", "human_reply.thread.question"}}, std::string(HUMAN_REPLY_QUESTION_POLICY)},
      {"human_reply", Json::object(), std::string(HUMAN_REPLY_CLARIFICATION_POLICY)},
      {"human_reply", Json(nullptr), std::string(HUMAN_REPLY_CLARIFICATION_POLICY)},
      {"tool_approval", Json{{"policyKey", "child_run.inline"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto policy = delegation_policy_for_wait(c.kind, c.payload);
    // This must stop the test on a mismatch, because the lines below dereference both optionals
    // once the policy is known to be present.
    ASSERT_EQ(policy.has_value(), c.key.has_value()) << c.kind << " " << c.payload.dump();
    if (!policy) continue;
    EXPECT_EQ(policy->policy_key, *c.key) << c.payload.dump();
    // The two cancel flags follow from the policy: a child run is cancelled along with its wait or
    // when the wait expires, while a human reply has neither flag set.
    const bool child = *c.key == CHILD_RUN_INLINE_POLICY;
    EXPECT_EQ(policy->cancels_target_on_cancel, child);
    EXPECT_EQ(policy->cancels_target_on_expiry, child);
  }
}

TEST(DelegationPolicy, ExpiryKeepsTheStartsOffset) {
  DelegationWaitPolicy fifteen{"k", 900, false, false};
  DelegationWaitPolicy minute{"k", 60, false, false};
  // 900 seconds are 15 minutes, added to the local time. The result stays at +02:00 and is not
  // converted to UTC.
  EXPECT_EQ(delegation_policy_expires_at(fifteen, "2026-01-01T10:00:00+02:00"), "2026-01-01T10:15:00+02:00");
  // A Z suffix comes back as +00:00, and the fraction .5 is written with three digits.
  EXPECT_EQ(delegation_policy_expires_at(minute, "2026-01-01T10:00:00.5Z"), "2026-01-01T10:01:00.500+00:00");
  // 60 seconds from 23:59:30 cross midnight and the year's end, still at -05:30.
  EXPECT_EQ(delegation_policy_expires_at(minute, "2026-12-31T23:59:30-05:30"), "2027-01-01T00:00:30-05:30");
  // Not a date: now plus the time-out, in UTC.
  auto fallback = delegation_policy_expires_at(fifteen, "soon");
  // The next check compares the times as text, which gives time order only when both strings share
  // one layout and offset.
  ASSERT_TRUE(fallback.ends_with("+00:00")) << fallback;
  // The 800 second expiry is computed later but with a time-out 100 seconds shorter, so it stays
  // the smaller one unless the two calls lie that far apart.
  EXPECT_GT(fallback, delegation_policy_expires_at(DelegationWaitPolicy{"k", 800, false, false}, "soon"));
}

TEST(SubagentConfigSummary, AnEmptySnapshotGivesEveryFallback) {
  auto summary = summarize_subagent_config_snapshot(Json::object());
  // A snapshot that is not an object is summarised as if it were an empty one.
  EXPECT_EQ(summary, summarize_subagent_config_snapshot(Json("not an object")));
  // The whole summary is compared, so a member that is added, dropped or renamed fails here, as
  // does an absent value that is left out and not written as null, false, zero or empty.
  const auto expected = Json::parse(R"({
    "assistant": {"assistantId": null, "assistantName": null, "delegationMode": null},
    "credentials": {"hasAiPlanApiKey": false, "hasApiKey": false, "hasImageGenerationApiKey": false, "hasOpenAIApiKey": false},
    "directTools": {"byServerId": {}, "bySource": {}, "count": 0, "names": [], "trustedCount": 0, "untrustedCount": 0},
    "limits": {"contextWindow": null, "outputLimit": null},
    "mcpCodeMode": {"enabled": false, "serverCount": 0, "servers": [], "toolCount": 0},
    "modeScope": null, "model": null, "promptAssembly": {"present": false}, "providerKind": null,
    "sandbox": {"present": false}, "sandboxPolicy": null, "settings": null,
    "subagents": {"count": 0, "names": []}, "system": {"length": 0, "present": false}, "toolChoice": null,
    "tools": {"byServerId": {}, "bySource": {}, "count": 0, "names": [], "trustedCount": 0, "untrustedCount": 0},
    "trustedWriteFolders": {"count": 0, "paths": []}})");
  EXPECT_EQ(summary, expected) << summary.dump(2);
}

TEST(SubagentConfigSummary, CountsNamesAndFlagsWithoutCopyingSecrets) {
  // The snapshot mixes camelCase and snake_case members, blank strings and values of the wrong
  // type, so that each lookup rule below has an input that would expose a change.
  const auto snapshot = Json::parse(R"({
    "assistantId": " a1 ", "assistant_name": "Helper", "apiKey": "   ", "openai_api_key": "sk-live-1",
    "system": "  abc", "providerKind": 3, "provider_kind": "ignored", "provider": "openai",
    "modeScope": 4, "tool_choice": "auto",
    "settings": {"temperature": 0.5, "customHeaders": [{"key": "X-Team-Token", "value": "team-secret-77"}]},
    "tools": [{"function": {"name": "zeta"}, "serverId": "zarvo", "trusted": true},
              {"function": {"name": "alpha"}, "trusted": "true"},
              {"function": {"name": "mid"}, "server_id": "files"}],
    "mcpCodeMode": true,
    "sandboxPolicy": {"enabled": true, "network": {"mode": " open ", "allowed_hosts": ["a", "b"]}},
    "trustedWriteFolders": [" /tmp ", 3],
    "promptAssembly": {"staticSystem": " ab ", "documents": [{"name": "d1"}, {}],
                       "linkedFolders": [{"name": "src", "indexedCount": -1, "allow_write": true},
                                         {"indexedCount": 2.5}, {"indexed_count": 4}]},
    "subagents": [{"assistantName": "Scout"}, {"assistant_id": "a9"}, {}]})");
  auto s = summarize_subagent_config_snapshot(snapshot);
  EXPECT_EQ(s["assistant"]["assistantId"], "a1");
  EXPECT_EQ(s["assistant"]["assistantName"], "Helper");
  // The number 3 under providerKind stops the search from reaching provider_kind, but the separate
  // provider member still serves as the next fallback.
  EXPECT_EQ(s["providerKind"], "openai") << "a camelCase member of the wrong type hides its alias";
  // Unlike providerKind, this value is passed on whatever its type, so the number survives.
  EXPECT_EQ(s["modeScope"], 4);
  EXPECT_EQ(s["toolChoice"], "auto");
  // The length is taken after trimming: "  abc" has five characters and counts as 3.
  EXPECT_EQ(s["system"], Json::parse(R"({"present": true, "length": 3})"));
  // A key made of blanks counts as no key.
  EXPECT_EQ(s["credentials"]["hasApiKey"], false);
  EXPECT_EQ(s["credentials"]["hasOpenAIApiKey"], true);
  // Names come out sorted, not in the snapshot's order of zeta, alpha, mid.
  EXPECT_EQ(s["tools"]["names"], Json::parse(R"(["alpha", "mid", "zeta"])"));
  EXPECT_EQ(s["tools"]["bySource"], Json::parse(R"({"built_in": 1, "mcp": 1, "unknown": 1})"));
  // The tool without a server id is counted under "unknown", so the buckets still add up to the
  // number of tools.
  EXPECT_EQ(s["tools"]["byServerId"], Json::parse(R"({"files": 1, "unknown": 1, "zarvo": 1})"));
  // Only the boolean true counts as trusted. The string "true" and a missing flag both go to the
  // untrusted side, which gives 1 and 2.
  EXPECT_EQ(s["tools"]["trustedCount"], 1);
  EXPECT_EQ(s["tools"]["untrustedCount"], 2);
  // The snapshot has no separate list of direct tools, so that section repeats the figures for
  // tools.
  EXPECT_EQ(s["directTools"], s["tools"]);
  // A bare true in place of an object does not switch the mode on.
  EXPECT_EQ(s["mcpCodeMode"]["enabled"], false);
  EXPECT_EQ(s["sandbox"]["networkMode"], "open");
  EXPECT_EQ(s["sandbox"]["allowedHostCount"], 2);
  EXPECT_EQ(s["sandbox"]["runtime"], nullptr);
  // The non-string entry is dropped before counting, and the path keeps its blanks, since trimming
  // could name a different folder.
  EXPECT_EQ(s["trustedWriteFolders"], Json::parse(R"({"count": 1, "paths": [" /tmp "]})"));
  // This length includes the blanks, unlike the one for system: " ab " counts as 4.
  EXPECT_EQ(s["promptAssembly"]["staticSystemLength"], 4);
  EXPECT_EQ(s["promptAssembly"]["documentNames"], Json::parse(R"(["d1"])"));
  // An index count must be a non-negative integer, so -1 and 2.5 become null while 4 is read
  // through its alias. A folder without a name still keeps its entry.
  EXPECT_EQ(s["promptAssembly"]["linkedFolders"], Json::parse(R"([
      {"name": "src", "folderType": null, "indexedCount": null, "allowWrite": true},
      {"name": null, "folderType": null, "indexedCount": null, "allowWrite": null},
      {"name": null, "folderType": null, "indexedCount": 4, "allowWrite": null}])"));
  // The count covers the nameless subagent too, so it can exceed the number of names. A name falls
  // back to the assistant id when there is none.
  EXPECT_EQ(s["subagents"], Json::parse(R"({"count": 3, "names": ["Scout", "a9"]})"));
  // Neither the key nor the header value may reach the log.
  const auto text = s.dump();
  // Searching the dumped text catches a leak in any member, not just in the ones checked above.
  EXPECT_EQ(text.find("sk-live-1"), std::string::npos);
  EXPECT_EQ(text.find("team-secret-77"), std::string::npos) << text;
  // The header's name stays readable and other settings are copied as they are; it is the header's
  // value that must be gone.
  EXPECT_EQ(s["settings"]["customHeaders"][0]["key"], "X-Team-Token");
  EXPECT_EQ(s["settings"]["temperature"], 0.5);
}

TEST(ChildInput, TaskTextAndContentCarryThePassedAttachments) {
  // Without context the task is returned untouched, blanks included.
  EXPECT_EQ(build_child_task_text(" task ", std::nullopt), " task ");
  EXPECT_EQ(build_child_task_text("task", std::string(" \n ")), "task");
  // The context is trimmed before it is appended, and one that is blank after trimming adds no
  // heading, as the line above shows.
  EXPECT_EQ(build_child_task_text("task", std::string("  see above\n")), "task\n\nContext:\nsee above");

  // With no attachments the text stands alone, without the reference list or its closing sentence.
  EXPECT_EQ(build_child_input_content("t", {}), Json::parse(R"([{"type": "text", "text": "t"}])"));
  // The entries cover an image, a MIME type of "image" without a slash, an attachment whose last
  // flag is set, and one with no path.
  std::vector<DelegatableAttachment> attachments = {
      {"img-1", "cat.png", "image/png", std::nullopt, "/data/cat.png", false},
      {"f-1", "notes.txt", "image", std::nullopt, "/data/notes.txt", false},
      {"i-1", "out.csv", "text/csv", std::nullopt, "/data/out.csv", true},
      {"x-1", "gone.bin", "application/octet-stream", std::nullopt, std::nullopt, false},
  };
  auto content = build_child_input_content("Do it", attachments);
  // One text part and three attachment parts make 4. The indexing below relies on this size.
  ASSERT_EQ(content.size(), 4u) << "the attachment without a path yields no part";
  const auto& text = content[0]["text"].get_ref<const std::string&>();
  // References are numbered from 1 in the order passed. The bare MIME type "image" does not make
  // an attachment an image: notes.txt is listed as a file.
  EXPECT_TRUE(text.starts_with(
      "Do it\n\nPassed attachment references:\n"
      "- attachment_1: id=img-1, kind=image, name=\"cat.png\", mime=image/png\n"
      "- attachment_2: id=f-1, kind=file, name=\"notes.txt\", mime=image\n"))
      << text;
  EXPECT_TRUE(text.ends_with("Only the attachments listed here were passed from the parent.")) << text;
  EXPECT_EQ(content[1], Json::parse(R"({"type": "image_url", "image_url": {"id": "img-1", "url": "/data/cat.png",
      "hostPath": "/data/cat.png", "mimeType": "image/png", "name": "cat.png", "source": "delegated"}})"));
  EXPECT_EQ(content[2], Json::parse(R"({"type": "file", "file": {"id": "f-1", "name": "notes.txt",
      "path": "/data/notes.txt", "mimeType": "image", "size": 0, "type": "document"}})"));
  // The set flag, not the MIME type, picks this kind of part: notes.txt has the flag clear and
  // became a plain file part.
  EXPECT_EQ(content[3]["type"], "interpreter-attachment");
  EXPECT_EQ(content[3]["file"]["hostPath"], "/data/out.csv");
}

TEST(ChildRunEnvelope, ReadsBothFormsAndFlagsFailures) {
  store::ToolExecutionRecord execution;
  execution.id = "tool-1";
  execution.tool_name = "respond_to_agent";
  store::RunWaitRecord wait;
  wait.kind = "child_run";
  struct Case {
    const char* name;
    std::optional<Json> resolution;
    std::optional<bool> is_error;  // none: the read fails
    const char* error_part;
  };
  // The array form is positional and needs all seven elements, so six are refused even though the
  // status is readable. Cancelled and failed count as errors, whereas needs_input is a normal
  // result. A resolution without a payload and no resolution at all end in the same missing-field
  // error.
  const Case cases[] = {
      {"object", Json{{"payload", {{"status", "completed"}, {"childRunId", "r"}}}}, false, ""},
      {"cancelled", Json{{"payload", {{"status", "cancelled"}, {"childRunId", "r"}}}}, true, ""},
      {"failed", Json{{"payload", {{"status", "failed"}, {"childRunId", "r"}}}}, true, ""},
      {"needs input", Json{{"payload", {{"status", "needs_input"}, {"childRunId", "r"}}}}, false, ""},
      {"array", Json{{"payload", Json::parse(R"(["failed", "r", null, null, null, "boom", {"k": 1}])")}}, true, ""},
      {"short array", Json{{"payload", Json::parse(R"(["failed", "r", null, null, null, "boom"])")}}, std::nullopt,
       "struct ChildRunResultEnvelope with 7 elements"},
      {"number status", Json{{"payload", {{"status", 1}, {"childRunId", "r"}}}}, std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"no envelope", Json{{"action", "completed"}}, std::nullopt, "missing field `status`"},
      {"no resolution", std::nullopt, std::nullopt, "missing field `status`"},
  };
  for (const auto& c : cases) {
    // The wait is shared by all the cases, so its resolution is replaced on each pass.
    wait.resolution_payload = c.resolution;
    auto result = parse_child_run_result_envelope(execution, wait);
    ASSERT_EQ(result.has_value(), c.is_error.has_value()) << c.name;
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("failed to parse child run result for tool execution tool-1: "))
          << result.error();
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
      continue;
    }
    EXPECT_EQ(result->is_error, *c.is_error) << c.name;
    // The output is the payload as stored: an array stays an array and is not rewritten into the
    // object form.
    EXPECT_EQ(result->output, (*c.resolution)["payload"]) << c.name;
    EXPECT_EQ(result->call_id, "tool-1") << "no call id: the execution's id";
    EXPECT_EQ(result->tool_name, "respond_to_agent");
  }
  // The wait still has no resolution, left over from the last case. The exact message below
  // therefore also shows that the kind is checked before the payload is read.
  wait.kind = "human_reply";
  auto other = parse_child_run_result_envelope(execution, wait);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "tool execution tool-1 resumed from non-child wait kind human_reply");

  ChildRunResultEnvelope empty{"completed", "r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json()};
  // Unset members are written as null and not left out, so a reader finds the same seven keys in
  // each envelope.
  EXPECT_EQ(child_run_envelope_json(empty),
            Json::parse(R"({"status": "completed", "childRunId": "r", "assistantId": null, "assistantName": null,
                           "outputItemId": null, "textPreview": null, "payload": null})"));
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
