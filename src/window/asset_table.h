#pragma once
// The page's files, Brotli-compressed into the executable at build time, and
// what the page host needs to serve them: lookup by path, decompression, the
// content type and the headers of every answer.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::window {

struct EmbeddedAsset {
  std::string_view path;  // relative to the page folder, '/' separated: "index.html"
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// The generated table (see tools/asset_pack.cpp).
std::span<const EmbeddedAsset> embedded_assets();

// The scheme and origin the page is served from. It is not the desktop deep-link
// scheme, so a link given to the desktop never loads inside the page.
inline constexpr std::string_view kAssetScheme = "zarvo-app";
inline constexpr std::string_view kPageOrigin = "zarvo-app://localhost";

// Every answer carries this policy: the page's own files only, no inline or
// evaluated script, no frames, no plug-ins, no form posts elsewhere. Rendered
// model output can then neither load nor run code of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; media-src 'self' blob:; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ServedAsset {
  std::string content_type;
  std::string body;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets = embedded_assets()) : assets_(assets) {}

  // The asset for a request path ("/index.html", "index.html"; "/" and "" mean
  // "index.html"); none for an unknown path or one that climbs out with "..".
  const EmbeddedAsset* find(std::string_view request_path) const;
  // The decompressed file with its content type, or why it cannot be served.
  std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

 private:
  std::span<const EmbeddedAsset> assets_;
};

// The content type for a file name, by its extension; text types carry
// "charset=utf-8"; unknown ones are "application/octet-stream".
std::string content_type_for(std::string_view path);

// Decompresses one asset; fails when the bytes are damaged or the size differs.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace zarvo::window
