#include "commands/agent/providers/adapters/openai_responses/xai_answer.h"
#include "commands/agent/providers/json_access.h"

#include <map>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/openai_answer.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/adapters/openai_responses/xai_errors.h"
#include "commands/agent/providers/stream_done_payload.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_store.h"
#include "net/url.h"
#include "util/ids.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;

ProviderResult read_xai_answer(const Json& response, const ProviderCallConfig& config, const framework::AppHandle& app,
                               const StreamEventCallback& on_event) {
  StreamEmitter emitter{config.request_id, app, ErrorProvider::XAI, ErrorTransport::Request, false};
  {
    auto pretty = pretty_json_text(response);
    auto entry = dev_logger::new_dev_log_entry_owned(
        DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
        fmt::format("[XAI] Raw API response received (JSON len={})", pretty.size()), dev_logger::dev_log_elapsed_ms());
    entry.payload = std::move(pretty);
    dev_logger::push_dev_log_entry(std::move(entry));
  }
  if (string_or_empty(response, "status") == "failed") {
    const Json* error = find_member(response, "error");
    std::string message = error ? xai_error_from_body(*error, 400).message : "Response generation failed";
    auto text = fmt::format("xAI response failed: {}", message);
    return fail_reported(emitter, provider_server_error(std::move(message)), std::move(text));
  }
  const Json* output = find_member(response, "output");
  bool items = output && output->is_array();
  // Citations come first so that a search listed after its message gets titles.
  std::map<std::string, std::string> titles;
  if (items) {
    for (const auto& item : *output) {
      auto type = string_or_empty(item, "type");
      if (type == "message") {
        for_each_url_citation(item, [&](const std::string& url, std::optional<std::string> title) {
          auto usable = usable_citation_title(title);
          titles[url] = usable ? *usable : citation_title_from_url(url);
        });
      } else if (type == "web_search_call") {
        const Json* action = find_member(item, "action");
        auto query = action ? string_or_empty(*action, "query") : std::string();
        if (!query.empty()) send_web_search(*action, query, titles, on_event);
      }
    }
  }
  std::string text;
  std::vector<ContentPart> parts;
  if (items) {
    for (const auto& item : *output) {
      auto type = string_or_empty(item, "type");
      if (type == "reasoning") {
        const Json* summary = find_member(item, "summary");
        if (!summary || !summary->is_array() || !on_event) continue;
        std::string id = "thinking-" + config.request_id;
        for (const auto& element : *summary) {
          auto piece = string_member(element, "text");
          if (!piece) continue;
          send_event(on_event, stream_event::ThinkingStart{id, "Thinking"});
          send_event(on_event, stream_event::ThinkingDelta{id, *piece});
          send_event(on_event, stream_event::ThinkingEnd{id});
        }
      } else if (type == "message") {
        const Json* content = find_member(item, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& element : *content)
          if (auto piece = string_member(element, "text")) text += *piece;
      } else if (type == "function_call") {
        if (auto call = output_tool_call(item)) parts.push_back(std::move(*call));
      }
    }
  }
  if (!parts.empty()) return ProviderResponse{ProviderResponse::Form::ToolCalls, std::move(parts)};
  if (text.empty()) {
    // An answer with neither text nor tool calls is a failure, never a
    // completed (empty) stream.
    std::string message = "XAI API completed but returned no content";
    return fail_reported(emitter, provider_server_error(message), message);
  }
  return deliver_text_answer(std::move(text), config, app, on_event);
}

ProviderResult call_xai_non_streaming(const PreparedRequest& built, const framework::AppHandle& app,
                                      const framework::CancellationToken& cancel, const StreamEventCallback& on_event) {
  const auto& config = built.config;
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(600)));
  if (!client) return fail(ProviderFailure(client.error().message));
  auto url = net::parse_absolute_url(built.url);
  if (!url) return fail(ProviderFailure(url.error()));
  net::HttpRequest request;
  request.url = *url;
  request.headers.push_back({"Authorization", "Bearer " + config.api_key.value_or("")});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(built.body);
  StreamEmitter emitter{config.request_id, app, ErrorProvider::XAI, ErrorTransport::Request, false};
  auto response = client->send(request, &cancel);
  if (!response) {
    if (cancel.is_cancelled()) return fail(ProviderFailure("Request cancelled"));
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), response.error().url));
    return fail(ProviderFailure(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    auto body = providers::parse_peer_json(response->body);
    const Json* error_value = body ? find_member(*body, "error") : nullptr;
    ProviderError error = error_value
                              ? xai_error_from_body(*error_value, static_cast<std::uint16_t>(response->status))
                              : provider_error_from_status(response->status, response->body, std::nullopt, false);
    note_refused_answer(error, response->status, response->headers);
    auto text = status_failure_text(response->status, error.message);
    return fail_reported(emitter, std::move(error), std::move(text));
  }
  auto parsed = providers::parse_peer_json(response->body);
  if (!parsed) return fail(ProviderFailure("error decoding response body: " + parsed.error()));
  return read_xai_answer(*parsed, config, app, on_event);
}

}  // namespace zarvo::providers::openai_responses
