#pragma once
// The single-answer half of an xAI Responses call.
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

// `cancel` aborts the exchange at once.
ProviderResult call_xai_non_streaming(const PreparedRequest& built, const framework::AppHandle& app,
                                      const framework::CancellationToken& cancel, const StreamEventCallback& on_event);

// Reads a 2xx answer already parsed.
ProviderResult read_xai_answer(const json::Json& response, const ProviderCallConfig& config,
                               const framework::AppHandle& app, const StreamEventCallback& on_event);

}  // namespace zarvo::providers::openai_responses
