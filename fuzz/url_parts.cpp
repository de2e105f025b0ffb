// The URL readers on arbitrary text. A host read from a special URL is in its
// serialised form, so that the checks made on it (an allowed origin, a
// loopback address) see what a browser would: read again in a URL of its
// own, it is the same host; it holds no space, control character, "%" or
// upper-case letter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"

namespace {

bool special_with_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarvo::net::url_host(text);
  (void)zarvo::net::url_origin(text);
  if (auto normalised = zarvo::net::parse_absolute_url(text); normalised && normalised->empty()) std::abort();
  auto parts = zarvo::net::parse_url_parts(text);
  if (!parts || !special_with_host(parts->scheme)) return 0;
  if (!parts->host || parts->host->empty()) std::abort();
  const std::string& host = *parts->host;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '%' || (c >= 'A' && c <= 'Z')) std::abort();
  }
  auto again = zarvo::net::parse_url_parts(parts->scheme + "://" + host + "/");
  if (!again || again->host != parts->host) std::abort();
  return 0;
}
