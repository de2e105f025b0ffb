#pragma once
// The in-memory shape of an assistant message while it streams: an ordered
// list of text, thinking, plan, web search and tool interaction blocks. Stream
// events change it, flushes store its JSON form as the content of the
// streaming output item, and the journal replay rebuilds it with the same
// operations. The JSON form carries two ordering keys by which the page
// interleaves blocks with the parts of the final message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/agent/providers/stream_events.h"
#include "json/json.h"

namespace zarvo::runtime::streaming {

inline constexpr std::string_view BLOCK_ORDER_CREATED_AT = "__blockOrderCreatedAt";
inline constexpr std::string_view BLOCK_ORDER_SEQUENCE = "__blockOrderSequence";

struct BlockOrder {
  std::string created_at;
  std::int64_t sequence = 0;
};

struct PlanEntry {
  std::string content;
  std::string priority;  // "high", "medium", "low"
  std::string status;    // "pending", "in_progress", "completed"
  bool operator==(const PlanEntry&) const = default;
};

using WebSearchSource = providers::WebSearchSource;

struct TextBlock {
  std::string text;
  BlockOrder order;
  bool streaming = false;
};
struct ThinkingBlock {
  std::string id;
  std::string thinking;
  BlockOrder order;
  std::optional<std::string> label;
  bool ended = false;
};
struct PlanBlock {
  std::vector<PlanEntry> items;
  BlockOrder order;
};
struct WebSearchBlock {
  std::string id;
  std::vector<WebSearchSource> sources;
  BlockOrder order;
  std::optional<std::string> query;
  std::string status;  // "querying", "results"
};
struct ToolBlock {
  std::string id;
  std::string name;
  std::string status;
  std::string tool_kind;
  BlockOrder order;
  std::optional<std::string> args;
  std::optional<std::string> output;
  std::optional<std::string> summary;
  std::optional<json::Json> confirmation{};
  std::optional<json::Json> wait{};
};

using StreamingBlock = std::variant<TextBlock, ThinkingBlock, PlanBlock, WebSearchBlock, ToolBlock>;

// The list plus its order counter; lives inside the attempt's state.
struct BlockList {
  std::vector<StreamingBlock> blocks;
  std::int64_t block_sequence = 0;
};

struct TextDeltaResult {
  std::string_view mode;  // "extend", "resume" or "push_new"
  std::size_t total_len = 0;
};

TextDeltaResult append_streaming_text_delta(BlockList& list, std::string_view delta);
void start_streaming_thinking_block(BlockList& list, std::string_view id, const std::optional<std::string>& label);
void append_streaming_thinking_delta(BlockList& list, std::string_view id, std::string_view text);
void end_streaming_thinking_block(BlockList& list, std::string_view id);
void replace_streaming_plan(BlockList& list, std::vector<PlanEntry> entries);
void start_streaming_web_search_block(BlockList& list, std::string_view id, std::string_view query);
void set_streaming_web_search_results(BlockList& list, std::string_view id, std::vector<WebSearchSource> sources);
void remove_streaming_text_blocks(BlockList& list);
void update_streaming_tool_block(BlockList& list, std::string_view call_id, std::string_view name,
                                 std::string_view status, std::string_view tool_kind,
                                 const std::optional<std::string>& args, const std::optional<std::string>& output,
                                 const std::optional<std::string>& summary);
// Clears the active flag of a trailing text block, so the next delta resumes it.
void pause_active_streaming_text(BlockList& list);
// The order stamp of a block added now (and the counter advanced).
BlockOrder next_streaming_block_order(BlockList& list);

std::optional<json::Json> streaming_block_to_json(const StreamingBlock& block);
json::Json streaming_blocks_to_json(const std::vector<StreamingBlock>& blocks);
std::optional<std::string> streaming_blocks_text(const std::vector<StreamingBlock>& blocks);

// Groups the final content parts by the text blocks (one group per block) and
// stamps each object part with its block's order plus its place in the group.
std::vector<std::vector<json::Json>> assign_parts_to_text_blocks(const json::Json& parts,
                                                                 const std::vector<const TextBlock*>& text_blocks);

}  // namespace zarvo::runtime::streaming
