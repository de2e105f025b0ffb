#pragma once
// User-defined headers of a custom connection, as they may be sent.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent/providers/provider_records.h"

namespace zarvo::providers {

// The trimmed (name, value), or nothing when either is blank or the name is
// "content-type" or "authorization" (ASCII case ignored): the adapter owns
// those two.
std::optional<std::pair<std::string, std::string>> sanitize_custom_header(const CustomHeader& header);

// The kept headers of the settings' "customHeaders", in order.
std::vector<std::pair<std::string, std::string>> sanitized_custom_headers(const std::optional<ModelSettings>& settings);

}  // namespace zarvo::providers
