// The checks a reviewed file change passes before it runs in place of the
// model's input, and the result a settled sandbox write-back review leaves.
#include <gtest/gtest.h>

#include "runtime/executor/file_change_review.h"
#include "runtime/executor/write_back_review.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;

// A literal that does not parse has no value to take, so a typo in a case breaks the test at once
// instead of being compared as an empty document.
Json js(const std::string& text) { return json::parse(text).value(); }

// The payload sits under "payload" inside the resolution, next to the action. The wait id is
// fixed, so a case has to name wait_1 to get past the wait check.
ResumeWaitContext review_context(const Json& payload) {
  ResumeWaitContext context;
  context.wait_id = "wait_1";
  context.action = "approve";
  context.wait_kind = "tool_approval";
  context.resolution = Json{{"action", "approve"}, {"payload", payload}};
  return context;
}

// The record's own id and its call id differ on purpose: a review may name either tool_9 or
// call_9, and the cases use both.
store::ToolExecutionRecord execution_of(const std::string& tool_name) {
  store::ToolExecutionRecord execution;
  execution.id = "tool_9";
  execution.call_id = "call_9";
  execution.tool_name = tool_name;
  return execution;
}

// One row of the table. `current` and `payload` are JSON text parsed just before the call, and
// `expected` covers the three ways a check can end: no review to apply, an input to run, or a
// refusal.
struct ReviewCase {
  std::string name;
  std::string tool;
  std::string current;
  std::string payload;  // the resolution's "payload"
  std::string expected;  // "none", the input that runs, or "error: text"
};

