/*
 * Declares a model provider whose only state is the stream timings given at construction, so one
 * const instance can serve many calls.
 */
#pragma once
// The OpenRouter adapter: chat completions through OpenRouter for the hosted
// plan and OpenRouter connections (custom-connection kind 5).
#include "commands/agent/providers/adapters/openrouter/openrouter_stream.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openrouter {

class OpenRouterProvider final : public ModelProvider {
 public:
  explicit OpenRouterProvider(OpenRouterStreamTimings timings = {}) : timings_(timings) {}
  std::uint8_t kind() const override { return 5; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {true, true, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;

 private:
  // Copied into each pending call by execute, which hands them to the streaming path only.
  OpenRouterStreamTimings timings_;
};

// The shared instance has default timings; other timings need an object of their own.
const OpenRouterProvider& openrouter_provider();

}  // namespace zarvo::providers::openrouter
