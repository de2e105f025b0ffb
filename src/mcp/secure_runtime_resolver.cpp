/*
 * Turns a developer tool's name into a full path and lists which tools the machine has, with their
 * versions. resolve_command tries the cache first, then the list of allowed names, then runs
 * "which" and checks its answer before storing it. list_available_runtimes puts every allowed name
 * through that path and asks each tool found for its version by running it. The cache is the state
 * that calls share, and its mutex is held only for lookups and stores, not while a child process
 * runs.
 */
#include "mcp/secure_runtime_resolver.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "util/child_process.h"
#include "util/text.h"

namespace zarvo::mcp {

namespace {

constexpr auto kTimeToLive = std::chrono::seconds(300);
constexpr std::size_t kCapacity = 100;
// Applies to each child process separately. The timeout text in resolve_command spells out "10
// seconds", so change both together.
constexpr auto kProbeLimit = std::chrono::seconds(10);

}  // namespace

const std::vector<std::string>& allowed_runtime_commands() {
  // Never destroyed: the start-up task may still run while the process exits.
  static const auto& names = *new std::vector<std::string>{
      "node", "npm",   "npx",  "bun",   "bunx",   "python", "python3", "python2",  "pip",   "pip3",
      "ruby", "gem",   "java", "javac", "gradle", "mvn",    "cargo",   "rustc",    "go",    "gofmt",
      "dotnet", "php", "composer", "perl", "swift", "clang", "gcc",    "g++",      "make",  "cmake"};
  return names;
}

const std::vector<std::string>& allowed_runtime_directories() {
  static const auto& dirs = *new std::vector<std::string>{"/usr/local/bin",  "/usr/bin",       "/bin",      "/opt/homebrew/bin",
                                                "/usr/local/opt",  "/opt/local/bin", "/snap/bin", "/usr/local/sbin",
                                                "/usr/sbin",       "/sbin"};
  return dirs;
}

// The cache sits behind a shared pointer, so copies of a resolver share one set of entries and one
// mutex, while each copy has its own clock.
SecureRuntimeResolver::SecureRuntimeResolver()
    : cache_(std::make_shared<Cache>()),
      allowed_(std::make_shared<const std::vector<std::string>>(allowed_runtime_commands())),
      directories_(std::make_shared<const std::vector<std::string>>(allowed_runtime_directories())),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

// clock_ is read without a lock, so set it before other threads use the resolver.
void SecureRuntimeResolver::set_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock) {
  clock_ = std::move(clock);
}

std::expected<void, std::string> SecureRuntimeResolver::validate_resolved_path(std::string_view path) const {
  std::error_code ec;
  std::filesystem::path p{std::string(path)};
  // With the error_code overload a failed check does not throw; it reads as "does not exist".
  if (!std::filesystem::exists(p, ec)) return std::unexpected(fmt::format("Resolved path does not exist: {}", path));
  auto parent = p.parent_path().string();
  for (const auto& dir : *directories_) {
    if (!parent.empty() && parent.starts_with(dir)) return {};
  }
  return std::unexpected(fmt::format("Resolved path '{}' is not in allowed directories", path));
}

