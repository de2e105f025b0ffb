#pragma once
// Small pieces both Responses adapters (OpenAI and xAI) share: lenient member
// reads of event JSON, character cuts, the invalid-arguments marker, log
// helpers and the stream timings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/tool_arguments.h"
#include "dev_logger/dev_log_entry.h"
#include "json/json.h"

namespace zarvo::providers::openai_responses {

using json::Json;

// Calls `fn` with the URL and title (when there is one) of every "url_citation"
// annotation in the content of one "message" output item.
void for_each_url_citation(const Json& message_item,
                           const std::function<void(const std::string& url, std::optional<std::string> title)>& fn);


// The pieces of a single (not streamed) Responses answer that OpenAI and xAI
// read alike.
// A "function_call" output item as a tool call; nothing without a call id or
// a name. Missing arguments are "{}".
std::optional<ToolCallPart> output_tool_call(const Json& item);
// WebSearchStart and WebSearchResults for a "web_search_call" action, the
// sources titled from `titles` (url -> title).
void send_web_search(const Json& action, const std::string& query, const std::map<std::string, std::string>& titles,
                     const StreamEventCallback& on_event);
// The text answer's TextDelta, "text_stream_chunk", "text_stream_done" and
// Completion, then the answer.
ProviderResult deliver_text_answer(std::string text, const ProviderCallConfig& config,
                                   const framework::AppHandle& app, const StreamEventCallback& on_event);

// Arguments a model sent that are not JSON: kept as a marker object so that
// the tool layer tells the model instead of running the tool with nothing.
inline constexpr std::string_view invalid_tool_args_key = providers::invalid_tool_arguments_key;
inline constexpr std::string_view invalid_tool_args_error_key = providers::invalid_tool_arguments_error_key;
// The parsed arguments, or the marker.
Json parse_tool_arguments(std::string_view arguments);

// One provider-category developer-log entry.
void log(dev_logger::DevLogLevel level, std::string title);
// True while a developer log runs: per-delta lines are only formatted then.
bool dev_log_running();

std::uint32_t low_32(std::uint64_t value);

std::uint64_t millis_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

std::unexpected<ProviderFailure> fail(ProviderFailure failure);
// Sends "text_stream_error" with `error`, then fails with `text` carrying the
// error (or with the emit failure).
std::unexpected<ProviderFailure> fail_reported(const StreamEmitter& emitter, ProviderError error, std::string text);
// The event to the caller's callback, when there is one.
void send_event(const StreamEventCallback& on_event, ProviderStreamEvent event);

// A failure of the event source that is only the stream's end.
bool is_normal_stream_end(const net::SseError& failure, const ProviderError& error);

// Why a "response.incomplete" event cut the answer short: the event's reason
// ("unknown" when it gives none) and the warning the answer ends with.
struct IncompleteReason {
  std::string reason;
  std::string_view message;
};
IncompleteReason read_incomplete_reason(const Json& event);

// Limits of the stream loops that tests shorten.
struct ResponsesTimings {
  std::chrono::milliseconds first_item_limit{30'000};
};

}  // namespace zarvo::providers::openai_responses
