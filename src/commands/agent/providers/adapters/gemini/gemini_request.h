#pragma once
// One Gemini Interactions call as URL, JSON body and API key: the mapped
// conversation reshaped into the Interactions input layout, the system
// instruction, tools, generation settings and structured output.
#include <expected>
#include <string>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

inline constexpr std::string_view gemini_api_key_required = "apiKey is required for Gemini models";

// "https://generativelanguage.googleapis.com", or the origin in
// ZARVO_GEMINI_BASE_URL (tests point it at a loopback server).
std::string gemini_api_origin();
// The Interactions endpoint without query.
std::string gemini_interactions_endpoint();

struct BuiltInteractionsRequest {
  std::string url;
  Json body;
  std::string api_key;
};

std::expected<BuiltInteractionsRequest, std::string> build_interactions_request(const ProviderCallConfig& config);

// Turns become "user_input"/"model_output" objects with step items (calls,
// results, thoughts, search) standing between them.
Json transform_interactions_input(const Json& turns);
std::vector<std::string> describe_content_parts(const std::vector<ContentPart>& parts);

}  // namespace zarvo::providers::gemini