// The cache can be asked before the allowed list because only names that passed the list are ever
// stored. Failures are not stored, so a tool installed after a failed call is found by the next
// one.
std::expected<std::string, std::string> SecureRuntimeResolver::resolve_command(std::string_view name) {
  auto now = clock_();
  {
    std::lock_guard lock(cache_->mutex);
    auto it = cache_->entries.find(std::string(name));
    // An entry is good while its age is below 300 seconds: at 299 it is returned, at 300 the
    // lookup runs again and overwrites it.
    if (it != cache_->entries.end() && now - it->second.second < kTimeToLive) return it->second.first;
  }
  if (std::find(allowed_->begin(), allowed_->end(), name) == allowed_->end()) {
    return std::unexpected(fmt::format("Command '{}' is not in the allowed commands list", name));
  }
  // Runs without the lock, so a slow "which" does not hold up other callers. Two threads may look
  // up the same name at once; the later store wins.
  auto inner = [&]() -> std::expected<std::string, std::string> {
    util::ChildOptions options;
    options.argv = {"which", std::string(name)};
    options.timeout = kProbeLimit;
    options.max_output = 64 * 1024;
    auto run = util::run_child(options);
    if (!run) return std::unexpected(fmt::format("Failed to execute 'which': {}", run.error()));
    if (run->timed_out) return std::unexpected(std::string("Failed to execute 'which': timed out after 10 seconds"));
    if (run->exit_code != 0) return std::unexpected(fmt::format("Command '{}' not found in PATH", name));
    std::string path(util::trim_unicode(run->out));
    if (path.empty()) return std::unexpected(fmt::format("Empty path returned for command '{}'", name));
    if (auto valid = validate_resolved_path(path); !valid) return std::unexpected(valid.error());
    return path;
  }();
  if (!inner) return std::unexpected(fmt::format("Failed to resolve command '{}': {}", name, inner.error()));
  std::lock_guard lock(cache_->mutex);
  // Refreshing a name already present needs no room, so nothing is evicted for it.
  if (cache_->entries.size() >= kCapacity && !cache_->entries.contains(std::string(name))) {
    auto oldest = std::min_element(cache_->entries.begin(), cache_->entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    cache_->entries.erase(oldest);
  }
  // Stamped with the time taken at the start of the call, so the seconds spent in "which" count
  // towards the entry's age.
  cache_->entries[std::string(name)] = {*inner, now};
  return inner;
}

// Takes the first dotted number in the text: "v20.11.0" gives "20.11.0", "go version go1.21.5"
// gives "1.21.5", and a suffix as in "1.2.3-beta.1" is kept. A lone "17" has no dot and gives
// nothing.
std::optional<std::string> SecureRuntimeResolver::parse_version_output(std::string_view text) {
  static const RE2& with_v = *new RE2(R"(v?(\d+\.\d+(?:\.\d+)?(?:-[a-zA-Z0-9.-]+)?))");
  static const RE2& plain = *new RE2(R"((\d+\.\d+(?:\.\d+)?(?:-[a-zA-Z0-9.-]+)?))");
  std::string version;
  if (RE2::PartialMatch(text, with_v, &version)) return version;
  if (RE2::PartialMatch(text, plain, &version)) return version;
  return std::nullopt;
}

// The first flag that ends in success decides, even when its first line holds no version number;
// that line is then returned as it is. Tools differ in the flag they accept: go, for one, answers
// to "version" but not to "--version".
std::string SecureRuntimeResolver::probe_runtime_version(const std::string& path) {
  for (const char* flag : {"--version", "-v", "version"}) {
    util::ChildOptions options;
    options.argv = {path, flag};
    options.timeout = kProbeLimit;
    options.max_output = 64 * 1024;
    auto run = util::run_child(options);
    if (!run || !run->success()) continue;
    auto nl = run->out.find('\n');
    std::string line = run->out.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed(util::trim_unicode(line));
    if (auto version = parse_version_output(trimmed)) return *version;
    return trimmed;
  }
  return "unknown";
}

// Runs one tool after another, with up to one "which" and three version probes per name, so it can
// take long and belongs off any thread that must stay responsive.
std::vector<AvailableRuntime> SecureRuntimeResolver::list_available_runtimes() {
  std::vector<AvailableRuntime> out;
  for (const auto& name : *allowed_) {
    auto path = resolve_command(name);
    if (!path) continue;
    out.push_back(AvailableRuntime{name, *path, probe_runtime_version(*path)});
  }
  return out;
}

// Blocks until every tool has been probed. The resolver lives only for this call, and the paths it
// cached go with it.
void start_secure_runtime_resolver() {
  SecureRuntimeResolver resolver;
  auto runtimes = resolver.list_available_runtimes();
  std::printf("\u2705 Secure runtime resolver initialized with %zu available runtimes\n", runtimes.size());
  std::fflush(stdout);
}

}  // namespace zarvo::mcp
