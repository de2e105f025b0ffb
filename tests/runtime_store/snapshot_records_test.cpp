// The configuration sub-records a run's snapshot carries, read from JSON.
#include <gtest/gtest.h>

#include "json/json.h"
#include "json/record.h"
#include "runtime/store/interaction_input_records.h"
#include "runtime/store/prompt_assembly_records.h"
#include "runtime/store/remote_action_records.h"
#include "runtime/store/skill_catalog_records.h"
#include "runtime/store/subagent_records.h"

namespace zarvo::runtime::store {
namespace {

using json::Json;

// Text that does not parse becomes JSON null, so a typing error in a test shows up as a failed
// comparison.
Json parse_or_null(std::string_view text) { return json::parse(text).value_or(Json()); }

// Reads a record in two steps, strict parsing and then conversion to T. An error from either step
// comes back in the same form, so the tests for repeated fields need not know which step notices
// them.
template <class T>
json::Result<T> read_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return json::read<T>(*value);
}

// Expects the read to fail with exactly `error`.
template <class T>
void expect_error(std::string_view text, std::string_view error) {
  auto read = read_text<T>(text);
  // The ASSERT leaves this helper but not the calling test, so the remaining expectations still
  // run. It also keeps error() from being read on a result that holds a value.
  ASSERT_FALSE(read.has_value()) << text;
  EXPECT_EQ(read.error(), error) << text;
}

// Three cases are kept apart for a field: left out, null, and of the wrong type. A list may be
// left out and is then empty, but null is an error for it; an optional field takes null as absent.
TEST(PromptAssemblyRecords, DefaultsAndErrors) {
  // The unknown key "extra" is ignored, so a snapshot with additional keys can still be read.
  auto minimal = read_text<RuntimePromptAssembly>(R"({"staticSystem":"sys","extra":{"any":1}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->static_system, "sys");
  EXPECT_TRUE(minimal->stable_context_parts.empty());
  EXPECT_TRUE(minimal->developer_notes.empty());
  EXPECT_TRUE(minimal->current_user_prefix_parts.empty());
  EXPECT_FALSE(minimal->injected_files.has_value());
  EXPECT_TRUE(minimal->documents.empty() && minimal->linked_folders.empty() && minimal->artifacts.empty());

  // A record may also be written as an array, with its fields by position. Fields at the end that
  // have a default can be left off, so the one required field is enough here.
  auto positional = read_text<RuntimePromptAssembly>(R"(["only system"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->static_system, "only system");

  // Mixes both forms: the artifact is an array inside an object. Its five elements stop short of
  // updated_at, which therefore stays unset.
  auto full = read_text<RuntimePromptAssembly>(R"({"staticSystem":"s","injectedFiles":null,
      "stableContextParts":[{"kind":"skills","content":"c","semanticKey":null}],
      "currentUserPrefixParts":[{"kind":"mcp_prompt","content":"p","metadata":{"serverId":"x"}}],
      "linkedFolders":[{"id":"f","name":"n","folderType":"code","allowWrite":true}],
      "artifacts":[["a","t","code","/p","h"]]})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_FALSE(full->injected_files.has_value());
  EXPECT_FALSE(full->stable_context_parts[0].semantic_key.has_value());
  EXPECT_EQ(full->current_user_prefix_parts[0].content, "p");
  // A count that is left out reads as 0, whereas allowWrite has no default and must be given.
  EXPECT_EQ(full->linked_folders[0].indexed_count, 0u);
  EXPECT_TRUE(full->linked_folders[0].allow_write);
  EXPECT_FALSE(full->artifacts[0].updated_at.has_value());

  expect_error<RuntimePromptAssembly>("{}", "missing field `staticSystem`");
  // A null is not treated as a missing field: the key is there, so the complaint is about its
  // type.
  expect_error<RuntimePromptAssembly>(R"({"staticSystem":null})", "invalid type: null, expected a string");
  expect_error<RuntimePromptAssembly>(R"({"staticSystem":"s","documents":null})",
                                      "invalid type: null, expected a sequence");
  // In the array form a required field that is not there is reported by length, with the number of
  // elements found and the number of fields, not by name.
  expect_error<RuntimePromptAssembly>("[]", "invalid length 0, expected struct RuntimePromptAssembly with 8 elements");
  // Eight elements fill the record, and the null in fifth place is accepted for an optional field.
  // The ninth is what fails, and the message gives the full length of 9.
  expect_error<RuntimePromptAssembly>(R"(["s",[],[],[],null,[],[],[],1])",
                                      "invalid length 9, expected fewer elements in array");
  expect_error<RuntimePromptDocument>(R"(["id"])",
                                      "invalid length 1, expected struct RuntimePromptDocument with 4 elements");
  expect_error<RuntimePromptStableContextPart>(R"({"kind":"k"})", "missing field `content`");
  expect_error<RuntimePromptLinkedFolder>(R"({"id":"f","name":"n","folderType":"t"})", "missing field `allowWrite`");
  // -1 is an integer outside the unsigned range and so an invalid value, while 1.5 below is not an
  // integer at all and so an invalid type.
  expect_error<RuntimePromptLinkedFolder>(R"({"id":"f","name":"n","folderType":"t","allowWrite":true,"indexedCount":-1})",
                                          "invalid value: integer `-1`, expected u64");
  expect_error<RuntimePromptLinkedFolder>(R"({"id":"f","name":"n","folderType":"t","allowWrite":true,"indexedCount":1.5})",
                                          "invalid type: floating point `1.5`, expected u64");
  // A record is read from an object or an array; a bare string is neither.
  expect_error<RuntimePromptAssembly>(R"("text")", "invalid type: string \"text\", expected struct RuntimePromptAssembly");
}

TEST(RemoteActionRecords, DefaultsAndErrors) {
  // No field of this record is required, so the empty object and the empty array are both valid
  // and must give the same defaults.
  for (const char* empty : {"{}", "[]"}) {
    auto config = read_text<RuntimeRemoteActionConfig>(empty);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_FALSE(config->snippet_name || config->webhook || config->rephrasing_prompt || config->user_name);
    EXPECT_EQ(config->method, "POST");
    EXPECT_TRUE(config->headers.empty());
    EXPECT_FALSE(config->rephrasing);
    EXPECT_TRUE(config->context_attachments.images.empty() && config->context_attachments.files.empty());
  }
  // The method is kept as written, not turned into upper case. Headers and attachments use the
  // array form; four elements are enough for an attachment, since the fifth field, content, is
  // optional.
  auto config = read_text<RuntimeRemoteActionConfig>(
      R"({"method":"get","headers":[["X-Key","v"]],"contextAttachments":{"files":[["1","f.txt","text/plain","ZGF0YQ=="]]}})");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->method, "get");
  EXPECT_EQ(config->headers[0].key, "X-Key");
  ASSERT_EQ(config->context_attachments.files.size(), 1u);
  EXPECT_FALSE(config->context_attachments.files[0].content.has_value());
  EXPECT_TRUE(config->context_attachments.images.empty());

  // The default "POST" applies when the key is left out, not when it is null.
  expect_error<RuntimeRemoteActionConfig>(R"({"method":null})", "invalid type: null, expected a string");
  expect_error<RuntimeRemoteActionConfig>(R"({"rephrasing":"yes"})",
                                          "invalid type: string \"yes\", expected a boolean");
  expect_error<RuntimeRemoteActionConfig>(R"({"contextAttachments":null})",
                                          "invalid type: null, expected struct RuntimeRemoteActionAttachments");
  expect_error<RuntimeRemoteActionHeader>(R"({"key":"k"})", "missing field `value`");
  expect_error<RuntimeRemoteActionAttachment>(R"({"id":"1","name":"n","data":"d"})", "missing field `mimeType`");
  // Three elements are one too few, as the fourth field is required. The same record was accepted
  // with four above.
  expect_error<RuntimeRemoteActionAttachment>(
      R"(["1","n","m"])", "invalid length 3, expected struct RuntimeRemoteActionAttachment with 5 elements");
}

TEST(SubagentRecords, ReadAndWriteTargets) {
  // The config snapshot is taken as any JSON value, here an array, and is not checked for shape.
  auto snapshot = read_text<RuntimeSubagentSnapshot>(R"({"assistantId":"a","configSnapshot":[1,"x"]})");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->config_snapshot, parse_or_null(R"([1,"x"])"));
  auto bare = read_text<RuntimeSubagentSnapshot>(R"({"assistantId":"a"})");
  ASSERT_TRUE(bare.has_value());
  // When left out it reads as JSON null, so this field has no separate state for absent.
  EXPECT_TRUE(bare->config_snapshot.is_null());
  EXPECT_FALSE(bare->assistant_name.has_value());
  expect_error<RuntimeSubagentSnapshot>(R"({"assistantName":"n"})", "missing field `assistantId`");
  expect_error<RuntimeSubagentSnapshot>("[]",
                                        "invalid length 0, expected struct RuntimeSubagentSnapshot with 6 elements");

