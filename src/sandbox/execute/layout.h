#pragma once
// The private directory of one sandbox execution under the application data
// folder, its ".active" marker, and the removal of old executions and old
// audit records (at the start of an execution; there is no timer).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::sandbox {

inline constexpr std::uint64_t RETENTION_SECONDS = 604800;  // seven days
inline constexpr std::string_view INVALID_EXECUTION_ID = "sandbox execution id is invalid";

struct SandboxExecutionLayout {
  std::filesystem::path root;
  std::filesystem::path input;
  std::filesystem::path work;
  std::filesystem::path output;
  std::filesystem::path tmp;
  std::filesystem::path mounts;
  std::filesystem::path logs;
  std::filesystem::path request_file;
  std::filesystem::path policy_file;
};

// <data>/sandbox/executions and <data>/sandbox/audit.
std::filesystem::path executions_root(const std::filesystem::path& data_dir);
std::filesystem::path audit_dir(const std::filesystem::path& data_dir);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool is_valid_execution_id(std::string_view id);
// The given id unchanged, else "exec_" and 32 lowercase hexadecimal digits.
std::string new_execution_id(const std::optional<std::string>& requested);

// Takes `execution_id` for one new run: creates its run folder, which must not
// exist yet (the exclusive create settles two runs racing for one id), after
// checking that no audit record holds the id. A reused id would start from
// the old run's files: a stale mount copy whose files come back as creates,
// and the old run's outputs listed as the new run's.
std::expected<void, std::string> claim_execution_id(const std::filesystem::path& data_dir,
                                                    std::string_view execution_id);

// The paths of a run directory at `root`; nothing is created.
SandboxExecutionLayout execution_layout_at(const std::filesystem::path& root);

// The six folders in the open run directory `root_fd`, made without following
// a link (existing ones are kept with their content); the failing folder's
// name and errno otherwise.
struct LayoutFolderError {
  std::string folder;
  int error = 0;
};
std::expected<void, LayoutFolderError> create_layout_folders(int root_fd);

// Creates root and its six folders (existing ones are kept with their
// content). The folders are opened level by level from the data folder's
// descriptor without following links, so a link planted at any level cannot
// move the execution elsewhere.
std::expected<SandboxExecutionLayout, std::string> create_execution_layout(const std::filesystem::path& data_dir,
                                                                         std::string_view execution_id);

std::expected<void, std::string> mark_execution_active(const SandboxExecutionLayout& layout);
void clear_execution_active(const SandboxExecutionLayout& layout) noexcept;

// Removes the marker when it goes out of scope, so every way out of a run
// (an early return, an exception, a dropped task) clears it.
class ActiveMarkerGuard {
 public:
  explicit ActiveMarkerGuard(const SandboxExecutionLayout& layout) : layout_(&layout) {}
  ~ActiveMarkerGuard() { clear_execution_active(*layout_); }
  ActiveMarkerGuard(const ActiveMarkerGuard&) = delete;
  ActiveMarkerGuard& operator=(const ActiveMarkerGuard&) = delete;

 private:
  const SandboxExecutionLayout* layout_;
};

// Counts of what was removed. `now` is a parameter so tests can age entries.
std::expected<std::uint64_t, std::string> cleanup_old_executions(
    const std::filesystem::path& root, std::uint64_t max_age_seconds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::expected<std::uint64_t, std::string> cleanup_old_audit_records(
    const std::filesystem::path& audit_folder, std::uint64_t max_age_seconds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zarvo::sandbox
