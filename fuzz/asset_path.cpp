// The page's request paths on arbitrary text: a path is either refused or
// names one of the packed files, and never climbs out of the page folder.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window/asset_table.h"

namespace zarvo::window {
// The fuzz target packs no page: a small table stands in.
std::span<const EmbeddedAsset> embedded_assets() {
  static const unsigned char none[1] = {0};
  static const std::array<EmbeddedAsset, 3> table{{{"index.html", none, 0, 0},
                                                   {"assets/app.js", none, 0, 0},
                                                   {"assets/fonts/a b.woff2", none, 0, 0}}};
  return table;
}
}  // namespace zarvo::window

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  zarvo::window::AssetTable table;
  const auto* asset = table.find(path);
  if (asset) {
    bool listed = false;
    for (const auto& a : zarvo::window::embedded_assets()) listed = listed || &a == asset;
    if (!listed) std::abort();
    // A path that names a file has no "." or ".." segment before its query.
    auto plain = path.substr(0, path.find_first_of("?#"));
    if (plain.find("/../") != std::string_view::npos || plain.starts_with("../") || plain.ends_with("/..")) {
      std::abort();
    }
  }
  (void)zarvo::window::content_type_for(path);
  return 0;
}
