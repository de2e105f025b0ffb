#pragma once
// Custom blocks: a fenced block whose info string is "block:" followed by a
// type, an optional title and an optional id, shown as a collapsible container.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

struct CustomFence {
  std::string type;
  std::string title;
  std::optional<std::string> id;
};

// The fence's parts, or none when the info string is not a custom block fence
// (it does not start with "block:" or names no type).
std::optional<CustomFence> parse_custom_fence(std::string_view info);

inline constexpr std::string_view THINKING_MARKER = "<!-- thinking:active -->";

// The container HTML; `content` is the rendered content for most types and
// the raw fence content for "snippet" and "assistant".
std::string custom_block_container(const CustomFence& fence, const std::string& id, std::string_view content);

}  // namespace zarvo::commands::renderer
