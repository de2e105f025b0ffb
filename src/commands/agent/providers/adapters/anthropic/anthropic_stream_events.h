#pragma once
// The state machine of one Anthropic answer stream: the per-call state and the
// handler that applies one event to it (text, thinking, tool-use blocks with
// their partial JSON, server web search, stop reason and usage), forwarding
// progress to the caller and the page.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/adapters/anthropic/anthropic_answer.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_stream_stats.h"
#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_emitter.h"

namespace zarvo::providers::anthropic {

enum class AnthropicBlockKind { ToolUse, ServerToolUse, WebSearchToolResult };

struct AnthropicStreamBlock {
  std::string name;
  std::string id;
  std::string json_buffer;  // the start input, then every partial_json piece
  std::vector<WebSearchResultEntry> results;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> search_id;
  AnthropicBlockKind kind = AnthropicBlockKind::ToolUse;
};

struct AnthropicStreamState {
  using Clock = std::chrono::steady_clock;
  std::string answer_text;
  std::map<std::uint64_t, AnthropicStreamBlock> blocks;
  std::map<std::string, std::string> server_tool_queries;  // block id -> query
  std::vector<ToolCallPart> tool_calls;                    // in the order their blocks closed
  std::map<std::string, std::string> search_ids;           // server_tool_use block id -> search id
  std::map<std::string, bool> pending_searches;            // search id -> results delivered
  std::optional<std::uint64_t> thinking_index;
  std::optional<std::string> thinking_id;
  std::string reasoning_text;
  std::optional<std::string> signature;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_text;
  std::uint64_t text_delta_count = 0;
  AnthropicUsageCounters usage;
  AnthropicStreamStats stats;
  FinishReason finish_reason = FinishReason::Other;
  bool stop_reason_seen = false;
};

// What the handler works with besides the state.
struct AnthropicStreamContext {
  const ProviderCallConfig& call;
  const framework::AppHandle& app;
  const StreamEmitter& emitter;
  const StreamEventCallback& on_event;
};

// Absent: read on. Present: the call's outcome (message_stop or an error event).
using StreamStep = std::optional<ProviderResult>;
StreamStep handle_anthropic_stream_event(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                                         std::string_view data);

void finish_anthropic_tool_block(std::map<std::uint64_t, AnthropicStreamBlock>& blocks, std::uint64_t index,
                                 std::vector<ToolCallPart>& tool_calls);
// One empty results event for every search still waiting.
void flush_pending_searches(AnthropicStreamState& state, const AnthropicStreamContext& ctx, bool with_log);
// "text_stream_done" and the Completion event; with `complete` (message_stop)
// also the flush with log lines first and the stream-complete record after.
std::expected<void, std::string> run_anthropic_finish(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                                                      bool complete);
ProviderResponse assemble_anthropic_stream_result(const AnthropicStreamState& state);

}  // namespace zarvo::providers::anthropic
