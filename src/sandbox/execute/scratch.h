#pragma once
// Where a run's code works: a folder of its own outside the application data
// folder. Under the launcher's confinement there is no mount namespace, and
// the kernel tells the code its folder's real path (its working folder, the
// real path of its module, a descriptor it holds): that path must name nothing
// of the data folder or of the user's home. When the run is over, what it
// left is carried into its run directory in the data folder, which keeps it
// as long as run directories are kept, and the folder is removed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/execute/layout.h"
#include "util/file_access.h"

namespace zarvo::sandbox {

inline constexpr std::string_view SCRATCH_PREFIX = "zarvo-run-";

class ScratchRun {
 public:
  // A new folder, owner-only and named at random, in the first of `parents`
  // that takes one, with the run's six folders in it. `kept` is the run
  // directory in the data folder that it is carried into.
  static std::expected<ScratchRun, std::string> create(const std::vector<std::filesystem::path>& parents,
                                                       SandboxExecutionLayout kept);
  ScratchRun(ScratchRun&& other) noexcept;
  ScratchRun& operator=(ScratchRun&&) = delete;
  // Settles a run not settled yet: every way out of a run keeps its files.
  ~ScratchRun();

  const SandboxExecutionLayout& layout() const { return layout_; }

  // Carries what the run left into the kept run directory (see
  // `carry_run_folder`), then removes the folder. Once: a later call does
  // nothing. The folder is removed even when the carrying failed.
  std::expected<void, std::string> settle();

  // Removes all the folder holds, whatever the code wrote where: a run past
  // its bounds keeps nothing of it, and settling then carries nothing.
  void discard();

 private:
  ScratchRun() = default;
  SandboxExecutionLayout layout_;
  SandboxExecutionLayout kept_;
  util::Fd lock_;  // held while the run lives: a sweep leaves a locked folder alone
  bool settled_ = true;
};

// Every entry of the folder `from` (a ".active" marker aside: the run
// directory's own is the one that counts) into the folder `into`: moved
// where both lie on one file system and `may_move`, else copied: folders,
// regular files (their holes kept, and a file of several names under the
// first only, so a copy takes no more room than the run did), and links as
// links, never followed; pipes, devices, what cannot be read and what lies
// deeper than a walk goes are left out. A run
// folder in `into` that is still empty is replaced; any other entry there is
// kept and the one of the same name left out.
std::expected<void, std::string> carry_run_folder(const std::filesystem::path& from, const std::filesystem::path& into,
                                                  bool may_move = true);

// Removes the folders of runs that ended without settling (the program was
// killed during a run): named with the prefix, ours, not a link, not held
// by a run, and unchanged for `min_age`. Returns how many went.
std::uint64_t sweep_stale_scratch_runs(const std::vector<std::filesystem::path>& parents,
                                       std::chrono::seconds min_age = std::chrono::minutes(1),
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zarvo::sandbox