  auto target = read_text<RuntimeSubagentTarget>(R"(["assistant-1"])");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_TRUE(target->tool_names.empty());
  // An empty list is written by leaving the key out or as []; null is refused, and so is a list
  // with an element that is not a string.
  expect_error<RuntimeSubagentTarget>(R"({"assistantId":"a","toolNames":null})",
                                      "invalid type: null, expected a sequence");
  expect_error<RuntimeSubagentTarget>(R"({"assistantId":"a","toolNames":[1]})",
                                      "invalid type: integer `1`, expected a string");
  // Null is fine for the five optional fields in the middle, and the two lists are empty. That
  // makes eight elements, so the ninth is the one too many.
  expect_error<RuntimeSubagentTarget>(R"(["a",null,null,null,null,null,[],[],9])",
                                      "invalid length 9, expected fewer elements in array");

  // Most fields are left unset on purpose, to see how the writer shows them.
  RuntimeSubagentTarget written;
  written.assistant_id = "a";
  written.target_kind = "agent";
  written.tool_names = {"t"};
  auto value = runtime_subagent_target_to_json(written);
  // Unset optional fields are written as null and an empty list as [], so every key is present.
  // Keys come out in alphabetical order, which makes the text fit for an exact comparison.
  EXPECT_EQ(json::dump(value),
            R"({"assistantDescription":null,"assistantId":"a","assistantName":null,"capabilityTags":[],)"
            R"("targetAgentId":null,"targetAgentRevisionId":null,"targetKind":"agent","toolNames":["t"]})");
  // The nulls just written must read back as unset fields, or the two records would not be equal.
  auto back = json::read<RuntimeSubagentTarget>(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, written);
}

