#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zarvo::net {

std::expected<std::string, std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected("out of memory");
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::unexpected("invalid URL: contains a NUL byte");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* out = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  std::string normalised(out);
  curl_free(out);
  return normalised;
}

std::expected<UrlParts, std::string> parse_url_parts(std::string_view text) {
  // Leading and trailing control characters and spaces are no part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon == 0 || colon >= text.size() || text[colon] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::unexpected("relative URL without a base");
  UrlParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A URL without "//" after its scheme has no host (mailto:, data:).
  if (!text.substr(colon + 1).starts_with("//")) return parts;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  std::string owned(text);
  if (!url) return std::unexpected("out of memory");
  if (owned.find('\0') != std::string::npos) return std::unexpected("invalid domain character");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    switch (rc) {
      case CURLUE_BAD_PORT_NUMBER: return std::unexpected("invalid port number");
      case CURLUE_BAD_IPV6: return std::unexpected("invalid IPv6 address");
      case CURLUE_NO_HOST: return std::unexpected("empty host");
      case CURLUE_BAD_HOSTNAME: return std::unexpected("invalid domain character");
      default: return std::unexpected(std::string(curl_url_strerror(rc)));
    }
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string value(host);
    curl_free(host);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!value.empty()) parts.host = std::move(value);
  }
  if (!parts.host) return std::unexpected("empty host");
  return parts;
}

std::optional<std::string> url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host.empty()) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::optional<std::string> url_origin(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  std::string owned(text);
  if (!url || owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(url.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl_free(out);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return *scheme + "://" + *host + ":" + port.value_or("");
}

}  // namespace zarvo::net
