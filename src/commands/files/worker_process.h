#pragma once
// Work that a library cannot bound itself (no limit, no cancel) runs in a
// child process of our own program: the child ends at the deadline, at once
// on the caller's cancel or the application's exit, and everything it took
// goes with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/files/app_paths.h"
#include "util/child_process.h"

namespace zarvo::framework {
class CancellationToken;
}

namespace zarvo::commands::files {

inline constexpr std::chrono::milliseconds WORKER_DEADLINE{30'000};

struct WorkerOptions {
  std::chrono::milliseconds deadline = WORKER_DEADLINE;
  // Ends the child at once when fired; null: only the deadline and the
  // application's exit end it.
  const framework::CancellationToken* cancel = nullptr;
  // The program started as the child; empty: this very program. Tests name
  // the built program, since a test binary has no worker modes.
  std::filesystem::path program{};
  // Memory the image worker may add to what it has at its start; 0: its own
  // limit. Tests lower it.
  std::uint64_t memory_bytes = 0;
};

// In the child: limits its private writable memory (heap, anonymous
// mappings, thread stacks) to what it has now plus `bytes` (measured,
// because a sanitizer build has mapped terabytes before `main`), so that an
// allocation past it fails instead of growing the machine's memory.
void limit_worker_memory(std::uint64_t bytes);

// Whether a child's standard error tells of an allocation that failed (the
// C++ runtime, the C library's allocators, a sanitizer's own).
bool says_out_of_memory(std::string_view err);

// What the child reads on its standard input: bytes written to it (none:
// end of input at once), or a descriptor of ours read from where it stands,
// so that the child reads the very file that was checked and not whatever
// its name leads to by then.
using WorkerInput = std::variant<std::string, int>;

// Runs the program with `flag` (the hidden first argument `main` reads) and
// `args`, `input` on its standard input, each output stream cut at
// `max_output` bytes. A cancel already fired starts nothing and ends as
// `cancelled`; the failure is only a child that could not be started.
TextResult<util::ChildResult> run_worker_process(std::string_view flag, std::vector<std::string> args,
                                                 WorkerInput input, std::size_t max_output,
                                                 const WorkerOptions& options);

}  // namespace zarvo::commands::files
