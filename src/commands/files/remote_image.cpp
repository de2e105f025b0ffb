/*
 * Downloads an image over HTTP and returns it as base64 with its MIME type and a file name. The
 * URL's scheme and host name are checked first, then a callback given to the HTTP client judges
 * the addresses it connects to. After the headers arrive, status, content type and announced
 * length are checked before the body is read, so a refusal costs little. The body is then read in
 * chunks under the size limit, and its first bytes settle the type if the server gave only a
 * generic one.
 */
#include "commands/files/remote_image.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/url.h"
#include "util/base64.h"

namespace zarvo::commands::files {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

bool public_v4(std::uint32_t a, bool allow_test_loopback) {
  if (allow_test_loopback && a == 0x7F000001u) return true;
  auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000u, 8) || in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0x7F000000u, 8) ||
           in(0xA9FE0000u, 16) || in(0xAC100000u, 12) || in(0xC0000000u, 24) || in(0xC0A80000u, 16) ||
           in(0xC6120000u, 15) || in(0xE0000000u, 4) || in(0xF0000000u, 4));
}

// The 10 is written out here, so it must be changed along with REMOTE_IMAGE_LIMIT.
std::string too_large(std::uint64_t size) { return fmt::format("Image too large: {} bytes (max {} MB)", size, 10); }

std::string_view extension_for(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/svg+xml") return "svg";
  return "png";
}

bool accepted_type(std::string_view type) {
  for (std::string_view prefix : {"image/jpeg", "image/png", "image/gif", "image/webp", "image/svg+xml", "image/bmp",
                                  "image/tiff"})
    if (type.starts_with(prefix)) return true;
  // The generic type passes for now; fetch_remote_image decides it from the bytes once the body is
  // in.
  return type == "application/octet-stream";
}

// "image/png; charset=binary" becomes "image/png". A missing header, or one with characters other
// than tab and printable ASCII, counts as the generic type and so leads to the signature check.
std::string content_type_of(const net::HttpHeaders& headers) {
  auto value = net::find_header(headers, "Content-Type");
  if (!value) return "application/octet-stream";
  for (char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return "application/octet-stream";
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return std::string(type);
}

}  // namespace

bool is_public_address(const struct sockaddr* address, bool allow_test_loopback) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // The range checks shift host-order values, and the socket address holds network order.
    return public_v4(ntohl(v4->sin_addr.s_addr), allow_test_loopback);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::uint8_t* b = v6->sin6_addr.s6_addr;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0)
      return public_v4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15], allow_test_loopback);
    static const std::uint8_t zero[15] = {};
    if (std::memcmp(b, zero, 15) == 0) return false;  // :: and ::1
    if ((b[0] & 0xFE) == 0xFC) return false;           // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (b[0] == 0xFF) return false;                     // multicast
    return true;
  }
  // Other address families are refused.
  return false;
}

// Returns an empty view when nothing matches. In a WebP file bytes 4 to 7 hold the RIFF size, so
// they are skipped. SVG has no signature here, so an SVG sent with the generic type is refused.
std::string_view image_signature_type(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 4 && b.starts_with("\x89PNG")) return "image/png";
  if (b.size() >= 3 && b.starts_with("GIF")) return "image/gif";
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

TextResult<RemoteImage> fetch_remote_image(std::string_view url, const RemoteFetchPolicy& policy) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(std::string("Invalid URL: must start with http:// or https://"));
  // Names are judged here; every address, literal or resolved, redirects
  // included, is judged as the connection opens.
  auto host = net::url_host(url);
  if (!host) return std::unexpected(std::string("Invalid URL: must start with http:// or https://"));
  if (*host == "localhost" || host->ends_with(".localhost")) return std::unexpected(std::string(LOCALHOST_REFUSED));
  console("[fetch_remote_image] Fetching: {}", url);

  // Set by the address callback, so a failed connection can be reported as a refusal instead of a
  // network error. It is captured by reference and must outlive the client and the stream.
  bool refused = false;
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  options.admit_address = [&refused, allow = policy.allow_loopback_for_tests](const sockaddr* address) {
    bool ok = is_public_address(address, allow);
    if (!ok) refused = true;
    return ok;
  };
  net::HttpClient client(options);
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Accept", "image/*,*/*;q=0.8"},
                     {"Accept-Language", "en-US,en;q=0.9"}};
  auto stream = client.open(std::move(request));
  if (!stream) return std::unexpected("Failed to fetch image: " + stream.error().message);
  auto ready = stream->wait_headers();
  if (!ready) {
    if (refused) return std::unexpected(std::string(LOCALHOST_REFUSED));
    return std::unexpected("Failed to fetch image: " + ready.error().message);
  }
  int status = stream->status();
  if (status < 200 || status > 299) {
    std::string_view phrase = net::standard_reason_phrase(status);
    return std::unexpected(fmt::format("HTTP error: {} {}", status, phrase.empty() ? "<unknown status code>" : phrase));
  }
  std::string type = content_type_of(stream->headers());
  if (!accepted_type(type)) return std::unexpected("Not an image: content-type is " + type);
  if (auto length = net::find_header(stream->headers(), "Content-Length")) {
    // An early refusal only: the header may be absent, unparsable or wrong, so the body is counted
    // as well. A size equal to the limit is accepted.
    std::uint64_t announced = 0;
    if (std::sscanf(std::string(*length).c_str(), "%lu", &announced) == 1 && announced > REMOTE_IMAGE_LIMIT)
      return std::unexpected(too_large(announced));
  }
  std::string body;
  for (;;) {
    auto chunk = stream->next();
    if (!chunk) return std::unexpected("Failed to read image data: " + chunk.error().message);
    if (chunk->read == net::HttpStream::Read::End) break;
    body.append(chunk->data);
    // Stops reading once past the limit instead of holding what follows.
    if (body.size() > REMOTE_IMAGE_LIMIT) return std::unexpected(too_large(body.size()));
  }
  std::string mime = type;
  // A specific image type is taken as the server announced it, without a look at the bytes.
  if (type == "application/octet-stream") {
    mime = std::string(image_signature_type(body));
    if (mime.empty()) return std::unexpected(std::string("Could not detect image type"));
  }
  // The name comes from the requested URL, not from a redirect's target. A last part
  // "cat.png?w=200" gives "cat.png"; "photo?id=3" sent as image/jpeg gives "photo.jpg".
  std::string_view tail = url.substr(url.rfind('/') + 1);
  tail = tail.substr(0, tail.find('?'));
  std::string filename = tail.find('.') != std::string_view::npos ? std::string(tail)
                                                                 : fmt::format("{}.{}", tail, extension_for(mime));
  // size counts the raw bytes; the base64 text is about a third longer.
  RemoteImage image{util::base64_encode(body), mime, filename, body.size()};
  console("[fetch_remote_image] Success: {} ({} bytes, {})", image.filename, image.size, image.mime_type);
  return image;
}

}  // namespace zarvo::commands::files
