/*
 * Turns environment variables and folder listings into one ordered list of absolute folders, which
 * serves both to find a launcher and to compose the child's PATH. Candidates come from PATH first,
 * then from fixed folders under the home folder, then from the folders of installed Node.js
 * versions. They all pass through one filter that keeps the first of equal paths, so the earlier
 * source wins. Without a usable home folder the last two sources and the version managers'
 * variables are skipped.
 */
#include "agent_sdk/codex/codex_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/utf8.h"

namespace zarvo::agent_sdk::codex {

namespace fs = std::filesystem;

namespace {

// Relative to the home folder and in order of priority: when two of these hold the same launcher,
// the earlier one is found.
constexpr std::array<const char*, 18> PROFILE_FOLDERS = {
    "bin",           ".local/bin",     ".npm-global/bin",   ".node/bin",          ".yarn/bin",
    ".bun/bin",      ".nvm/current/bin", ".nodebrew/current/bin", ".volta/bin",   ".asdf/bin",
    ".asdf/shims",   ".nodenv/bin",    ".nodenv/shims",     ".local/share/mise/shims", ".mise/shims",
    ".nix-profile/bin", "Library/pnpm", ".local/share/pnpm"};

// A folder with one subfolder per installed version; each suffix is a place inside such a
// subfolder where launchers may be.
struct VersionRoot {
  const char* root;
  std::vector<const char*> suffixes;
};

const std::array<VersionRoot, 7>& version_roots() {
  static const std::array<VersionRoot, 7> roots = {{
      {".nvm/versions/node", {"bin"}},
      {".fnm/node-versions", {"installation/bin", "bin"}},
      {".local/share/fnm/node-versions", {"installation/bin", "bin"}},
      {"Library/Application Support/fnm/node-versions", {"installation/bin", "bin"}},
      {".local/share/mise/installs/node", {"bin"}},
      {".mise/installs/node", {"bin"}},
      {".asdf/installs/nodejs", {"bin"}},
  }};
  return roots;
}

constexpr std::array<std::pair<const char*, const char*>, 6> NODE_MANAGER_VARIABLES = {{
    {"VOLTA_HOME", ".volta"},
    {"ASDF_DIR", ".asdf"},
    {"MISE_DATA_DIR", ".local/share/mise"},
    {"FNM_DIR", ".fnm"},
    {"NVM_DIR", ".nvm"},
    {"PNPM_HOME", ".local/share/pnpm"},
}};

// A missing, empty or relative HOME gives nothing, so no folder is ever built relative to the
// working directory.
std::optional<fs::path> profile_folder() {
  auto home = env_text("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return fs::path(*home);
}

bool is_absolute(const std::string& entry) { return !entry.empty() && entry.front() == '/'; }

// Component by component: repeated separators, a trailing one and "."
// components do not count.
std::vector<std::string_view> components(std::string_view path) {
  // "/usr//bin/./" gives "usr" and "bin", the same as "/usr/bin"; ".." is kept as it stands. The
  // parts are views into `path`, so its text must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

std::vector<fs::path> filter_search_dirs(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> kept;
  // These views point into the strings of `dirs`, which stay put; views into `kept` would dangle
  // when it grows.
  std::vector<std::vector<std::string_view>> seen;
  for (const auto& dir : dirs) {
    const std::string& text = dir.native();
    if (!is_absolute(text)) continue;
    auto parts = components(text);
    if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
    seen.push_back(std::move(parts));
    kept.push_back(dir);
  }
  return kept;
}

void push_versioned_bin_dirs(std::vector<fs::path>& out, const fs::path& root,
                             const std::vector<const char*>& suffixes) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A version manager that is not installed has no such root: nothing is added, and that is no
  // error.
  if (ec) return;
  std::vector<fs::path> produced;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;  // links followed
    // The joined folder is not checked for existence: a lookup in a missing one just finds
    // nothing.
    for (const char* suffix : suffixes) produced.push_back(it->path() / suffix);
  }
  // Descending by bytes, component by component (not by version number).
  std::sort(produced.begin(), produced.end(), [](const fs::path& a, const fs::path& b) {
    // As text, "v9.1.0" sorts above "v18.0.0" because '9' is greater than '1', so v9.1.0 is
    // searched first. Within one version "installation/bin" comes ahead of "bin" for the same
    // reason.
    auto ca = components(a.native());
    auto cb = components(b.native());
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  });
  out.insert(out.end(), produced.rbegin(), produced.rend());
}

// Folders carry execute bits too, hence the test for a regular file. `stat` follows links, so a
// launcher that is a link to a regular file counts.
bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void set_child_env(ChildEnv& env, std::string_view name, std::string value) {
  for (auto& [key, current] : env) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::move(value));
}

bool has_child_env(const ChildEnv& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<fs::path, std::string> resolve_codex_home() {
  if (auto home = env_text("ZARVO_CODEX_HOME")) return fs::path(*home);
  if (auto home = env_text("CODEX_HOME")) return fs::path(*home);
  std::optional<fs::path> data;
  // A relative XDG_DATA_HOME is passed over as if it were unset, and the home folder decides.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && is_absolute(*xdg)) data = fs::path(*xdg);
  else if (auto profile = profile_folder()) data = *profile / ".local/share";
  if (!data) return std::unexpected(std::string("failed to resolve app data directory for Codex home"));
  return *data / "Zarvo" / "codex-home";
}

std::vector<fs::path> codex_search_path() {
  std::vector<fs::path> dirs;
  // Read directly, not through `env_text`, so that one entry with bytes that are not UTF-8 does
  // not discard the whole list.
  if (const char* path = std::getenv("PATH")) {
    std::string_view list(path);
    std::size_t start = 0;
    while (start <= list.size()) {
      auto colon = list.find(':', start);
      if (colon == std::string_view::npos) colon = list.size();
      std::string entry(list.substr(start, colon - start));
      start = colon + 1;
      // Drops empty entries as well, such as the middle one of "/a::/b", so the result does not
      // depend on the working directory.
      if (is_absolute(entry)) dirs.emplace_back(entry);
    }
  }
  if (auto profile = profile_folder()) {
    for (const char* folder : PROFILE_FOLDERS) dirs.push_back(*profile / folder);
    for (const auto& root : version_roots()) push_versioned_bin_dirs(dirs, *profile / root.root, root.suffixes);
  }
  return filter_search_dirs(dirs);
}

std::optional<fs::path> find_codex_executable(std::string_view name) {
  for (const auto& dir : codex_search_path()) {
    auto candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string codex_child_path(const fs::path& executable) {
  std::vector<fs::path> dirs;
  // Put in front before filtering: the filter keeps the first copy, so this folder stays first
  // even when the search path lists it again.
  if (auto parent = executable.parent_path(); !parent.empty()) dirs.push_back(parent);
  auto search = codex_search_path();
  dirs.insert(dirs.end(), search.begin(), search.end());
  std::string joined;
  for (const auto& dir : filter_search_dirs(dirs)) {
    // Entries split from PATH cannot hold a ":", so one here comes from the executable's folder,
    // the home folder or a version's name. The whole list is then given up, not just that entry.
    if (dir.native().find(':') != std::string::npos) return env_text("PATH").value_or("");
    if (!joined.empty()) joined += ':';
    joined += dir.native();
  }
  return joined;
}

void set_node_manager_env(ChildEnv& env) {
  auto profile = profile_folder();
  if (!profile) return;
  for (const auto& [name, folder] : NODE_MANAGER_VARIABLES) {
    if (std::getenv(name)) continue;  // present with any value counts
    const fs::path dir = *profile / folder;
    std::error_code ec;
    // A default folder that does not exist leaves the variable out, so the child is not pointed at
    // a missing installation.
    if (fs::is_directory(dir, ec)) set_child_env(env, name, dir.string());
  }
}

}  // namespace zarvo::agent_sdk::codex
