#pragma once
// Streamed reasoning shown on the page as one fenced reasoning block inside
// the answer text, and reported as thinking events.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/stream_events.h"
#include "framework/app_handle.h"
#include "json/json.h"

namespace zarvo::providers::openrouter {

inline constexpr std::string_view thinking_open_fence = "\n\n```block:reasoning|Thinking\n";
inline constexpr std::string_view thinking_close_fence = "\n```\n\n";

struct ThinkingBlock {
  std::string text;  // everything the block put on the page
  bool open = false;
  bool closed = false;  // closed once; never opens again
  std::optional<std::string> thinking_id;
};

std::expected<void, std::string> emit_thinking_texts(ThinkingBlock& block, const framework::AppHandle& app,
                                                     std::string_view request_id, const std::vector<std::string>& texts,
                                                     const StreamEventCallback& on_event);
std::expected<void, std::string> close_thinking_block(ThinkingBlock& block, const framework::AppHandle& app,
                                                      std::string_view request_id, const StreamEventCallback& on_event);
void collect_reasoning_texts(const json::Json& value, std::vector<std::string>& out);

}  // namespace zarvo::providers::openrouter
