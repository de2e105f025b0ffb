#pragma once
// The Node.js executable that ships beside the program: installed next to
// the executable, or in the development layout under "binaries" three
// folders up ("node-<target triple>").
#include <expected>
#include <filesystem>
#include <string>

#include "framework/app_handle.h"

namespace zarvo::mcp {

std::expected<std::filesystem::path, std::string> find_bundled_node(const framework::AppHandle* app);
std::expected<std::string, std::string> bundled_node_path_string(const framework::AppHandle* app);

// The folder of the running executable.
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace zarvo::mcp
