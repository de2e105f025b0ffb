#pragma once
// A snapshot of a live stream session, rebuilt from its replay buffer: the
// HTML sent so far, the blocks with their last known shape, the sequence
// counter and the checksum.
#include <map>
#include <optional>
#include <string>

#include "commands/renderer/stream_requests.h"

namespace zarvo::commands::renderer {

class StreamRegistry;

inline constexpr std::size_t MAX_BLOCK_HTML_BYTES = 1048576;

struct MarkdownSnapshot {
  std::uint64_t sequence = 0;
  std::string html;
  std::optional<std::string> checksum;
  std::map<std::string, MarkdownBlock> blocks;
};

MarkdownSnapshot get_markdown_snapshot(StreamRegistry& registry, const std::string& message_id);

// Each member as a text (strings as they are, flags and numbers in JSON form,
// arrays and objects as compact JSON, null as empty); empty texts dropped.
json::Json attribute_map_from_json(const json::Json& value);

}  // namespace zarvo::commands::renderer

namespace zarvo::json {

template <>
struct Record<commands::renderer::MarkdownSnapshot> {
  using T = commands::renderer::MarkdownSnapshot;
  static constexpr auto layout =
      record<T>("MarkdownSnapshot", field("sequence", &T::sequence), field("html", &T::html),
                field("checksum", &T::checksum), field("blocks", &T::blocks).defaulted().omit_if_empty());
};

}  // namespace zarvo::json
