/*
 * Turns pieces of Responses JSON into tool calls, citations, search events and text answers, and
 * shapes the failures a call ends with. The readers treat a missing member as absent and carry on
 * without it. A failed send to the page ends the call with that send's error, whereas callback
 * events report nothing back and are skipped when there is no callback.
 */
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "dev_logger/dev_log_store.h"
#include "json/errors.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

void for_each_url_citation(const Json& message_item,
                           const std::function<void(const std::string& url, std::optional<std::string> title)>& fn) {
  const Json* content = find_member(message_item, "content");
  if (!content || !content->is_array()) return;
  for (const auto& element : *content) {
    const Json* annotations = find_member(element, "annotations");
    if (!annotations || !annotations->is_array()) continue;
    for (const auto& a : *annotations) {
      auto url = string_member(a, "url");
      // Both the type and a URL are required. Repeats are not filtered, so a URL cited twice
      // reaches `fn` twice.
      if (string_or_empty(a, "type") == "url_citation" && url) fn(*url, string_member(a, "title"));
    }
  }
}

std::optional<ToolCallPart> output_tool_call(const Json& item) {
  auto call_id = string_or_empty(item, "call_id");
  auto name = string_or_empty(item, "name");
  // Without a call id a result could not be matched to its call, and without a name no tool could
  // be chosen.
  if (call_id.empty() || name.empty()) return std::nullopt;
  auto arguments = string_member(item, "arguments").value_or("{}");
  return ToolCallPart{std::move(call_id), std::move(name), parse_tool_arguments(arguments), std::nullopt};
}

void send_web_search(const Json& action, const std::string& query, const std::map<std::string, std::string>& titles,
                     const StreamEventCallback& on_event) {
  if (!on_event) return;
  std::string id = "search-" + util::new_uuid_v4();
  // The id is copied here because the results event below carries the same one, which lets a
  // listener pair the two.
  send_event(on_event, stream_event::WebSearchStart{id, query});
  std::vector<WebSearchSource> sources;
  if (const Json* list = find_member(action, "sources"); list && list->is_array()) {
    for (const auto& source : *list) {
      auto url = string_member(source, "url");
      if (string_or_empty(source, "type") != "url" || !url) continue;
      auto title = titles.find(*url);
      sources.push_back(WebSearchSource{*url, title == titles.end() ? std::nullopt : std::optional(title->second)});
    }
  }
  // Sent even when no source was kept, so a started search still gets its results event.
  send_event(on_event, stream_event::WebSearchResults{std::move(id), std::move(sources)});
}

ProviderResult deliver_text_answer(std::string text, const ProviderCallConfig& config,
                                   const framework::AppHandle& app, const StreamEventCallback& on_event) {
  // The text is copied here and moved only in the return, since the page needs it too. If a page
  // send then fails, the callback has had the delta but gets no Completion.
  send_event(on_event, stream_event::TextDelta{text});
  if (auto sent = emit_text_chunk(app, config.request_id, text); !sent) return fail(ProviderFailure(sent.error()));
  if (auto sent = emit_text_done(app, config.request_id, FinishReason::Stop, TokenUsageProjection{}); !sent)
    return fail(ProviderFailure(sent.error()));
  send_event(on_event, stream_event::Completion{TokenUsageProjection{}, FinishReason::Stop});
  return ProviderResponse::text(std::move(text));
}

Json parse_tool_arguments(std::string_view arguments) { return providers::parse_tool_arguments_or_marker(arguments); }

void log(dev_logger::DevLogLevel level, std::string title) { log_provider(level, std::move(title)); }

bool dev_log_running() {
  return dev_logger::dev_logger_installed();
}

// Higher bits are dropped: 4294967297 becomes 1.
std::uint32_t low_32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// `to` must not be earlier than `from`, or the negative count wraps to a huge unsigned value.
// Fractions are cut, so 1.9 ms gives 1.
std::uint64_t millis_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::unexpected<ProviderFailure> fail(ProviderFailure failure) { return std::unexpected(std::move(failure)); }

std::unexpected<ProviderFailure> fail_reported(const StreamEmitter& emitter, ProviderError error, std::string text) {
  // This must run before `error` is moved into the failure below. When the send itself fails, its
  // error is returned in place of `text` and `error`.
  if (auto sent = emitter.emit_stream_error(error); !sent) return fail(ProviderFailure(sent.error()));
  ProviderFailure failure;
  failure.message = std::move(text);
  failure.error = std::move(error);
  return fail(std::move(failure));
}

void send_event(const StreamEventCallback& on_event, ProviderStreamEvent event) {
  if (on_event) (*on_event)(event);
}

// The message is searched as well, for ends that arrive under another kind. The match is
// case-sensitive and may sit anywhere in the text, so "read: EOF" counts while "eof" does not.
bool is_normal_stream_end(const net::SseError& failure, const ProviderError& error) {
  const auto& m = error.message;
  return failure.kind == net::SseErrorKind::StreamEnded || m.find("Stream ended") != std::string::npos ||
         m.find("EOF") != std::string::npos || m.find("end of stream") != std::string::npos;
}

IncompleteReason read_incomplete_reason(const Json& event) {
  const Json* response = find_member(event, "response");
  const Json* details = response ? find_member(*response, "incomplete_details") : nullptr;
  std::string reason = details ? string_member(*details, "reason").value_or("unknown") : "unknown";
  // A reason not listed here keeps its own name but gets the general message, as "unknown" does.
  // The view points at string literals, so it outlives this function.
  std::string_view message = reason == "max_output_tokens" ? "Response truncated: reached output token limit"
                             : reason == "content_filter"  ? "Response blocked by content filter"
                             : reason == "max_tokens"      ? "Response truncated: reached maximum token limit"
                                                           : "Response incomplete";
  return {std::move(reason), message};
}

}  // namespace zarvo::providers::openai_responses
