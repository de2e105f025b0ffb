/*
 * Resolves a runtime command by asking one source after another and stopping at the first that
 * answers. Calls that bring the application try the sidecar for "node", then join the common path:
 * cache, absolute path, known locations, PATH. The known locations are built from HOME, scored and
 * sorted before the disk is probed. A success goes into one map shared by the process, while a
 * failure is not kept, so a runtime installed later is found by the next call.
 */
#include "mcp/runtime_resolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "mcp/bundled_node.h"

namespace zarvo::mcp {

namespace {

// Guards the map below and is held just for a lookup or an insert, not while the disk is probed.
// Two threads may therefore resolve the same command at once; the later insert stays.
std::mutex RUNTIME_CACHE_LOCK;
// The transparent comparator std::less<> lets find take a string_view without building a string
// first.
std::map<std::string, std::string, std::less<>>& runtime_cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

McpClientError configuration(std::string message) {
  return McpClientError{McpClientErrorKind::Configuration, std::move(message), "command"};
}

// Version folders of a manager, newest first ("v20.11.1" after "v9.0.0").
std::vector<std::filesystem::path> version_dirs(const std::filesystem::path& root) {
  // A root that is missing or unreadable sets ec and gives an empty list, so a manager that is not
  // installed costs nothing and throws nothing.
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  // Collects the runs of digits in a folder name: "v20.11.1" gives {20, 11, 1}. A value of -1
  // means that no run is open, which keeps a real 0 apart from no number.
  auto numbers = [](const std::filesystem::path& p) {
    std::vector<long> parts;
    std::string name = p.filename().string();
    long value = -1;
    for (char c : name) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        parts.push_back(value);
        value = -1;
      }
    }
    // A name that ends in a digit leaves its last run open, so it is added here.
    if (value >= 0) parts.push_back(value);
    return parts;
  };
  // Vectors compare element by element, so {20, 11, 1} goes before {9, 0, 0}, where comparing the
  // names as text would put "v9.0.0" first.
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return numbers(a) > numbers(b); });
  return out;
}

}  // namespace

std::string McpClientError::display() const {
  // Indexed by the numeric value of kind: the order here has to match McpClientErrorKind, and a
  // new kind needs its prefix at the same position.
  static constexpr std::string_view prefixes[] = {
      "Transport error: ", "Configuration error: ", "Connection error: ", "Timeout error: ",
      "Authentication error: ", "Protocol error: ", "Tool error: ", "Server error: ",
      "Validation error: ", "Internal error: ", "Rate limit error: ", "Resource error: "};
  return std::string(prefixes[static_cast<int>(kind)]) + message;
}

bool is_executable(std::string_view path) {
  std::string p(path);
  struct stat st {};
  // stat follows links, so a link to a program passes. Folders must be ruled out here, since X_OK
  // on a folder only means that it may be entered.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> candidate_paths(std::string_view command) {
  std::vector<std::string> out;
  std::string c(command);
  const char* home_env = std::getenv("HOME");
  // Without HOME, or with a slash in the command, the version managers are left out. A command
  // with a slash gets no candidates at all.
  if (home_env && *home_env && c.find('/') == std::string::npos) {
    std::filesystem::path home(home_env);
    if (c == "node" || c == "npm" || c == "npx") {
      for (const auto& v : version_dirs(home / ".nvm/versions/node")) out.push_back((v / "bin" / c).string());
      out.push_back((home / ".volta/bin" / c).string());
      for (const auto& root : {home / ".local/share/fnm/node-versions", home / ".fnm/node-versions"}) {
        for (const auto& v : version_dirs(root)) out.push_back((v / "installation/bin" / c).string());
      }
    } else if (c == "bun" || c == "bunx") {
      out.push_back((home / ".bun/bin" / c).string());
    } else if (c == "python" || c == "python3") {
      out.push_back((home / ".pyenv/shims" / c).string());
    }
  }
  if (c.find('/') == std::string::npos) out.push_back("/usr/local/bin/" + c);
  return out;
}

