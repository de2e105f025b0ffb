/*
 * Supplies the OpenRouter adapter's two ways to use a call config. One returns the finished
 * request as data without sending it, the other returns a deferred call that sends it when run.
 * Both get URL, body and key from build_openrouter_request, and the deferred call then takes the
 * streaming or the plain path.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_answer.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

PreparedRequest OpenRouterProvider::build_request(const ProviderCallConfig& config) const {
  auto built = build_openrouter_request(config);
  // The return type has no room for an error, so a failed build is logged and answered with the
  // default endpoint, no headers and a null body.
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
  // The lambda runs later, so it owns the config, token, callback and timings. The app is held by
  // reference and must outlive the pending call.
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event), timings = timings_]() -> ProviderResult {
    auto built = build_openrouter_request(config);
    if (!built) return std::unexpected(ProviderFailure(built.error()));
    // The inner call reports through `callback`, which run_logged_call supplies, and not through
    // on_event directly.
    return run_logged_call(config, "openrouter", "[OpenRouter]", built->body, on_event,
                           [&](const StreamEventCallback& callback) -> ProviderResult {
                             if (config.wants_stream())
                               return stream_openrouter_chat(app, built->url, built->api_key, built->body, config,
                                                             cancel, callback, timings);
                             return execute_non_streaming(app, built->url, built->api_key, built->body, config, cancel,
                                                          callback);
                           });
  });
}

// One shared instance with default timings, built on first use.
const OpenRouterProvider& openrouter_provider() {
  static const OpenRouterProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openrouter
