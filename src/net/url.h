#pragma once
// Absolute URLs: parsing into the normalised text form, and the host part.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::net {

// The normalised text of an absolute URL (scheme, host, optional port, path,
// query), or the parser's error text.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text);

// An absolute URL split for checks, read as the URL Standard reads it (so a
// check agrees with browsers and with what the user typed): the scheme
// (lower-cased) and the host in its serialised form (percent-decoded and
// lower-cased, IPv4 in dotted decimal, IPv6 in brackets), none when the URL
// has no host. Domains are not mapped to their international ASCII form. The
// failure is a short description of the fault ("relative URL without a
// base", "invalid port number", "empty host", ...).
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
};
std::expected<UrlParts, std::string> parse_url_parts(std::string_view text);

// The lower-cased host of an absolute URL, without IPv6 brackets.
std::optional<std::string> url_host(std::string_view url);

// "scheme://host:port" with the scheme's default port filled in, lower-cased:
// two URLs are of one origin when these are equal. None when it does not parse.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace zarvo::net
