/*
 * Translates the tool names and argument keys a model may write into the ones the built-in
 * handlers expect, using three constant tables. For a built-in call the executor strips the server
 * prefix first, then looks up the canonical name and normalises the arguments, both from the
 * stripped name. The order matters because an alias such as "zarvo_fs_delete" carries its
 * operation in the name, which the canonical "zarvo_fs_write" no longer shows.
 */
#include "commands/agent/core/app_adapters/tool_names.h"

#include <array>
#include <utility>

namespace zarvo::commands::agent::core {

namespace {

using NamePair = std::pair<std::string_view, std::string_view>;

// The last six rows are the legacy aliases as well.
constexpr std::array<NamePair, 16> kCanonical{{
    {"zarvo_fs_list", "zarvo_fs_search"},
    {"zarvo_fs_find", "zarvo_fs_search"},
    {"zarvo_fs_search_content", "zarvo_fs_search"},
    {"zarvo_fs_patch", "zarvo_fs_write"},
    {"zarvo_fs_create", "zarvo_fs_write"},
    {"zarvo_fs_delete", "zarvo_fs_write"},
    {"zarvo_memory_create", "zarvo_memory_manage"},
    {"zarvo_memory_update", "zarvo_memory_manage"},
    {"zarvo_memory_delete", "zarvo_memory_manage"},
    {"zarvo_image_create_or_edit", "zarvo_image_generate"},
    {"zarvo_agent_spawn", "spawn_agent"},
    {"zarvo_agent_manage", "manage_agent"},
    {"zarvo_agent_send_parent_message", "agent_message"},
    {"zarvo_node_sandbox_execute", "execute"},
    {"zarvo_node_sandbox_get_tools", "get_tools"},
    {"zarvo_node_sandbox_search_tools", "search_tools"},
}};
// Index of "zarvo_agent_spawn", the first of the six legacy rows (10 to 15). A row added above it
// must raise this number, and a non-legacy row must not go below it.
constexpr std::size_t kLegacyFrom = 10;

// Applied in this order: "attachments" only counts when neither of the two
// earlier spellings of the attachment list is there.
constexpr std::array<NamePair, 33> kArgumentAliases{{
    {"assistant_ref", "assistant"},
    {"assistant_id", "assistantId"},
    {"agent_id", "agentId"},
    {"child_run_id", "childRunId"},
    {"wait_for_completion", "waitForCompletion"},
    {"attachment_refs", "attachmentRefs"},
    {"attachments", "attachmentRefs"},
    {"conversation_id", "conversationId"},
    {"execution_id", "executionId"},
    {"loaded_tools", "loadedTools"},
    {"policy_override", "policyOverride"},
    {"raw_script", "rawScript"},
    {"include_output_types", "includeOutputTypes"},
    {"executable_only", "executableOnly"},
    {"server_id", "serverId"},
    {"max_tools", "maxTools"},
    {"max_servers", "maxServers"},
    {"pattern_mode", "patternMode"},
    {"case_insensitive", "caseInsensitive"},
    {"whole_word", "wholeWord"},
    {"max_matches", "maxMatches"},
    {"max_files", "maxFiles"},
    {"line_match", "lineMatch"},
    {"expected_hash", "expectedHash"},
    {"replace_all", "replaceAll"},
    {"dry_run", "dryRun"},
    {"create_dirs", "createDirs"},
    {"return_files", "returnFiles"},
    {"reference_images", "referenceImages"},
    {"aspect_ratio", "aspectRatio"},
    {"image_size", "imageSize"},
    {"output_format", "outputFormat"},
    {"output_compression", "outputCompression"},
}};

struct ImpliedOperation {
  std::string_view tool;
  std::string_view key;
  std::string_view value;
};

// Each tool here is also an alias in kCanonical; the value set here preserves what the canonical
// name loses.
constexpr std::array<ImpliedOperation, 9> kImplied{{
    {"zarvo_fs_list", "mode", "list"},
    {"zarvo_fs_find", "mode", "find"},
    {"zarvo_fs_search_content", "mode", "content"},
    {"zarvo_fs_patch", "operation", "update"},
    {"zarvo_fs_create", "operation", "create"},
    {"zarvo_fs_delete", "operation", "delete"},
    {"zarvo_memory_create", "action", "create"},
    {"zarvo_memory_update", "action", "update"},
    {"zarvo_memory_delete", "action", "delete"},
}};

}  // namespace

// Cuts at the first colon only: "my-server1:a:b" has it at index 10 and gives "a:b", while
// "my-tool:a" (index 7) stays whole. The result is a view into the caller's text and must not
// outlive it.
std::string_view strip_server_prefix(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon <= 8) return name;
  if (name.substr(0, colon).find('-') == std::string_view::npos) return name;
  return name.substr(colon + 1);
}

// A single lookup, not repeated on its result, so a row must name the final tool directly. An
// unmatched name comes back as the caller's own view.
std::string_view canonical_tool_name(std::string_view name) {
  for (const auto& [alias, canonical] : kCanonical) {
    if (alias == name) return canonical;
  }
  return name;
}

std::string_view resolve_legacy_tool_name(std::string_view name) {
  for (std::size_t i = kLegacyFrom; i < kCanonical.size(); ++i) {
    if (kCanonical[i].first == name) return kCanonical[i].second;
  }
  return name;
}

json::Json normalize_tool_argument_aliases(std::string_view tool_name, json::Json arguments) {
  if (!arguments.is_object()) return arguments;
  for (const auto& [snake, camel] : kArgumentAliases) {
    auto old_key = arguments.find(snake);
    if (old_key == arguments.end()) continue;
    // The first spelling to arrive keeps the place: with both "attachment_refs" and "attachments"
    // given, the former becomes "attachmentRefs" and the latter is just erased below.
    if (!arguments.contains(camel)) arguments[std::string(camel)] = std::move(*old_key);
    arguments.erase(std::string(snake));
  }
  for (const auto& row : kImplied) {
    if (row.tool != tool_name) continue;
    // Only a missing key is filled in: "zarvo_fs_list" without "mode" gets "list", but a "mode"
    // the model gave stays, whatever its value.
    if (!arguments.contains(row.key)) arguments[std::string(row.key)] = std::string(row.value);
    break;
  }
  return arguments;
}

}  // namespace zarvo::commands::agent::core
