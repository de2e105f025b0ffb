#pragma once
// The published reference server, installed once into a cache folder with
// npm (pinned version) by whichever test needs it first.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/child_process.h"

namespace zarvo::mcp {

inline constexpr const char* kReferencePackage = "@modelcontextprotocol/server-everything@2026.8.31";

inline std::filesystem::path reference_cache_folder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache/zarvo-test-npm/server-everything-2026.8.31";
}

inline std::filesystem::path reference_script() {
  return reference_cache_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Installs the package when it is missing; empty, or why it could not be installed.
inline std::string ensure_reference_server() {
  if (std::filesystem::exists(reference_script())) return "";
  std::filesystem::create_directories(reference_cache_folder());
  util::ChildOptions npm;
  npm.argv = {"npm", "install", "--prefix", reference_cache_folder().string(), "--no-audit", "--no-fund", "--ignore-scripts",
              kReferencePackage};
  npm.timeout = std::chrono::seconds(120);
  auto ran = util::run_child(npm);
  if (!ran) return ran.error();
  if (!ran->success()) return ran->err.empty() ? "npm failed" : ran->err;
  return std::filesystem::exists(reference_script()) ? "" : "npm left no server script";
}

}  // namespace zarvo::mcp
