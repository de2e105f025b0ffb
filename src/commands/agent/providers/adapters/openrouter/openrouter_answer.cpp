/*
 * Performs one exchange whose answer arrives whole. execute_non_streaming sends the body, turns
 * transport errors, refusals and unreadable bodies into failures, and hands a successful body to
 * read_openrouter_answer. That reader builds a tool-call response when the message has calls and a
 * text response otherwise, sending web-search events only for the latter. Reasoning details travel
 * in the signature of a text part, which is where the message mapper looks for them on the next
 * turn.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_answer.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_errors.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_stream.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_arguments.h"
#include "commands/agent/providers/stream_emitter.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

std::optional<std::string> encrypted_reasoning_data(const std::vector<Json>& details) {
  for (const auto& d : details) {
    const std::string* type = find_string(d, "type");
    if (!type || *type != "reasoning.encrypted") continue;
    if (const std::string* data = find_string(d, "data")) return *data;
  }
  return std::nullopt;
}

// Only the first choice is read. A missing choice or message is an error, while missing content
// gives an empty text.
std::expected<ProviderResponse, std::string> read_openrouter_answer(const Json& answer,
                                                                    const ProviderCallConfig& config,
                                                                    const StreamEventCallback& on_event) {
  log_provider(DevLogLevel::Debug,
               fmt::format("[OpenRouter] Raw API response received (JSON len={})", pretty_json_text(answer).size()));
  // Usage is logged before the answer is checked, so an answer without choices still shows its
  // token counts.
  if (const Json* usage = find_member(answer, "usage")) log_openrouter_usage(config.request_id, *usage, config.model);
  const Json* choices = find_member(answer, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::unexpected(std::string("No choices in response"));
  const Json* message = find_member((*choices)[0], "message");
  if (!message) return std::unexpected(std::string("No message in choice"));
  std::vector<Json> details;
  if (const Json* d = find_member(*message, "reasoning_details"); d && d->is_array()) details.assign(d->begin(), d->end());
  std::optional<std::string> marker;
  if (!details.empty()) marker = reasoning_details_signature(details);

  if (const Json* calls = find_member(*message, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
    // Serves each call below that brings no signature string of its own.
    auto fallback = encrypted_reasoning_data(details);
    ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
    for (const auto& call : *calls) {
      const Json* fn = find_member(call, "function");
      if (!fn || !fn->is_object()) continue;
      const std::string* id = find_string(call, "id");
      std::optional<std::string> signature = fallback;
      // Both spellings are accepted, the snake-case one first. A signature that is not a string is
      // ignored and the shared fallback stays.
      const Json* sig = find_member(call, "thought_signature");
      if (!sig) sig = find_member(call, "thoughtSignature");
      if (sig && sig->is_string()) signature = sig->get<std::string>();
      const std::string* name = find_string(*fn, "name");
      std::string tool_name = name ? *name : "";
      // Missing or blank arguments leave an empty object, so a call without parameters still has
      // an input.
      Json input = Json::object();
      if (const std::string* args = find_string(*fn, "arguments"); args && !util::trim_unicode(*args).empty()) {
        input = parse_tool_arguments_or_marker(*args);
      }
      response.parts.push_back(ToolCallPart{id ? *id : "", tool_name, std::move(input), signature});
    }
    // The details need a text part to ride on, so one with empty text goes in front. When the turn
    // is mapped back, its blank text is dropped and the details are attached to the message with
    // the calls.
    if (marker) response.parts.insert(response.parts.begin(), TextPart{"", marker});
    return response;
  }
  const std::string* content = find_string(*message, "content");
  WebSearchState search;
  if (const Json* annotations = find_member(*message, "annotations")) collect_citations(*annotations, search.citations);
  auto query = find_web_search_query(*message);
  // Citations alone are enough to report a search, even with no query found. The start event has
  // to come first because it creates the search id, without which emit_web_search_results sends
  // nothing.
  if (query || !search.citations.empty()) {
    emit_web_search_start(search, query, on_event);
    emit_web_search_results(search, on_event);
  }
  return ProviderResponse{ProviderResponse::Form::Text, {TextPart{content ? *content : "", marker}}};
}

ProviderResult execute_non_streaming(const framework::AppHandle& app, const std::string& url,
                                     const std::optional<std::string>& api_key, const Json& body,
                                     const ProviderCallConfig& config, const framework::CancellationToken& cancel,
                                     const StreamEventCallback& on_event) {
  StreamEmitter emitter{config.request_id, app, ErrorProvider::Custom, ErrorTransport::Request, false};
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  // Without a key, or when no header value can be made from it, the request goes out without an
  // Authorization header.
  if (api_key)
    if (auto value = bearer_authorization_value(*api_key)) request.headers.push_back({"Authorization", *value});
  for (auto& [name, value] : sanitized_custom_headers(config.options)) request.headers.push_back({name, value});
  request.body = json::dump(body);
  // The token stops a single answer too: a cancel must not wait out the
  // five-minute limit.
  auto response = client->send(request, &cancel);
  if (!response) {
    // Cancellation is tested before the transport error is reported, because an aborted transfer
    // also arrives here without a response and must not show up as a network failure.
    if (cancel.is_cancelled()) return std::unexpected(ProviderFailure(std::string(openrouter_cancelled_message)));
    // A failed report must not hide the transport failure.
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), response.error().url));
    return std::unexpected(ProviderFailure(response.error().message));
  }
  auto connection_id = config.options ? config.options->connection_id : std::nullopt;
  // Anything outside 200 to 299 is a refusal, so an unfollowed redirect such as 302 ends here as
  // well.
  if (response->status < 200 || response->status > 299) {
    auto error = openrouter_refusal_error(response->status, response->body, connection_id);
    note_refused_answer(error, response->status, response->headers);
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    // The failure is built from the classified error, then its message is replaced by the JSON
    // text, so a caller that sees only the message still gets kind and details.
    ProviderFailure failure(error);
    failure.message = openrouter_error_text(error);
    return std::unexpected(std::move(failure));
  }
  // From here on failures are returned to the caller without a stream error event.
  auto answer = providers::parse_peer_json(response->body);
  if (!answer) return std::unexpected(ProviderFailure(answer.error()));
  auto read = read_openrouter_answer(*answer, config, on_event);
  if (!read) return std::unexpected(ProviderFailure(read.error()));
  return std::move(*read);
}

}  // namespace zarvo::providers::openrouter
