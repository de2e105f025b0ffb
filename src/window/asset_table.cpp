/*
 * Turns a request path into a file of the embedded table and its content type. The path is first
 * reduced to a plain relative name, which must then equal a table entry; nothing is read from
 * disk. Serving decompresses the entry anew for each call, so the table stays untouched and the
 * caller owns the body. Failures come back as text.
 */
#include "window/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace zarvo::window {

namespace {

// Strips the query and fragment and the leading slashes; none when a segment
// is "." or "..", or empty inside the path.
std::optional<std::string_view> normalise(std::string_view path) {
  // The cut comes before the segment checks, so dots and slashes in a query do not matter:
  // "/a.js?p=../x" becomes "a.js". Percent escapes are not decoded.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::string_view("index.html");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // a trailing slash names a folder
  }
  return path;
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view request_path) const {
  auto path = normalise(request_path);
  if (!path) return nullptr;
  for (const auto& asset : assets_) {
    // The comparison is exact and case-sensitive, and the first match wins. The returned pointer
    // refers into the table's own storage, so it is valid as long as that storage is.
    if (asset.path == *path) return &asset;
  }
  return nullptr;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
  const EmbeddedAsset* asset = find(request_path);
  if (!asset) return std::unexpected(fmt::format("no asset at {}", request_path));
  auto body = decompress_asset(*asset);
  if (!body) return std::unexpected(body.error());
  // The type is taken from the entry's path, not the request: "/" has no extension, but its entry
  // "index.html" gives text/html.
  return ServedAsset{content_type_for(asset->path), std::move(*body)};
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  }};
  auto slash = path.rfind('/');
  // Only the last segment is searched for a dot; otherwise "v1.2/readme" would get the extension
  // "2/readme".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // Lowered in a copy because the table's keys are lower case: "LOGO.PNG" matches "png". A name
    // ending in a dot gives an empty extension, which matches no key.
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : types) {
      if (known == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out. Data that
  // needs more room than the recorded size makes the decoder fail; data that gives fewer bytes is
  // caught by the comparison below.
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected(fmt::format("the embedded asset {} is damaged", asset.path));
  }
  return out;
}

}  // namespace zarvo::window
