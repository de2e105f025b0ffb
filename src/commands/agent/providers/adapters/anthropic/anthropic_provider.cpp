/*
 * Connects Anthropic's Messages API to the ModelProvider interface. build_request and execute
 * share prepare_anthropic_request, so the request shown and the request sent are built by the same
 * rules. execute puts the whole call into one callable that prepares the body, then runs the
 * streaming or the non-streaming transfer inside run_logged_call.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"

#include "commands/agent/providers/adapters/anthropic/anthropic_answer.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

constexpr std::string_view provider_name = "anthropic";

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
  // The callable owns its config, token, callback and a copy of the timings, so it does not depend
  // on this provider object. The app handle is held by reference and must outlive the pending
  // call.
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event), timings = timings_]() -> ProviderResult {
    auto prepared = prepare_anthropic_request(config);
    // A failed preparation returns before run_logged_call, so no transfer starts and the caller
    // gets the preparation's own error text.
    if (!prepared) return std::unexpected(ProviderFailure(prepared.error()));
    return run_logged_call(config, provider_name, "[Anthropic]", prepared->body, on_event,
                           [&](const StreamEventCallback& callback) -> ProviderResult {
                             if (config.wants_stream())
                               return stream_anthropic_response(app, prepared->url, prepared->body, prepared->api_key,
                                                                config, cancel, callback, timings);
                             return call_anthropic_non_streaming(app, prepared->url, prepared->body,
                                                                 prepared->api_key, config, callback, cancel);
                           });
  });
}

const AnthropicProvider& anthropic_provider() {
  // Built on first use, once even with several threads, and with the default timings. It is const,
  // so callers can share it.
  static const AnthropicProvider provider;
  return provider;
}

}  // namespace zarvo::providers::anthropic
