#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <vector>

#include "support/temp_dir.h"
#include "window/asset_table.h"

namespace zarvo::window {
namespace {

TEST(AssetTable, HoldsEveryFileOfThePageByteForByte) {
  std::filesystem::path web = ZARVO_WEB_DIR;
  AssetTable table;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto relative = entry.path().lexically_relative(web).generic_string();
    auto served = table.serve("/" + relative);
    ASSERT_TRUE(served) << relative << ": " << served.error();
    EXPECT_EQ(served->body, testing::read_file(entry.path())) << relative;
    EXPECT_EQ(served->content_type, content_type_for(relative));
  }
  EXPECT_EQ(embedded_assets().size(), files);
  // Compressed, not merely copied.
  const EmbeddedAsset* index = table.find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_LT(index->compressed_size, index->size);
}

TEST(AssetTable, ResolvesRequestPaths) {
  AssetTable table;
  struct Case {
    const char* path;
    const char* found;  // nullptr: not served
  } cases[] = {
      {"/index.html", "index.html"},
      {"index.html", "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {"/main.js?v=3#top", "main.js"},
      {"//style.css", "style.css"},
      {"/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"/web/../index.html", nullptr},
      {"/index.html/", nullptr},
      {"/missing.js", nullptr},
      {"/INDEX.HTML", nullptr},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = table.find(c.path);
    if (c.found) {
      ASSERT_NE(asset, nullptr) << c.path;
      EXPECT_EQ(asset->path, c.found) << c.path;
    } else {
      EXPECT_EQ(asset, nullptr) << c.path;
    }
  }
  EXPECT_EQ(table.serve("/missing.js").error(), "no asset at /missing.js");
}

TEST(AssetTable, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.JS", "text/javascript; charset=utf-8"},
      {"a/b.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"mod.wasm", "application/wasm"},
      {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(AssetTable, DamagedBytesAreRefusedNotServed) {
  std::string text(4000, 'z');
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &packed_size, packed.data()));

  const EmbeddedAsset good{"a.txt", packed.data(), packed_size, text.size()};
  EXPECT_EQ(decompress_asset(good).value(), text);

  const EmbeddedAsset truncated{"a.txt", packed.data(), packed_size / 2, text.size()};
  const EmbeddedAsset wrong_size{"a.txt", packed.data(), packed_size, text.size() - 1};
  const EmbeddedAsset larger_size{"a.txt", packed.data(), packed_size, text.size() + 1};
  for (const auto* asset : {&truncated, &wrong_size, &larger_size}) {
    auto result = decompress_asset(*asset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the embedded asset a.txt is damaged");
  }
  const EmbeddedAsset table_rows[] = {truncated};
  EXPECT_FALSE(AssetTable(table_rows).serve("a.txt"));
}

}  // namespace
}  // namespace zarvo::window
