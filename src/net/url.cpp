/*
 * Turns URL text into normalised or comparable pieces, by two separate routes. parse_absolute_url
 * and url_origin hand the text to libcurl's URL API, while parse_url_parts and url_host cut it up
 * by hand. parse_url_parts does the most: it cleans the text, splits off the scheme, user info and
 * port, and lets special_host bring the host to one spelling, with numeric hosts going on to
 * ipv4_dotted. The functions share no state, and bad input comes back as an error text or as
 * nullopt.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace zarvo::net {

// Normalises by letting libcurl parse the text and then write the whole URL out again. The
// handle's deleter frees it on each early return.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected("out of memory");
  std::string owned(text);
  // libcurl reads a C string, so it would stop at a NUL and silently drop the rest; such text is
  // refused first.
  if (owned.find('\0') != std::string::npos) return std::unexpected("invalid URL: contains a NUL byte");
  // The flag admits schemes libcurl cannot transfer itself; without it they would be reported as
  // invalid.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* out = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  // The string belongs to libcurl's allocator: copy it, then release it with curl_free.
  std::string normalised(out);
  curl_free(out);
  return normalised;
}

namespace {

// The schemes whose URLs always have a host, read the same way by every
// parser that follows the URL Standard.
bool is_special_scheme(std::string_view scheme) {
  // The comparison is exact, so the caller lowercases the scheme first. "file" counts as special
  // here, but parse_url_parts still treats its slashes and its empty host apart.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, which is how "1..2" fails as an address.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read and so counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is 8 here, and "08" is refused because 8 is no octal digit. A lone "0" stays decimal.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 32 bits is refused below; stop growing before overflow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Splits at the dots into views of `host`, which must outlive them. The result holds at least one
// label, even for an empty host, so callers may use back() unchecked. "a.b." gives "a" and "b";
// just one trailing empty label is dropped.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A trailing dot names the same host.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  const auto labels = host_labels(host);
  const auto last = labels.back();
  // The digits test is needed beside ipv4_number: "08" is no valid octal number, yet a host ending
  // in it must be refused as a bad address rather than pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four numbers and writes them as four decimal bytes. The last number fills all the
// bytes the earlier ones leave over.
std::expected<std::string, std::string> ipv4_dotted(std::string_view host) {
  const auto labels = host_labels(host);
  // This limit also keeps the shift by 8 * (5 - count) below from going negative.
  if (labels.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto label : labels) {
    auto number = ipv4_number(label);
    if (!number) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // With four numbers the last must be below 2^8, with two below 2^24, with one below 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // For "127.1", 127 is shifted by 24 bits and added to 1, giving 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands; special_host then refuses the
    // host because of it.
    const bool escape = text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (escape) {
      // Both characters are known to be hex digits, so stoi cannot throw.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The host of a special URL in its serialised form, or the fault.
std::expected<std::string, std::string> special_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::unexpected("invalid IPv6 address");
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr address{};
    // Going through the binary form and back gives each address one spelling: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::unexpected("invalid IPv6 address");
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  // Decoding comes before the character check, so an escaped delimiter such as "%2F" is refused
  // like a plain one. It happens once: "%2541" becomes "%41", whose "%" is then refused.
  std::string host = percent_decoded(raw);
  if (host.empty()) return std::unexpected("empty host");
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Code points no domain may hold (C0 controls, space, delimiters, "%", DEL).
    if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::unexpected("invalid domain character");
    c = static_cast<char>(std::tolower(u));
  }
  // Tested on the decoded, lowercased host, so an address written with escapes is recognised too.
  if (ends_in_number(host)) return ipv4_dotted(host);
  return host;
}

}  // namespace

// Yields the scheme and host; user info is skipped, and the port is checked but not returned. An
// error means the text is no valid absolute URL, while success with the host left at its default
// means the URL has none.
std::expected<UrlParts, std::string> parse_url_parts(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("URLs more than 4 GB are not supported");
  // Leading and trailing control characters and spaces are no part of a URL,
  // and tabs and line breaks inside it are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string owned;
  owned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') owned.push_back(c);
  // The views below point into `owned`; what goes into `parts` is copied.
  std::string_view text(owned);
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  // The scan stops at the first character no scheme may hold, and that must be the colon:
  // "example.com/x" stops at "/" and counts as relative.
  if (colon == 0 || colon >= text.size() || text[colon] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::unexpected("relative URL without a base");
  UrlParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(parts.scheme);
  const bool file = parts.scheme == "file";
  // A file URL takes backslashes for slashes too.
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  // "https:example.com" and "https:\\/example.com" therefore both reach the host "example.com".
  // When only slashes follow, min turns npos into the full length, and the empty host is refused
  // later.
  if (special && !file) {
    // Any run of slashes and backslashes leads to the authority.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of("/\\")));
  } else if (rest.starts_with("//") || (file && rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) {
    rest.remove_prefix(2);
  } else {
    return parts;  // no authority: no host (mailto:, data:, file:/path)
  }
  // A backslash ends the authority for special schemes only; elsewhere it stays in and the host
  // check refuses it.
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  // The host and port follow the last "@"; what comes before is user info.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("empty host");
  }
  std::string_view host = authority;
  std::string_view port;
  // The port colon is sought from the "]" on, so the colons inside an IPv6 address are passed
  // over: "[::1]:8080" splits into "[::1]" and "8080". Anything between "]" and the colon stays in
  // the host, and special_host refuses it.
  const auto close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  if (authority.starts_with('[') && close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
  const auto port_colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected("invalid port number");
  if (!port.empty()) {
    // Leading zeros do not count towards the length, so "00080" is 80. The limit of five digits is
    // tested first and keeps stoul within range.
    const auto digits = port.substr(std::min(port.size(), port.find_first_not_of('0')));
    if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535))
      return std::unexpected("invalid port number");
  }
  if (file) {
    if (host.empty()) return parts;
    auto parsed = special_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    // "localhost" is the empty host of a file URL.
    if (*parsed != "localhost") parts.host = std::move(*parsed);
    return parts;
  }
  if (special) {
    auto parsed = special_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    parts.host = std::move(*parsed);
    return parts;
  }
  // Other schemes keep their host as written (an opaque host).
  if (host.empty()) return parts;
  // A bracketed host is an IPv6 address under any scheme, so it gets the same check and spelling.
  if (host.starts_with('[')) {
    auto parsed = special_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    parts.host = std::move(*parsed);
    return parts;
  }
  // "%" is not in this set, unlike in special_host: escapes stay undecoded here, so they may
  // remain.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::unexpected("invalid domain character");
  parts.host = std::string(host);
  return parts;
}

// Cuts the lowercased host out of the text without decoding or validating it. An IPv6 host comes
// back without its brackets, where parse_url_parts keeps them.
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
  // Fetches one component; nullopt covers both a failed lookup and an absent part.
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
  // A scheme without a known default port and no port in the URL leaves the text ending in ":".
  return *scheme + "://" + *host + ":" + port.value_or("");
}

}  // namespace zarvo::net