// A target kind can be a plain string or a map whose single key is the name, with null as its
// value.
TEST(InteractionInputRecords, TargetKindsAndTargets) {
  // With a kind set the read must give it; without one the read must fail with exactly the given
  // error.
  struct Case {
    const char* text;
    std::optional<RuntimeTargetKind> kind;
    const char* error;
  } cases[] = {
      {R"("agent")", RuntimeTargetKind::Agent, ""},
      {R"({"assistant":null})", RuntimeTargetKind::Assistant, ""},
      {R"("bot")", std::nullopt, "unknown variant `bot`, expected `assistant` or `agent`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"agent":null,"assistant":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
  };
  // An empty map and a map with two keys break the same single-key rule, so their error is the
  // same.
  for (const auto& c : cases) {
    auto read = read_text<RuntimeTargetKind>(c.text);
    if (c.kind) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.kind);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Both forms can be read, but writing gives the plain string.
  EXPECT_EQ(json::write_text(RuntimeTargetKind::Agent), R"("agent")");

  auto target = read_text<RuntimeInteractionTarget>(R"({"kind":"agent"})");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->kind, RuntimeTargetKind::Agent);
  EXPECT_FALSE(target->assistant_id || target->revision_id);
  // The kind alone is enough in the array form as well, since the two ids after it are optional.
  ASSERT_TRUE(read_text<RuntimeInteractionTarget>(R"(["assistant"])").has_value());
  expect_error<RuntimeInteractionTarget>(R"({"assistantId":"a"})", "missing field `kind`");
  // An error inside a nested value comes up unchanged, without the name of the field that holds
  // it.
  expect_error<RuntimeInteractionTarget>(R"({"kind":"bot"})", "unknown variant `bot`, expected `assistant` or `agent`");
  expect_error<RuntimeInteractionTarget>("[]",
                                         "invalid length 0, expected struct RuntimeInteractionTarget with 3 elements");
  expect_error<RuntimeInteractionTarget>(R"(["agent",null,null,null])",
                                         "invalid length 4, expected fewer elements in array");
}