// Covers the whole decision: whether the payload is a file review at all, whether it belongs to
// this wait and call, and whether its mode allows the difference between the reviewed and the
// original input.
TEST(FileChangeReviewTest, ReviewedInputIsCheckedAgainstWaitExecutionAndOriginal) {
  // The original input most cases start from. It carries a line range, the text expected there and
  // a base hash, so a case can change one of them and show how that single difference is judged.
  const std::string update = R"({"path":"notes.md","content":"old","lines":"3-4","lineMatch":"a\nb","expectedHash":"h1"})";
  // Opens the object with matching ids and leaves it after a comma, so `extra` must hold at least
  // one member. The call id carries the "tool_interaction:" prefix, which the check has to see
  // past to find call_9.
  auto review = [](const std::string& extra) {
    return R"({"approvalType":"file_change_review","waitId":"wait_1","toolCallId":"tool_interaction:call_9",)" + extra +
           "}";
  };
  // Cases that expect an error are built to fail on one point. In "rebased without refresh" the
  // lines stay 3-4 and checksum h1 equals the original expectedHash h1, so nothing was refreshed.
  // In "manual edit guarded by checksum" the empty expectedHash is no guard but checksum c2 is,
  // and the reviewed input then runs exactly as given.
  const ReviewCase cases[] = {
      {"other approval type", "zarvo_fs_write", update,
       R"({"approvalType":"sandbox_mcp_bindings","reviewedInput":{"path":"x"}})", "none"},
      {"no approval type", "zarvo_fs_write", update, R"({"text":"ok"})", "none"},
      {"missing wait id", "zarvo_fs_write", update, R"({"approvalType":"file_change_review"})",
       "error: file change review approval is missing waitId"},
      {"other wait", "zarvo_fs_write", update,
       R"({"approvalType":"file_change_review","waitId":"wait_2","toolCallId":"call_9"})",
       "error: file change review approval does not match this wait"},
      {"other call", "zarvo_fs_write", update,
       R"({"approvalType":"file_change_review","waitId":"wait_1","toolCallId":"call_8"})",
       "error: file change review approval does not match this tool execution"},
      {"non-file tool", "zarvo_fs_read", update,
       review(R"("reviewedInput":{"path":"notes.md"},"mode":"mixed")"),
       "error: reviewed file input supplied for non-file tool zarvo_fs_read"},
      {"reviewed input not an object", "zarvo_fs_write", update, review(R"("reviewedInput":"x","mode":"mixed")"),
       "error: file change review reviewedInput must be an object"},
      {"path differs in case", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"Notes.md","content":"new","expectedHash":"h1"},"mode":"manual_edit")"),
       "error: reviewed file input path does not match original tool input"},
      {"update turned into delete", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","operation":"delete"},"mode":"mixed")"),
       "error: non-delete reviews cannot be converted to deletes by approval payload"},
      {"delete turned into update", "zarvo_fs_delete", R"({"path":"notes.md"})",
       review(R"("reviewedInput":{"path":"notes.md"},"mode":"mixed")"),
       "error: delete reviews cannot be converted to updates by approval payload"},
      {"missing mode", "zarvo_fs_write", update, review(R"("reviewedInput":{"path":"notes.md"})"),
       "error: file change review approval is missing mode"},
      {"manual edit without hash guard", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","content":"new"},"mode":"manual_edit")"),
       "error: reviewed full-file updates require content and a base hash guard"},
      {"manual edit guarded by checksum", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","content":"new","expectedHash":"","checksum":"c2"},"mode":"manual_edit")"),
       R"({"checksum":"c2","content":"new","expectedHash":"","path":"notes.md"})"},
      {"execution id without prefix", "zarvo_fs_create", R"({"path":"new.md","content":"x"})",
       R"({"approvalType":"file_change_review","waitId":"wait_1","toolCallId":"tool_9",)"
       R"("reviewedInput":{"path":"new.md","content":"y"},"mode":"line_selection"})",
       R"({"content":"y","path":"new.md"})"},
      {"rebased range and hash", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","content":"old","lines":"5-6","lineMatch":"a\nb","expectedHash":"h2"},"mode":"rebased_no_edits")"),
       R"({"content":"old","expectedHash":"h2","lineMatch":"a\nb","lines":"5-6","path":"notes.md"})"},
      {"rebased with edited content", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","content":"new","lines":"5-6","lineMatch":"a\nb","expectedHash":"h2"},"mode":"rebased_no_edits")"),
       "error: rebased file reviews may only refresh the exact line range and base hash"},
      {"rebased blank line match", "zarvo_fs_write",
       R"({"path":"notes.md","lines":"3-4","lineMatch":"   ","expectedHash":"h1"})",
       review(R"("reviewedInput":{"path":"notes.md","lines":"5-6","lineMatch":"   ","expectedHash":"h2"},"mode":"rebased_no_edits")"),
       "error: rebased file reviews require an exact original lineMatch"},
      {"rebased without refresh", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","content":"old","lines":"3-4","lineMatch":"a\nb","checksum":"h1"},"mode":"rebased_no_edits")"),
       "error: rebased file review did not refresh its target or base hash"},
      {"all selected adds the reviewed guard", "zarvo_fs_write", R"({"path":"notes.md","content":"x"})",
       review(R"("reviewedInput":{"path":"notes.md","checksum":"c1"},"mode":"all_selected_no_edits")"),
       R"({"content":"x","expectedHash":"c1","path":"notes.md"})"},
      {"all selected keeps an existing guard", "zarvo_fs_write", update,
       review(R"("reviewedInput":{"path":"notes.md","checksum":"c1"},"mode":"all_selected_no_edits")"), update},
      {"unknown mode", "zarvo_fs_write", update, review(R"("reviewedInput":{"path":"notes.md"},"mode":"partial")"),
       "error: unsupported file change review mode 'partial'"},
  };
  for (const auto& c : cases) {
    // The tool name goes in twice, in the execution record and as the last argument, and both
    // agree in each case.
    auto result = apply_file_change_review(review_context(js(c.payload)), execution_of(c.tool), js(c.current), c.tool);
    std::string got;
    // The result has two layers: a failure outside, and inside it an optional that is empty when
    // there is no review to apply. The failure must be tested first, because a failed result has
    // no optional to look into.
    if (!result) got = "error: " + result.error();
    else if (!*result) got = "none";
    else got = (*result)->dump();
    // An expected input is parsed and dumped again, so both sides come from the same serializer
    // and spacing in the literal cannot cause a mismatch. Errors and "none" are not JSON and are
    // compared as they stand.
    const std::string expected = c.expected.starts_with("error: ") || c.expected == "none" ? c.expected
                                                                                            : js(c.expected).dump();
    EXPECT_EQ(got, expected) << c.name;
  }
}

