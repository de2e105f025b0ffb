#pragma once
// Stream events an adapter reports to its caller while an answer streams, the
// finish reasons, the finish-reason capture, and the readers of cached-token
// counts in provider usage objects.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "commands/agent/providers/token_usage.h"
#include "json/json.h"
#include "json/writer.h"

namespace zarvo::providers {

// The usage of a provider event: {"inputTokens","outputTokens", then each
// present optional count in order}.
void write_token_usage(json::JsonWriter& w, const TokenUsageProjection& usage);

enum class FinishReason : std::uint8_t { Stop = 0, Length, ContentFilter, ToolCalls, Error, Cancelled, Other };
// "stop", "length", "content_filter", "tool_calls", "error", "cancelled", "other".
std::string_view finish_reason_name(FinishReason reason);

struct WebSearchSource {
  std::string url;
  std::optional<std::string> title;
  bool operator==(const WebSearchSource&) const = default;
};

namespace stream_event {
struct TextDelta { std::string text; bool operator==(const TextDelta&) const = default; };
struct ThinkingStart { std::string id; std::string label; bool operator==(const ThinkingStart&) const = default; };
struct ThinkingDelta { std::string id; std::string text; bool operator==(const ThinkingDelta&) const = default; };
struct ThinkingEnd { std::string id; bool operator==(const ThinkingEnd&) const = default; };
struct ToolCallPending {
  std::string id;
  std::string name;
  std::string server_id;
  bool operator==(const ToolCallPending&) const = default;
};
struct WebSearchStart { std::string id; std::string query; bool operator==(const WebSearchStart&) const = default; };
struct WebSearchResults {
  std::string id;
  std::vector<WebSearchSource> sources;
  bool operator==(const WebSearchResults&) const = default;
};
struct Completion {
  TokenUsageProjection usage;
  FinishReason finish_reason = FinishReason::Stop;
  bool operator==(const Completion&) const = default;
};
}  // namespace stream_event

using ProviderStreamEvent =
    std::variant<stream_event::TextDelta, stream_event::ThinkingStart, stream_event::ThinkingDelta,
                 stream_event::ThinkingEnd, stream_event::ToolCallPending, stream_event::WebSearchStart,
                 stream_event::WebSearchResults, stream_event::Completion>;

// Shared, callable from any thread; one event per call, in stream order.
using StreamEventCallback = std::shared_ptr<const std::function<void(const ProviderStreamEvent&)>>;
StreamEventCallback make_stream_callback(std::function<void(const ProviderStreamEvent&)> fn);

// Holds the finish reason and usage of the last Completion that passed the wrapper.
class FinishReasonSlot {
 public:
  void record(const stream_event::Completion& completion);
  std::optional<std::string> read() const;
  std::optional<TokenUsageProjection> usage() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  std::optional<TokenUsageProjection> usage_;
};
using SharedFinishReasonSlot = std::shared_ptr<FinishReasonSlot>;

// A callback that records each Completion in a new slot and forwards every
// event to `callback` when there is one. It is always present, so that the
// call's own log learns the usage even when nobody listens.
std::pair<StreamEventCallback, SharedFinishReasonSlot> capture_finish_reason(StreamEventCallback callback);
std::optional<std::string> read_finish_reason(const SharedFinishReasonSlot& slot);

// Cached-token counts of a provider usage object; only non-negative integers count.
std::optional<std::uint64_t> cached_input_tokens(const json::Json& usage);
std::optional<std::uint64_t> cache_read_input_tokens(const json::Json& usage);
std::optional<std::uint64_t> cache_creation_input_tokens(const json::Json& usage);

// The serverId of the first tool named `name` (later namesakes are not consulted).
std::optional<std::string> find_tool_attribute(const std::optional<std::vector<Tool>>& tools, std::string_view name);
std::string text_or_unknown(const std::optional<std::string>& text);

}  // namespace zarvo::providers