// The scores add up. For "npx" a path under ~/.nvm gets 15, one under ~/.fnm 13, and ~/.volta/bin
// and /usr/local/bin get 0; for "node" each of them gains 20 more for the "/bin/node" ending.
std::uint32_t candidate_priority(std::string_view path) {
  std::string lower(path);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  std::uint32_t score = 0;
  if (has("/opt/homebrew/opt/") || has("/usr/local/opt/")) score += 30;
  if (lower.ends_with("/bin/node") || lower.ends_with("\\node.exe")) score += 20;
  if (has("/.nvm/")) score += 15;
  if (has("/.volta/tools/image/")) score += 14;
  if (has("/.fnm/node-versions/")) score += 13;
  if (has("/.bun/") || has("/opt/homebrew/opt/bun/")) score += 10;
  return score;
}

std::vector<std::string> sorted_candidate_paths(std::string_view command) {
  auto candidates = candidate_paths(command);
  // Stability matters: the versions of one manager score the same, and they must stay in the
  // newest-first order that version_dirs gave them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return candidate_priority(a) > candidate_priority(b); });
  return candidates;
}

std::expected<std::string, McpClientError> search_known_locations(std::string_view command) {
  for (const auto& candidate : sorted_candidate_paths(command)) {
    if (is_executable(candidate)) return candidate;
  }
  return std::unexpected(configuration(fmt::format("Runtime '{}' not found in any known locations", command)));
}

std::expected<std::string, McpClientError> find_in_path(std::string_view command) {
  auto not_found = [&] { return configuration(fmt::format("Command '{}' not found in PATH", command)); };
  if (command.empty() || command.find('/') != std::string_view::npos) return std::unexpected(not_found());
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    // With no colon left, substr takes the whole rest, so the last entry is handled like the
    // others.
    auto entry = rest.substr(0, colon);
    // Empty and relative entries would search the working folder: skipped.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry) + (entry.back() == '/' ? "" : "/") + std::string(command);
      if (is_executable(candidate)) return candidate;
    }
    // This has to come before remove_prefix: npos + 1 wraps to 0, and the loop would look at the
    // last entry for ever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(not_found());
}

void cache_resolved_runtime(std::string_view command, std::string_view path) {
  std::lock_guard lock(RUNTIME_CACHE_LOCK);
  // Replaces an earlier answer, so a sidecar found later takes over from a path that a search had
  // stored.
  runtime_cache().insert_or_assign(std::string(command), std::string(path));
}

std::expected<std::string, McpClientError> resolve_runtime_path(std::string_view command) {
  {
    // The block ends the lock before the search, because cache_resolved_runtime takes the same
    // non-recursive mutex. A hit is returned without probing the file again.
    std::lock_guard lock(RUNTIME_CACHE_LOCK);
    auto it = runtime_cache().find(command);
    if (it != runtime_cache().end()) return it->second;
  }
  // An absolute path that is not executable falls through to both searches, which turn down a
  // command with a slash, and so ends in the error below.
  if (command.starts_with('/') && is_executable(command)) {
    cache_resolved_runtime(command, command);
    return std::string(command);
  }
  if (auto found = search_known_locations(command)) {
    cache_resolved_runtime(command, *found);
    return found;
  }
  if (auto found = find_in_path(command)) {
    cache_resolved_runtime(command, *found);
    return found;
  }
  return std::unexpected(configuration(fmt::format("Runtime '{}' not found in any known locations or in PATH", command)));
}

std::expected<std::string, McpClientError> resolve_runtime_with_app_context(std::string_view command,
                                                                           const framework::AppHandle* app) {
  // Asked before the cache, so an earlier answer for "node" does not hide the sidecar. The sidecar
  // is then cached, and later calls without the application get it too.
  if (app && (command == "node" || command == "node.exe")) {
    if (auto sidecar = bundled_node_path_string(app)) {
      cache_resolved_runtime(command, *sidecar);
      return *sidecar;
    }
  }
  return resolve_runtime_path(command);
}

}  // namespace zarvo::mcp