TEST(InteractionInputRecords, UserInputAliasesWorkspaceAndCompression) {
  // The keys inputText and inputContentJson are other names for text and content.
  auto input = read_text<RuntimeUserInput>(R"({"task":"t","inputText":"typed","inputContentJson":{"a":1}})");
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->text, "typed");
  EXPECT_EQ(input->content, parse_or_null(R"({"a":1})"));
  auto null_content = read_text<RuntimeUserInput>(R"({"task":"t","content":null})");
  ASSERT_TRUE(null_content.has_value());
  // A null content counts as not given, so the optional is empty and does not hold a JSON null.
  EXPECT_FALSE(null_content->content.has_value());
  // Two names for one field count as a repeat even though the JSON keys differ, and the error uses
  // the main name. The next line repeats the same key and gets the same message.
  expect_error<RuntimeUserInput>(R"({"task":"t","text":"a","inputText":"b"})", "duplicate field `text`");
  expect_error<RuntimeUserInput>(R"({"task":"t","text":"a","text":"b"})", "duplicate field `text`");
  expect_error<RuntimeUserInput>(R"({"text":"a"})", "missing field `task`");

  for (const char* empty : {"{}", "[]"}) {
    auto workspace = read_text<RuntimeWorkspaceRef>(empty);
    ASSERT_TRUE(workspace.has_value());
    EXPECT_FALSE(workspace->id || workspace->ref);
  }

  // The action is free text at this level: "shrink" is taken over without a check against known
  // actions.
  auto compression = read_text<RuntimeTriggerCompressionInput>(R"({"threadId":"t","action":"shrink"})");
  ASSERT_TRUE(compression.has_value());
  EXPECT_EQ(compression->action, "shrink");
  expect_error<RuntimeTriggerCompressionInput>(R"({"threadId":"t"})", "missing field `action`");
  // With both fields missing the first one is named, so the order of the fields shows in the
  // error.
  expect_error<RuntimeTriggerCompressionInput>("{}", "missing field `threadId`");
  expect_error<RuntimeTriggerCompressionInput>(
      R"(["t"])", "invalid length 1, expected struct RuntimeTriggerCompressionInput with 2 elements");
}

TEST(InteractionInputRecords, MentionedPaths) {
  // The mount stays an empty string and is written as "", while the unset optional fields beside
  // it become null.
  RuntimeMentionedPath path;
  path.path = "/docs/a.md";
  path.writable = true;
  auto value = runtime_mentioned_path_to_json(path);
  EXPECT_EQ(json::dump(value),
            R"({"mount":"","path":"/docs/a.md","source":null,"title":null,"type":null,"writable":true})");
  auto back = json::read<RuntimeMentionedPath>(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, path);

  // The list in requestContext wins and the two are not merged, so "/top" does not appear. Of its
  // three entries the one with a blank path and the one without a path are dropped, which leaves
  // "/a".
  auto from_context = mentioned_paths_from_request(parse_or_null(
      R"({"requestContext":{"mentionedPaths":[{"path":"/a"},{"path":"   "},{"mount":"m"}]},"mentionedPaths":[{"path":"/top"}]})"));
  ASSERT_EQ(from_context.size(), 1u);
  EXPECT_EQ(from_context[0].path, "/a");
  // The list at the top level is used when there is no requestContext.
  auto from_top = mentioned_paths_from_request(parse_or_null(R"({"mentionedPaths":[{"path":"/top"}]})"));
  ASSERT_EQ(from_top.size(), 1u);
  EXPECT_EQ(from_top[0].path, "/top");
  // One bad element empties the whole list rather than failing.
  EXPECT_TRUE(mentioned_paths_from_request(parse_or_null(R"({"mentionedPaths":[{"path":"/a"},{"path":"/b","writable":null}]})"))
                  .empty());
  // A value that is not a list gives an empty result too, so callers have no error to handle.
  EXPECT_TRUE(mentioned_paths_from_request(parse_or_null(R"({"mentionedPaths":"nope"})")).empty());
}

