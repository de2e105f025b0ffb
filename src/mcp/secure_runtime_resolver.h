#pragma once
// Finding developer tools under three restrictions: only allowed names, the
// lookup done by "which", and the answer inside allowed system folders.
// Answers are kept five minutes. A start-up task lists what is available.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::mcp {

struct AvailableRuntime {
  std::string name;
  std::string path;
  std::string version;
};

class SecureRuntimeResolver {
 public:
  SecureRuntimeResolver();

  std::expected<std::string, std::string> resolve_command(std::string_view name);
  std::expected<void, std::string> validate_resolved_path(std::string_view path) const;
  std::vector<AvailableRuntime> list_available_runtimes();
  static std::string probe_runtime_version(const std::string& path);
  static std::optional<std::string> parse_version_output(std::string_view text);

  // For tests: the clock the cache's time to live is measured on.
  void set_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
  };
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<const std::vector<std::string>> allowed_;
  std::shared_ptr<const std::vector<std::string>> directories_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

const std::vector<std::string>& allowed_runtime_commands();
const std::vector<std::string>& allowed_runtime_directories();

// The start-up task: lists the runtimes and prints how many there are.
void start_secure_runtime_resolver();

}  // namespace zarvo::mcp
