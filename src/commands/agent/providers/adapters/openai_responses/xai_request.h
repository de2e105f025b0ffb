#pragma once
// The xAI Responses request: its own input mapping, function and search
// tools, reasoning and sampling rules, at xAI's fixed endpoint.
#include <string>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

// Scheme and host of xAI's API; ZARVO_XAI_BASE_URL replaces them (for tests
// against a loopback server).
std::string xai_api_origin();
std::string xai_responses_endpoint();

json::Json map_messages_to_xai_input(const ProviderCallConfig& config);
bool is_xai_reasoning_model(std::string_view model);

// Never fails: without messages and prompt the body is null and there are
// no headers.
PreparedRequest build_xai_request(const ProviderCallConfig& config);

}  // namespace zarvo::providers::openai_responses
