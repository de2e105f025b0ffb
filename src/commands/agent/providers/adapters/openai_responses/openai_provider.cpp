/*
 * Connects the OpenAI adapter to the provider interface: it packs a call into a closure that
 * builds the request, picks the streamed or the single-answer exchange, and runs it inside the
 * shared logging wrapper. The provider object holds no state, so one constant instance serves all
 * callers.
 */
#include "commands/agent/providers/adapters/openai_responses/openai_provider.h"

#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/adapters/openai_responses/openai_answer.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/adapters/openai_responses/openai_stream.h"
#include "commands/agent/providers/stream_emitter.h"

namespace zarvo::providers::openai_responses {

bool openai_call_streams(const ProviderCallConfig& config) {
  return config.wants_stream() && strip_model_prefix(config.model) != "gpt-5-pro";
}

PreparedRequest OpenAIProvider::build_request(const ProviderCallConfig& config) const {
  return build_openai_request(config);
}

PendingProviderCall OpenAIProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                            framework::CancellationToken cancel,
                                            StreamEventCallback on_event) const {
  // The closure owns the configuration, the cancellation token and the callback, because it can
  // run after execute has returned. The app handle is captured by reference and must outlive the
  // pending call.
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event)]() -> ProviderResult {
    auto built = build_openai_request(config);
    bool streams = openai_call_streams(config);
    return run_logged_call(config, openai_provider_name(config), openai_log_tag(config), built.body, on_event,
                           [&](const StreamEventCallback& callback) {
                             // The wrapper hands in the callback to use, so both exchanges report
                             // through it and not through the original on_event.
                             return streams ? stream_openai_response(built, app, cancel, callback)
                                            : call_openai_non_streaming(built, app, cancel, callback);
                           });
  });
}

const OpenAIProvider& openai_provider() {
  static const OpenAIProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openai_responses
