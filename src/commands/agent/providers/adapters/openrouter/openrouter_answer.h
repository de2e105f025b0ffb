#pragma once
// The single-answer OpenRouter exchange: one chat completion as the
// response, its reasoning details kept for the next turn.
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openrouter {

// The "data" of the first "reasoning.encrypted" element that has a string one.
std::optional<std::string> encrypted_reasoning_data(const std::vector<json::Json>& details);

// Reads a successful answer's JSON into the response (web-search events go
// to the callback).
std::expected<ProviderResponse, std::string> read_openrouter_answer(const json::Json& answer,
                                                                    const ProviderCallConfig& config,
                                                                    const StreamEventCallback& on_event);

// The token aborts the transfer; the call then fails with
// "Request cancelled" and no page event.
ProviderResult execute_non_streaming(const framework::AppHandle& app, const std::string& url,
                                     const std::optional<std::string>& api_key, const json::Json& body,
                                     const ProviderCallConfig& config, const framework::CancellationToken& cancel,
                                     const StreamEventCallback& on_event);

}  // namespace zarvo::providers::openrouter
