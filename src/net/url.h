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

// The lower-cased host of an absolute URL, without IPv6 brackets.
std::optional<std::string> url_host(std::string_view url);

// "scheme://host:port" with the scheme's default port filled in, lower-cased:
// two URLs are of one origin when these are equal. None when it does not parse.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace zarvo::net
