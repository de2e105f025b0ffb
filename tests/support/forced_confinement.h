#pragma once
// What a sandbox test forces of the confinement a run gets, for the life of
// an object: a failing assertion still puts the real one back for the next
// test.
#include <filesystem>
#include <fstream>
#include <optional>

#include "sandbox/execute/node/sandbox_launch.h"
#include "sandbox/execute/node/sandbox_spawn.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox::testing {

// Forces the confinement a test runs under, for its life: the real
// bubblewrap, the launcher (as where user namespaces are missing), or a stub
// bubblewrap that fails before starting anything (one of its own, failing as
// bubblewrap does without user namespaces, unless `stub` names another), so
// that a "best_effort" run falls back to the launcher.
class ForcedConfinement {
 public:
  enum class Kind { Bubblewrap, Launcher, StubBubblewrap };
  ForcedConfinement(Kind kind, std::filesystem::path stub = {}) {
    BubblewrapProbe probe;
    if (kind == Kind::Bubblewrap) {
      probe.usable = true;
      probe.program = "/usr/bin/bwrap";
    } else if (kind == Kind::StubBubblewrap) {
      if (stub.empty()) {
        stub = stub_dir_.path() / "bwrap";
        std::ofstream(stub) << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
      }
      probe.usable = true;
      probe.program = std::move(stub);
    } else {
      probe.detail = "bubblewrap cannot create its namespaces here: forced by the test";
    }
    set_bubblewrap_probe_for_tests(probe);
  }
  ~ForcedConfinement() { set_bubblewrap_probe_for_tests(std::nullopt); }
  ForcedConfinement(const ForcedConfinement&) = delete;
  ForcedConfinement& operator=(const ForcedConfinement&) = delete;

 private:
  zarvo::testing::TempDir stub_dir_;
};

// The Landlock ABI the launcher uses, capped at `abi` (none at all at 0;
// the kernel's own for nullopt) for the life of the object.
class ForcedLandlockAbi {
 public:
  explicit ForcedLandlockAbi(std::optional<int> abi) { set_landlock_abi_for_tests(abi); }
  ~ForcedLandlockAbi() { set_landlock_abi_for_tests(std::nullopt); }
  ForcedLandlockAbi(const ForcedLandlockAbi&) = delete;
  ForcedLandlockAbi& operator=(const ForcedLandlockAbi&) = delete;
};

}  // namespace zarvo::sandbox::testing
