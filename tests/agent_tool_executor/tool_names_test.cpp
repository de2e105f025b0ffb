// The naming scheme of built-in tools: server prefixes, canonical names,
// legacy aliases and argument keys.
#include <gtest/gtest.h>

#include "commands/agent/core/app_adapters/tool_names.h"

namespace zarvo::commands::agent::core {
namespace {

using json::Json;

// strip_server_prefix looks at the text before the first colon and drops it, colon included, when
// that text is at least nine characters long and has a dash in it. Any other name comes back
// unchanged.
TEST(ToolNamesTest, ServerPrefixIsDroppedOnlyWhenLongAndDashed) {
  // The pairs pin the limit from both sides: "abcdefgh-" has nine characters and goes, "abcd-fgh"
  // has eight and stays, and "abcdefghij" is long enough but has no dash. In "abc-defghij:x:y" the
  // cut is at the first colon, so a later colon stays part of the name.
  const std::pair<const char*, const char*> cases[] = {
      {"abcdefgh-:x", "x"},           {"abcd-fgh:x", "abcd-fgh:x"},
      {"abcdefghij:x", "abcdefghij:x"}, {":x", ":x"},
      {"abc-defghij:x:y", "x:y"},     {"zarvo_fs_read", "zarvo_fs_read"},
      {"srv-12345:zarvo_fs_read", "zarvo_fs_read"}, {"srv-12:zarvo_fs_read", "srv-12:zarvo_fs_read"},
  };
  for (const auto& [name, stripped] : cases) EXPECT_EQ(strip_server_prefix(name), stripped) << name;
}

// The two lookups must stay separate: canonical_tool_name folds the file and memory aliases into
// one tool, while resolve_legacy_tool_name leaves those names alone and renames others.
TEST(ToolNamesTest, CanonicalAndLegacyTablesDiffer) {
  // Folding loses which operation was asked for. normalize_tool_argument_aliases adds the mode
  // "list" for zarvo_fs_list but nothing for zarvo_fs_search, so it has to be given the name from
  // before this step.
  EXPECT_EQ(canonical_tool_name("zarvo_fs_list"), "zarvo_fs_search");
  EXPECT_EQ(canonical_tool_name("zarvo_memory_create"), "zarvo_memory_manage");
  EXPECT_EQ(canonical_tool_name("zarvo_node_sandbox_execute"), "execute");
  // The lookup is case-sensitive, and a name it doesn't hold is returned as it came.
  EXPECT_EQ(canonical_tool_name("ZARVO_FS_LIST"), "ZARVO_FS_LIST");
  EXPECT_EQ(canonical_tool_name("zarvo_bash"), "zarvo_bash");
  // The provider's names keep the file and memory aliases, whose operation
  // the executor fills in later.
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_fs_list"), "zarvo_fs_list");
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_memory_create"), "zarvo_memory_create");
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_image_create_or_edit"), "zarvo_image_create_or_edit");
  // The new names come from a table and not from cutting a prefix: zarvo_agent_spawn has its words
  // swapped, and zarvo_agent_send_parent_message becomes agent_message.
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_agent_spawn"), "spawn_agent");
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_node_sandbox_search_tools"), "search_tools");
  EXPECT_EQ(resolve_legacy_tool_name("zarvo_agent_send_parent_message"), "agent_message");
  // A name already in its new form maps to itself, so resolving it a second time does no harm.
  EXPECT_EQ(resolve_legacy_tool_name("spawn_agent"), "spawn_agent");
}

// Two steps are checked together: snake_case keys are renamed for whichever tool is named, then
// some tool names add the operation they imply, unless that key is already there. The name is
// compared as given, so "srv-1234-x:zarvo_fs_list" gets no mode; the server prefix has to be
// stripped first.
TEST(ToolNamesTest, ArgumentAliasesAndImpliedOperations) {
  struct Case {
    const char* tool;
    // Not necessarily an object: arrays, strings and null must come back unchanged, even for a
    // tool name that implies an operation.
    Json in;
    Json out;
  };
  // When both spellings are present the camelCase value stays and the snake_case key is removed,
  // so dry_run true beside dryRun false gives dryRun false alone. An implied value doesn't replace
  // one of the wrong type either: operation 3 stays 3.
  const Case cases[] = {
      {"zarvo_fs_write", {{"dry_run", true}, {"dryRun", false}}, {{"dryRun", false}}},
      {"zarvo_fs_write", {{"dry_run", true}}, {{"dryRun", true}}},
      {"x", {{"attachments", {1}}}, {{"attachmentRefs", {1}}}},
      {"x", {{"attachment_refs", "a"}, {"attachments", "b"}}, {{"attachmentRefs", "a"}}},
      {"spawn_agent", {{"assistant_ref", "r"}, {"assistant_id", "i"}}, {{"assistant", "r"}, {"assistantId", "i"}}},
      {"zarvo_fs_list", {{"path", "x"}}, {{"mode", "list"}, {"path", "x"}}},
      {"zarvo_fs_list", {{"mode", "find"}}, {{"mode", "find"}}},
      {"zarvo_fs_search", {{"path", "x"}}, {{"path", "x"}}},
      {"zarvo_fs_delete", Json::object(), {{"operation", "delete"}}},
      {"zarvo_memory_create", {{"content", "c"}}, {{"action", "create"}, {"content", "c"}}},
      {"srv-1234-x:zarvo_fs_list", {{"path", "x"}}, {{"path", "x"}}},
      {"spawn_agent", {{"assistant_ref", "r"}}, {{"assistant", "r"}}},
      {"spawn_agent", {{"assistant_ref", "r"}, {"assistant", "a"}}, {{"assistant", "a"}}},
      {"spawn_agent", {{"assistant_id", "i"}, {"assistantId", "j"}}, {{"assistantId", "j"}}},
      {"x", {{"attachments", "b"}, {"attachmentRefs", "c"}}, {{"attachmentRefs", "c"}}},
      // A present key counts whatever its value, null included.
      {"x", {{"dry_run", true}, {"dryRun", nullptr}}, {{"dryRun", nullptr}}},
      {"zarvo_fs_list", {{"mode", nullptr}}, {{"mode", nullptr}}},
      {"zarvo_fs_list", {{"mode", "content"}}, {{"mode", "content"}}},
      {"zarvo_fs_find", Json::object(), {{"mode", "find"}}},
      {"zarvo_fs_search_content", Json::object(), {{"mode", "content"}}},
      {"zarvo_fs_patch", Json::object(), {{"operation", "update"}}},
      {"zarvo_fs_create", {{"operation", 3}}, {{"operation", 3}}},
      {"zarvo_memory_update", Json::object(), {{"action", "update"}}},
      {"zarvo_memory_delete", Json::object(), {{"action", "delete"}}},
      {"zarvo_memory_manage", Json::object(), Json::object()},
      {"ZARVO_FS_LIST", Json::object(), Json::object()},
      {"zarvo_memory_delete", "text", "text"},
      {"zarvo_fs_list", Json::array({1}), Json::array({1})},
      {"zarvo_fs_list", "text", "text"},
      {"zarvo_fs_list", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_tool_argument_aliases(c.tool, c.in), c.out) << c.tool << " " << c.in.dump();
  }
}

// Every snake_case key the models use at once: each value lands under its
// camelCase key, and of the two attachment spellings the first one wins.
TEST(ToolNamesTest, EveryArgumentAliasIsRenamed) {
  // Paired by position with the camelCase list below, so a new alias goes at the same index in
  // both. Positions 5 and 6 share the target attachmentRefs.
  const char* snake[] = {"assistant_ref", "assistant_id", "agent_id", "child_run_id", "wait_for_completion",
                         "attachment_refs", "attachments", "conversation_id", "execution_id", "loaded_tools",
                         "policy_override", "raw_script", "include_output_types", "executable_only", "server_id",
                         "max_tools", "max_servers", "pattern_mode", "case_insensitive", "whole_word", "max_matches",
                         "max_files", "line_match", "expected_hash", "replace_all", "dry_run", "create_dirs",
                         "return_files", "reference_images", "aspect_ratio", "image_size", "output_format",
                         "output_compression"};
  const char* camel[] = {"assistant", "assistantId", "agentId", "childRunId", "waitForCompletion", "attachmentRefs",
                         "attachmentRefs", "conversationId", "executionId", "loadedTools", "policyOverride",
                         "rawScript", "includeOutputTypes", "executableOnly", "serverId", "maxTools", "maxServers",
                         "patternMode", "caseInsensitive", "wholeWord", "maxMatches", "maxFiles", "lineMatch",
                         "expectedHash", "replaceAll", "dryRun", "createDirs", "returnFiles", "referenceImages",
                         "aspectRatio", "imageSize", "outputFormat", "outputCompression"};
  // The loop runs over the first list and indexes the second with the same counter, so a shorter
  // second list would be read past its end.
  static_assert(std::size(snake) == 33 && std::size(camel) == 33);
  Json in = Json::object();
  Json expected = Json::object();
  for (std::size_t i = 0; i < std::size(snake); ++i) {
    // The index serves as the value, so a value that lands under the wrong key shows up as a
    // mismatch.
    in[snake[i]] = i;
    // Keeps the first value for a shared target: attachmentRefs is expected to be 5, and the 6
    // from "attachments" is dropped, which leaves 32 keys from 33.
    if (!expected.contains(camel[i])) expected[camel[i]] = i;
  }
  // The tool name implies no operation, so the result may hold the renamed keys and nothing else.
  EXPECT_EQ(normalize_tool_argument_aliases("any_tool", in), expected);
}

}  // namespace
}  // namespace zarvo::commands::agent::core
