#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_answer.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

PreparedRequest OpenRouterProvider::build_request(const ProviderCallConfig& config) const {
  auto built = build_openrouter_request(config);
  if (!built) {
    log_provider(DevLogLevel::Error, "[OpenRouter] Fallback to empty request due to build error: " + built.error());
    return PreparedRequest{"https://" + std::string(openrouter_host) + "/api/v1/chat/completions", {}, Json(), config};
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (built->api_key)
    if (auto value = bearer_authorization_value(*built->api_key)) headers.emplace_back("Authorization", *value);
  for (auto& h : sanitized_custom_headers(config.options)) headers.push_back(std::move(h));
  return PreparedRequest{std::move(built->url), std::move(headers), std::move(built->body), config};
}

PendingProviderCall OpenRouterProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                                framework::CancellationToken cancel,
                                                StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event), timings = timings_]() -> ProviderResult {
    auto log_model = strip_model_prefix(config.model);
    auto tool_names = offered_tool_names(config.tools);
    auto preview = user_message_preview(config.messages);
    auto built = build_openrouter_request(config);
    if (!built) return std::unexpected(ProviderFailure(built.error()));
    std::optional<std::string_view> conversation;
    if (config.conversation_id) conversation = *config.conversation_id;
    auto pretty = pretty_json_text(built->body);
    auto request_entry = dev_logger::dev_log_provider_request("openrouter", log_model, config.messages.size(),
                                                              tool_names.size(), tool_names, preview, conversation,
                                                              std::nullopt, std::optional<std::string_view>(pretty));
    auto start = std::chrono::steady_clock::now();
    auto [callback, slot] = capture_finish_reason(on_event);
    ProviderResult result =
        config.wants_stream()
            ? stream_openrouter_chat(app, built->url, built->api_key, built->body, config, cancel, callback, timings)
            : execute_non_streaming(app, built->url, built->api_key, built->body, config, cancel, callback);
    auto elapsed = millis_since(start);
    if (!result) {
      log_provider(DevLogLevel::Error, fmt::format("[OpenRouter] Error after {}ms: {}", elapsed, result.error().message),
                   request_entry);
      return result;
    }
    Json parts = Json::array();
    for (const auto& part : result->parts) parts.push_back(serialize_content_part(part));
    auto payload = pretty_json_text(parts);
    auto tokens = response_tokens(slot);
    dev_logger::dev_log_provider_response(request_entry, "openrouter", log_model, final_finish_name(slot, *result), tokens.input, tokens.output,
                                          response_tool_names(*result), response_preview(*result), elapsed,
                                          std::nullopt, std::nullopt, conversation, std::nullopt,
                                          std::optional<std::string_view>(payload));
    return result;
  });
}

const OpenRouterProvider& openrouter_provider() {
  static const OpenRouterProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openrouter