// Checks how the statuses of single requests become one verdict: a failure outweighs what was
// applied, and only a failure turns `ok` to false.
TEST(WriteBackReviewTest, SettledRequestsAreMergedIntoTheStoredResult) {
  // The stored result still says it is waiting, in `message` and in its content text. Both have to
  // be replaced, while unrelated fields such as stdout must survive.
  const Json stored = js(R"({"executionId":"ex1","ok":true,"message":"waiting","stdout":"done",)"
                         R"("content":[{"type":"text","text":"Report ready Write-backs pending: 2."}]})");
  // Numbers the requests from r1 in the order of the statuses, because n is raised before it is
  // used.
  auto requests = [](std::initializer_list<const char*> statuses) {
    Json list = Json::array();
    int n = 0;
    for (const char* status : statuses) list.push_back({{"id", "r" + std::to_string(++n)}, {"status", status}});
    return list;
  };
  // `ok_false` says whether the merge must turn the stored `ok` of true into false.
  struct Case {
    std::string action;
    Json requests;
    std::string message;
    std::string review;
    bool ok_false;
  };
  // With applied, applied, failed the counts are 2 and 1 and the status is failed, though most
  // writes went through. With applied and skipped, the skipped request enters no count, so the
  // message speaks of one request.
  const Case cases[] = {
      {"approve", requests({"applied", "applied", "failed"}), "Sandbox finished, but 1 write-back request(s) failed.",
       R"({"applied":2,"failed":1,"rejected":0,"status":"failed"})", true},
      {"reject", requests({"rejected", "rejected", "rejected"}),
       "Sandbox finished. 3 write-back request(s) rejected by the user; linked-folder files were not changed.",
       R"({"applied":0,"failed":0,"rejected":3,"status":"rejected"})", false},
      {"approve", requests({"applied", "skipped"}), "Sandbox finished. 1 write-back request(s) applied to linked folders.",
       R"({"applied":1,"failed":0,"rejected":0,"status":"applied"})", false},
  };
  for (const auto& c : cases) {
    auto merged = sandbox_write_back_review_outcome(stored, c.action, {"ex1", c.requests});
    EXPECT_EQ(merged["message"], c.message);
    // The text the model is given says the same as the message.
    EXPECT_EQ(merged["content"], (Json::array({{{"type", "text"}, {"text", c.message}}}))) << merged.dump();
    EXPECT_EQ(merged["writeBackReview"].dump(), js(c.review).dump());
    // The settled requests are stored as they came back, including a skipped one that the summary
    // does not count.
    EXPECT_EQ(merged["writeBackRequests"], c.requests);
    EXPECT_EQ(merged["stdout"], "done");
    EXPECT_EQ(merged["ok"] == false, c.ok_false) << merged.dump();
  }
  // A stored result that is not an object has no fields to merge into, so it comes back unchanged
  // even when a request failed.
  EXPECT_EQ(sandbox_write_back_review_outcome(Json("plain"), "approve", {"ex1", requests({"failed"})}), Json("plain"));
}

// The approval type can be found in the user's resolution or in the request that opened the wait,
// and either one marks the wait as a write-back review.
TEST(WriteBackReviewTest, WhichWaitIsAReviewAndWhatTheUserPicked) {
  ResumeWaitContext context;
  context.request_payload = js(R"({"approvalType":"tool"})");
  EXPECT_FALSE(is_sandbox_write_back_review_wait(context)) << "no resolution";
  // The request still names another approval type here, so the resolution's payload is enough by
  // itself.
  context.resolution = js(R"({"action":"approve","payload":{"approvalType":"sandbox_write_back_review"}})");
  EXPECT_TRUE(is_sandbox_write_back_review_wait(context));
  // A null payload names no type, so the answer has to come from the request payload.
  context.resolution = js(R"({"action":"approve","payload":null})");
  context.request_payload = js(R"({"approvalType":"sandbox_write_back_review"})");
  EXPECT_TRUE(is_sandbox_write_back_review_wait(context));

  // The number under r2 is dropped because it is not text. The empty string under r3 is kept, so a
  // text edited down to nothing stays distinct from one that was not edited.
  auto texts = reviewed_text_by_request_id(
      js(R"({"payload":{"reviewedTextByRequestId":{"r1":"edited","r2":7,"r3":""}}})"));
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"r1", "edited"}, {"r3", ""}}));
  EXPECT_TRUE(reviewed_text_by_request_id(std::nullopt).empty());
}

}  // namespace
}  // namespace zarvo::runtime::executor
