#include "commands/agent/providers/adapters/openai_responses/xai_errors.h"


#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// An optional sign, then ASCII digits only, within the signed 32-bit range.
bool is_int32_text(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 2147483648ull) return false;
  }
  return value <= (negative ? 2147483648ull : 2147483647ull);
}

// The path of a normalised absolute URL, without query or fragment.
std::string_view url_path(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {};
  auto path = url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

}  // namespace

ProviderError xai_error_from_body(const Json& error, std::uint16_t status) {
  const Json* source = find_member(error, "message");
  if (!source) source = find_member(error, "error");
  if (!source) source = find_member(error, "code");
  std::string message = (source && source->is_string() && !source->get_ref<const std::string&>().empty())
                            ? source->get<std::string>()
                            : fmt::format("XAI API error (HTTP {})", status);
  if (status == 400) {
    auto lower = util::to_lower_unicode(message);
    if (contains(lower, "api key") || contains(lower, "authentication"))
      return provider_authentication_error(std::move(message));
    if (contains(lower, "reasoning_effort") || contains(lower, "frequency_penalty") ||
        contains(lower, "presence_penalty") || contains(lower, "not supported"))
      return provider_invalid_request_error("Model parameter restriction: " + message);
    return provider_invalid_request_error(std::move(message));
  }
  if (status == 401 || status == 403) return provider_authentication_error(std::move(message));
  if (status == 404) return provider_invalid_request_error("Resource not found: " + message);
  if (status == 422) return provider_invalid_request_error("Missing required fields: " + message);
  if (status == 429) return provider_rate_limited_error(std::move(message));
  if (status >= 500 && status <= 599) return provider_server_error(std::move(message));
  return ProviderError{std::move(message), std::nullopt, ProviderErrorKind::Unknown};
}

std::optional<std::string> usable_citation_title(const std::optional<std::string>& title) {
  if (!title || title->empty() || is_int32_text(*title)) return std::nullopt;
  return title;
}

std::string citation_title_from_url(std::string_view url) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return std::string(url);
  auto host_or_url = [&]() -> std::string {
    auto host = net::url_host(*parsed);
    return (host && !host->empty()) ? *host : std::string(url);
  };
  auto path = url_path(*parsed);
  std::string_view segment;
  while (!path.empty()) {
    auto slash = path.rfind('/');
    auto piece = path.substr(slash + 1);
    if (!piece.empty()) {
      segment = piece;
      break;
    }
    path = path.substr(0, slash);
  }
  if (segment.empty()) return host_or_url();
  auto stem = segment.substr(0, segment.find('.'));
  if (stem.empty()) return host_or_url();
  std::string words(stem);
  for (auto& c : words)
    if (c == '-' || c == '_') c = ' ';
  if (words.size() < 4) return host_or_url();
  std::string title;
  for (auto word : util::split_unicode_whitespace(words)) {
    if (!title.empty()) title += ' ';
    auto first_len = util::utf8_byte_offset(word, 1);
    auto upper = util::to_upper_unicode(word.substr(0, first_len));
    title += util::utf8_char_slice(upper, 0, 1);
    title += word.substr(first_len);
  }
  return title;
}

}  // namespace zarvo::providers::openai_responses
