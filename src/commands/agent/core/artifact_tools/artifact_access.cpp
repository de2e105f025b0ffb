/*
 * Works out the assistant behind a call, uses it to list artifact rows or to admit a single
 * artifact, and holds the text helpers that take an id from a path and choose lines of a source.
 * Listing expects the assistant id from its caller, while the access check resolves it from the
 * call context, and only once the conversation has failed to match. The line helpers belong
 * together: the number of lines from split_source_lines is what select_artifact_lines clamps to.
 */
#include "commands/agent/core/artifact_tools/artifact_access.h"

#include <algorithm>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/artifacts/artifact_workspace.h"
#include "commands/linked_folders/mount_paths.h"
#include "database/sqlite.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::artifact_tools {

namespace {

// Makes a blank id the same as a missing one, so the callers need to test only for a value.
std::optional<std::string> trimmed_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> resolve_tool_assistant_id(const ToolCallContext& context) {
  if (auto assistant = trimmed_id(context.assistant_id)) return assistant;
  auto conversation = trimmed_id(context.conversation_id);
  if (!conversation) return std::nullopt;
  auto found = lookup_conversation_assistant_id(*conversation);
  if (!found) return std::nullopt;  // no conversation or no assistant: the call has none
  return std::move(*found);
}

TextResult<std::vector<artifacts::ArtifactRecord>> list_artifact_rows(const std::optional<std::string>& assistant_id) {
  if (!assistant_id) return std::vector<artifacts::ArtifactRecord>{};
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  artifacts::ArtifactListRequest filter;
  filter.assistant_id = assistant_id;
  filter.include_deleted = false;
  return artifacts::query_artifacts(*db, filter);
}

// Three grounds are tried in turn: the same conversation, the artifact's own assistant, then the
// assistant of the conversation it came from. A failed record read keeps its own error text, while
// a refusal uses the same text as a missing row.
TextResult<void> check_artifact_access(const ToolCallContext& context, const std::string& id) {
  auto record = artifacts::get_artifact_record(id);
  if (!record) return std::unexpected(record.error());
  const std::string not_found = "artifact not found: " + id;
  if (!*record) return std::unexpected(not_found);
  const auto& r = **record;
  auto conversation = trimmed_id(context.conversation_id);
  // A matching conversation is enough, whatever assistant the row names. The left side may be
  // unset, which never equals the set id on the right.
  if (conversation && r.thread_id == conversation) return {};
  auto assistant = resolve_tool_assistant_id(context);
  if (!assistant) return std::unexpected(not_found);
  // A stored assistant id is final: on a mismatch the thread's owner is not asked. Only rows
  // without one are attributed through their thread.
  if (r.assistant_id) {
    if (*r.assistant_id == *assistant) return {};
    return std::unexpected(not_found);
  }
  if (!r.thread_id) return std::unexpected(not_found);
  auto owner = lookup_conversation_assistant_id(*r.thread_id);
  if (owner && *owner == *assistant) return {};
  return std::unexpected(not_found);
}

// "/Artifacts/a1/index.html" and "artifacts/a1" both give "a1"; "artifacts", "artifacts/" and
// "artifacts//x" give none, the last because the id between the slashes is empty.
std::optional<std::string> artifact_id_from_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto first_end = path.find_first_of("/\\");
  auto first = path.substr(0, first_end);
  if (first.size() != 9 || !util::equals_ignore_ascii_case(first, "artifacts")) return std::nullopt;
  if (first_end == std::string_view::npos) return std::nullopt;
  auto rest = path.substr(first_end + 1);
  auto id = rest.substr(0, rest.find_first_of("/\\"));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The views point into `text`, so its owner must outlive them. "a\r\n\nb\n" gives "a", "" and "b";
// a carriage return at the very end, with no line feed after it, stays in its line.
std::vector<std::string_view> split_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

std::optional<LineSelection> select_artifact_lines(std::uint64_t line_count, const std::optional<std::string>& range) {
  if (!range) return std::nullopt;
  // std::clamp needs a lower bound no greater than the upper one, so an empty text must leave
  // before it. Start 1 with end 0 stands for no lines.
  if (line_count == 0) return LineSelection{1, 0};
  std::string_view text = *range;
  std::optional<std::uint64_t> a, b;
  if (auto dash = text.find('-'); dash == std::string_view::npos) {
    a = b = linked_folders::parse_line_number(text);
  } else {
    a = linked_folders::parse_line_number(text.substr(0, dash));
    auto rest = text.substr(dash + 1);
    // Text after a second dash is dropped, so "2-4-9" reads as 2-4. If the second number does not
    // read, the first serves for both ends.
    b = linked_folders::parse_line_number(rest.substr(0, rest.find('-')));
    if (!b) b = a;
  }
  if (!a) return std::nullopt;
  LineSelection selection;
  // With 10 lines, "8-20" becomes 8-10, "12" becomes 10-10 and the reversed "5-2" becomes 5-5. `b`
  // is set whenever `a` is, so reading it here is valid.
  selection.start = std::clamp<std::uint64_t>(*a, 1, line_count);
  selection.end = std::min(std::max(*b, selection.start), line_count);
  return selection;
}

}  // namespace zarvo::commands::agent::core::artifact_tools
