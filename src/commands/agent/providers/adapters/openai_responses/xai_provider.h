#pragma once
// The xAI adapter (provider kind 3): xAI's Responses interface, streamed or
// as one answer.
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

class XAIProvider final : public ModelProvider {
 public:
  std::uint8_t kind() const override { return 3; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {true, true, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;
};

const XAIProvider& xai_provider();

}  // namespace zarvo::providers::openai_responses
