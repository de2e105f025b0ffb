#pragma once
// What the agent's artifact tools share: the assistant a call works for,
// the artifacts it may see or touch, how an agent path names an artifact and
// how a line range of a source is chosen.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/app_adapters/tool_call_records.h"
#include "commands/artifacts/artifact_records.h"

namespace zarvo::commands::agent::core::artifact_tools {

template <class T>
using TextResult = std::expected<T, std::string>;

// The call's trimmed assistant id, else the assistant of its conversation;
// none when neither gives one (a failed lookup is no error).
std::optional<std::string> resolve_tool_assistant_id(const ToolCallContext& context);

// The artifacts the assistant may see, not deleted, most recently updated
// first; without an assistant the list is empty and nothing is read.
TextResult<std::vector<artifacts::ArtifactRecord>> list_artifact_rows(const std::optional<std::string>& assistant_id);

// Whether a call may read, rewrite or delete the artifact: it is one its
// assistant's listing shows, or it was made in the call's own conversation.
// Anything else is answered as if it did not exist, so ids of other
// assistants' artifacts cannot be probed.
TextResult<void> check_artifact_access(const ToolCallContext& context, const std::string& id);

// The id in "artifacts/<id>/..." (leading slashes skipped, the mount name in
// any ASCII case, slashes or backslashes); none for any other path.
std::optional<std::string> artifact_id_from_path(std::string_view path);

// A text cut at line feeds (a carriage return before one goes with it); a
// final line feed starts no line and an empty text has none.
std::vector<std::string_view> split_source_lines(std::string_view text);

struct LineSelection {
  std::uint64_t start = 1;
  std::uint64_t end = 0;
};
// The lines "N" or "A-B" choose, clamped to the text; none (the whole text)
// when there is no range or its first number does not read.
std::optional<LineSelection> select_artifact_lines(std::uint64_t line_count, const std::optional<std::string>& range);

}  // namespace zarvo::commands::agent::core::artifact_tools
