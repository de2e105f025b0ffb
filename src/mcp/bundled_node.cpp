/*
 * Finds the Node.js executable from the place of the running program. The string variant builds on
 * the path search, which in turn starts from the executable's folder, and an error of an inner
 * step is passed up unchanged.
 */
#include "mcp/bundled_node.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::mcp {

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Failed to get executable path: {}", ec.message()));
  if (!exe.has_parent_path()) return std::unexpected(std::string("Failed to get executable directory"));
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> find_bundled_node(const framework::AppHandle*) {
  auto dir = executable_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  auto production = *dir / "node";
  // The installed copy wins over the development one.
  if (std::filesystem::exists(production, ec)) return production;
  const char* target = std::getenv("TARGET");
  // Without TARGET, a program in /w/a/b/c looks for /w/binaries/node-x86_64-unknown-linux-gnu.
  std::string triple = target ? target : "x86_64-unknown-linux-gnu";
  auto dev = *dir / "../../../binaries" / fmt::format("node-{}", triple);
  // Removes the ".." steps and reports an error when the file does not exist, which leads to the
  // message below.
  auto canonical = std::filesystem::canonical(dev, ec);
  if (!ec && std::filesystem::exists(canonical, ec)) return canonical;
  // This build has no resource folder to resolve against.
  return std::unexpected(fmt::format(
      "Bundled Node.js binary not found. Searched:\n  1. Production: {}\n  2. Dev: {}\n  3. Resource resolver failed",
      production.string(), dev.string()));
}

std::expected<std::string, std::string> bundled_node_path_string(const framework::AppHandle* app) {
  auto path = find_bundled_node(app);
  if (!path) return std::unexpected(path.error());
  auto text = path->string();
  // A Linux path may hold arbitrary bytes, so it is checked before it is handed on as text.
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string("Failed to convert Node.js path to string"));
  return text;
}

}  // namespace zarvo::mcp
