/*
 * Declares an adapter whose only state is its stream timings; its const methods take everything
 * about a call from their arguments, so one shared instance can serve different configs.
 */
#pragma once
// The Gemini adapter (provider kind 2): Interactions requests, streamed or as
// one answer.
#include "commands/agent/providers/adapters/gemini/gemini_stream.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::gemini {

class GeminiProvider final : public ModelProvider {
 public:
  // A separate instance can be given its own timings; gemini_provider() uses the defaults.
  explicit GeminiProvider(GeminiStreamTimings timings = {}) : timings_(timings) {}
  std::uint8_t kind() const override { return 2; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {true, true, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;

 private:
  GeminiStreamTimings timings_;
};

const GeminiProvider& gemini_provider();

}  // namespace zarvo::providers::gemini
