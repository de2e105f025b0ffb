#pragma once
// The OpenAI adapter (provider kind 0): the Responses interface of OpenAI and
// of custom connections that speak it, streamed or as one answer.
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

class OpenAIProvider final : public ModelProvider {
 public:
  std::uint8_t kind() const override { return 0; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {true, true, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;
};

const OpenAIProvider& openai_provider();

// "gpt-5-pro" answers only as a whole; every other call streams unless asked not to.
bool openai_call_streams(const ProviderCallConfig& config);

}  // namespace zarvo::providers::openai_responses
