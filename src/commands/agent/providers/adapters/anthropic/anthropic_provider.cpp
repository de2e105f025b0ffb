#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"

#include "commands/agent/providers/adapters/anthropic/anthropic_answer.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

constexpr std::string_view provider_name = "anthropic";

std::string pretty_parts(const std::vector<ContentPart>& parts) {
  Json array = Json::array();
  for (const auto& part : parts) array.push_back(serialize_content_part(part));
  return pretty_json_text(array);
}

}  // namespace

PreparedRequest AnthropicProvider::build_request(const ProviderCallConfig& config) const {
  auto prepared = prepare_anthropic_request(config);
  if (!prepared) return PreparedRequest{anthropic_messages_endpoint(), {}, Json(), config};
  return PreparedRequest{prepared->url,
                         {{"x-api-key", prepared->api_key},
                          {std::string(anthropic_version_header), std::string(anthropic_version)},
                          {"Content-Type", "application/json"}},
                         std::move(prepared->body),
                         config};
}

PendingProviderCall AnthropicProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                               framework::CancellationToken cancel,
                                               StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event), timings = timings_]() -> ProviderResult {
    auto log_model = strip_model_prefix(config.model);
    auto tool_names = offered_tool_names(config.tools);
    auto preview = user_message_preview(config.messages);
    auto prepared = prepare_anthropic_request(config);
    if (!prepared) return std::unexpected(ProviderFailure(prepared.error()));
    auto request_log_id = dev_logger::dev_log_provider_request(
        provider_name, log_model, config.messages.size(), tool_names.size(), tool_names, preview,
        config.conversation_id ? std::optional<std::string_view>(*config.conversation_id) : std::nullopt, std::nullopt,
        pretty_json_text(prepared->body));
    auto start = std::chrono::steady_clock::now();
    auto [callback, slot] = capture_finish_reason(on_event);
    ProviderResult result =
        config.wants_stream()
            ? stream_anthropic_response(app, prepared->url, prepared->body, prepared->api_key, config, cancel, callback,
                                        timings)
            : call_anthropic_non_streaming(app, prepared->url, prepared->body, prepared->api_key, config, callback,
                                           cancel);
    auto elapsed = millis_since(start);
    if (!result) {
      log_provider(DevLogLevel::Error, fmt::format("[Anthropic] Error after {}ms: {}", elapsed, result.error().message),
                   request_log_id);
      return result;
    }
    auto tokens = response_tokens(slot);
    dev_logger::dev_log_provider_response(
        request_log_id, provider_name, log_model, final_finish_name(slot, *result), tokens.input, tokens.output, response_tool_names(*result),
        response_preview(*result), elapsed, std::nullopt, std::nullopt,
        config.conversation_id ? std::optional<std::string_view>(*config.conversation_id) : std::nullopt, std::nullopt,
        pretty_parts(result->parts));
    return result;
  });
}

const AnthropicProvider& anthropic_provider() {
  static const AnthropicProvider provider;
  return provider;
}

}  // namespace zarvo::providers::anthropic
