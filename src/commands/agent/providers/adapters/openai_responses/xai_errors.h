#pragma once
// xAI error objects as classified provider errors, and the titles shown for
// pages that xAI cites.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_error.h"
#include "json/json.h"

namespace zarvo::providers::openai_responses {

// The error's "message" (else "error", else "code") when it is a non-empty
// text, classified by the HTTP status.
ProviderError xai_error_from_body(const json::Json& error, std::uint16_t status);

// The title when it is present, not empty and not a bare 32-bit number.
std::optional<std::string> usable_citation_title(const std::optional<std::string>& title);
// A readable title made of the URL's last path segment, else its host.
std::string citation_title_from_url(std::string_view url);

}  // namespace zarvo::providers::openai_responses
