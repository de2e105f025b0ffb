/*
 * Reduces user-defined headers to the ones that a request may carry, trimming each and leaving out
 * those that are blank or reserved.
 */
#include "commands/agent/providers/custom_header.h"

#include <cctype>

#include "util/text.h"

namespace zarvo::providers {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> sanitize_custom_header(const CustomHeader& header) {
  auto name = util::trim_unicode(header.key);
  auto value = util::trim_unicode(header.value);
  if (name.empty() || value.empty()) return std::nullopt;
  // Compares the trimmed name, so " Authorization " is dropped too.
  if (equals_ascii_nocase(name, "content-type") || equals_ascii_nocase(name, "authorization")) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

// Missing settings or a missing list give an empty result. Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> sanitized_custom_headers(const std::optional<ModelSettings>& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!settings || !settings->custom_headers) return out;
  for (const auto& header : *settings->custom_headers)
    if (auto kept = sanitize_custom_header(header)) out.push_back(std::move(*kept));
  return out;
}

}  // namespace zarvo::providers
