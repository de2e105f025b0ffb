#include "commands/agent/providers/adapters/openai_responses/xai_provider.h"

#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/adapters/openai_responses/xai_answer.h"
#include "commands/agent/providers/adapters/openai_responses/xai_request.h"
#include "commands/agent/providers/adapters/openai_responses/xai_stream.h"

namespace zarvo::providers::openai_responses {

PreparedRequest XAIProvider::build_request(const ProviderCallConfig& config) const { return build_xai_request(config); }

PendingProviderCall XAIProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                         framework::CancellationToken cancel, StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event)]() -> ProviderResult {
    auto built = build_xai_request(config);
    return run_logged_call(config, "xai", "[XAI]", built.body, on_event, [&](const StreamEventCallback& callback) {
      return config.wants_stream() ? stream_xai_response(built, app, cancel, callback)
                                   : call_xai_non_streaming(built, app, cancel, callback);
    });
  });
}

const XAIProvider& xai_provider() {
  static const XAIProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openai_responses
