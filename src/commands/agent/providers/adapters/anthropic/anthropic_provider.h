#pragma once
// The Anthropic Messages adapter.
#include "commands/agent/providers/adapters/anthropic/anthropic_stream.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::anthropic {

class AnthropicProvider final : public ModelProvider {
 public:
  AnthropicProvider() = default;
  explicit AnthropicProvider(AnthropicStreamTimings timings) : timings_(timings) {}
  std::uint8_t kind() const override { return 1; }
  // The request without sending it; a call that cannot be prepared gives the
  // endpoint with no headers and a null body.
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {true, true, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;

 private:
  AnthropicStreamTimings timings_;
};

const AnthropicProvider& anthropic_provider();

}  // namespace zarvo::providers::anthropic