TEST(SkillCatalogRecords, DefaultsErrorsAndRoundTrip) {
  // These four keys are the required ones; the checks below show what the other fields become.
  auto entry = read_text<RuntimeSkillCatalogEntry>(R"({"id":"i","name":"n","commandName":"c","source":"s"})");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_FALSE(entry->description || entry->when_to_use || entry->argument_hint);
  EXPECT_TRUE(entry->argument_names.empty() && entry->paths.empty() && entry->body.empty());
  EXPECT_FALSE(entry->trusted || entry->code_mode_callable);
  // The two invocable flags default to true, unlike the other two flags. An entry that must not be
  // invoked has to say so.
  EXPECT_TRUE(entry->user_invocable && entry->model_invocable);

  expect_error<RuntimeSkillCatalogEntry>(R"({"id":"i","name":"n","commandName":"c"})", "missing field `source`");
  // The name is missing as well, but id comes first in the record and is the one reported.
  expect_error<RuntimeSkillCatalogEntry>(R"({"commandName":"c","source":"s"})", "missing field `id`");
  expect_error<RuntimeSkillCatalogEntry>(R"({"id":"i","name":"n","commandName":"c","source":"s","body":null})",
                                         "invalid type: null, expected a string");
  expect_error<RuntimeSkillCatalogEntry>(R"({"id":"i","name":"n","commandName":"c","source":"s","paths":null})",
                                         "invalid type: null, expected a sequence");
  expect_error<RuntimeSkillCatalogEntry>(
      R"({"id":"i","name":"n","commandName":"c","source":"s","userInvocable":null})",
      "invalid type: null, expected a boolean");
  expect_error<RuntimeSkillCatalogEntry>(R"({"id":"i","id":"j","name":"n","commandName":"c","source":"s"})",
                                         "duplicate field `id`");
  // The array form reaches the command name, a required field, after two elements and fails there.
  expect_error<RuntimeSkillCatalogEntry>(R"(["i","n"])",
                                         "invalid length 2, expected struct RuntimeSkillCatalogEntry with 14 elements");
  // The fifth field may be left out of an object, but not here: the source follows later, so the
  // array cannot stop early. Nulls have to fill the gap, as in the next case.
  expect_error<RuntimeSkillCatalogEntry>(R"(["i","n","c","d"])",
                                         "invalid length 4, expected struct RuntimeSkillCatalogEntry with 14 elements");
  expect_error<RuntimeSkillCatalogEntry>(
      R"(["i","n","c",null,null,null,[],[],"s",false,true,true,false,"b",1])",
      "invalid length 15, expected fewer elements in array");

  for (const char* empty : {"{}", "[]"}) {
    auto catalog = read_text<RuntimeSkillCatalog>(empty);
    ASSERT_TRUE(catalog.has_value());
    // Unset is kept apart from false, so a reader can tell a catalog that says nothing from one
    // that is switched off.
    EXPECT_FALSE(catalog->enabled.has_value());
    EXPECT_TRUE(catalog->skills.empty());
  }
  expect_error<RuntimeSkillCatalog>(R"({"skills":null})", "invalid type: null, expected a sequence");

  // The flags trusted and model_invocable are set against their defaults, so a writer that dropped
  // them would fail the round trip.
  RuntimeSkillCatalogEntry full;
  full.id = "i";
  full.name = "n";
  full.command_name = "c";
  full.argument_names = {"x"};
  full.source = "s";
  full.trusted = true;
  full.model_invocable = false;
  full.body = "do it";
  auto written_entry = runtime_skill_catalog_entry_to_json(full, "src-1");
  // The fourteen fields of the record and the separate sourceId make 15 keys; unset fields count
  // too, as they are written as null.
  EXPECT_EQ(written_entry.size(), 15u);
  EXPECT_TRUE(written_entry["description"].is_null());
  EXPECT_EQ(written_entry["sourceId"], "src-1");
  auto written = runtime_skill_catalog_to_json(true, 1, Json::array({written_entry}));
  auto catalog = json::read<RuntimeSkillCatalog>(written);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_EQ(catalog->enabled, true);
  ASSERT_EQ(catalog->skills.size(), 1u);
  // The record has no place for sourceId, so reading skips that key and the entry still equals the
  // one it was written from.
  EXPECT_EQ(catalog->skills[0], full);
  // The empty catalog says outright that it is disabled, in contrast to reading "{}", where
  // enabled stays unset. It still carries the count and the tool name.
  EXPECT_EQ(json::dump(empty_runtime_skill_catalog_json()),
            R"({"count":0,"enabled":false,"skills":[],"toolName":"zarvo_use_skill"})");
}

}  // namespace
}  // namespace zarvo::runtime::store
