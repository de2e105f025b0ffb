#pragma once
// One image fetched from the web for the page, refused when it is not an
// image, too large, or served from this machine or its private network.
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "commands/files/app_paths.h"
#include "json/record.h"

namespace zarvo::commands::files {

struct RemoteImage {
  std::string data;
  std::string mime_type;
  std::string filename;
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t REMOTE_IMAGE_LIMIT = 10485760;
inline constexpr std::string_view LOCALHOST_REFUSED = "Cannot fetch from localhost";

struct RemoteFetchPolicy {
  // Admits 127.0.0.1 itself (tests' loopback fakes); off by default.
  bool allow_loopback_for_tests = false;
  std::string base_url_for_errors{};
};

// Whether a peer address may serve a remote image: public addresses only
// (no loopback, private, link-local, unspecified or multicast ranges).
bool is_public_address(const struct sockaddr* address, bool allow_test_loopback);

// The image type from its first bytes, "" when unknown.
std::string_view image_signature_type(std::string_view bytes);

TextResult<RemoteImage> fetch_remote_image(std::string_view url, const RemoteFetchPolicy& policy = {});

}  // namespace zarvo::commands::files

template <>
struct zarvo::json::Record<zarvo::commands::files::RemoteImage> {
  using R = zarvo::commands::files::RemoteImage;
  static constexpr auto layout = record<R>("RemoteImage", field("data", &R::data), field("mimeType", &R::mime_type),
                                           field("filename", &R::filename), field("size", &R::size));
};
