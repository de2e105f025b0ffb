#pragma once
// The key-value store plugin through which the page keeps its settings files:
// "plugin:store|<command>". A store is one JSON object in a file of the
// application data folder, named by the page with a plain file name; every
// change rewrites the file atomically (a temporary file renamed over it), with
// mode 0600 inside a folder of mode 0700.
//
// Commands, each with the argument "path" (the file name):
//   get {key} -> the value or null      set {key, value} -> null
//   has {key} -> boolean                delete {key} -> whether it was there
//   keys / values / entries / length   clear -> null    load / reload / save -> null
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/application.h"
#include "json/json.h"

namespace zarvo::framework {

// The largest store file read, far above what a page keeps; a larger one is refused.
inline constexpr std::uint64_t STORE_FILE_LIMIT = 64ull << 20;

Plugin build_store_plugin();

// The file of store `name` inside `folder`, or an error when the name is not a
// plain file name.
std::expected<std::filesystem::path, std::string> store_file_path(const std::filesystem::path& folder,
                                                                  std::string_view name);
// The store's object; an empty object when the file does not exist.
std::expected<json::Json, std::string> read_store_file(const std::filesystem::path& file);
// Writes `object` to `file` through a temporary file in the same folder and a
// rename, creating the folder with mode 0700; the file gets mode 0600.
std::expected<void, std::string> write_store_file_atomic(const std::filesystem::path& file, const json::Json& object);

}  // namespace zarvo::framework
