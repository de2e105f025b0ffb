#pragma once
// The prompt-cache diagnostic of OpenRouter requests: hashes of the system
// prompt, the tools and the cacheable message prefix, compared per
// conversation with the previous request. It never changes a request.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::providers::openrouter {

// Logs whether a cache hit is likely and which messages drifted; stores the
// new fingerprint only for requests with a system prompt.
void record_cache_fingerprint(std::string_view key, std::string_view request_id,
                              const std::optional<std::string>& system_prompt, const json::Json* tools,
                              const json::Json& messages);

}  // namespace zarvo::providers::openrouter
