#include "commands/files/worker_process.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/cancellation.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// Makes an eventfd readable, which the child's wait polls; the token's
// callback only writes. A cancel runs its callbacks outside the token's lock,
// so one may still run after `remove_callback`: the callback shares the
// descriptor, which closes with its last holder and is never a number reused
// by another open.
class CancelWake {
 public:
  explicit CancelWake(const framework::CancellationToken& token)
      : fd_(open_wake()), hook_(fd_ ? &token : nullptr, [shared = fd_] {
          std::uint64_t one = 1;
          // A full counter is already readable: nothing is lost.
          [[maybe_unused]] auto put = ::write(*shared, &one, sizeof one);
        }) {}
  int fd() const { return fd_ ? *fd_ : -1; }

 private:
  static std::shared_ptr<int> open_wake() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<int>(new int(fd), [](int* owned) {
      ::close(*owned);
      delete owned;
    });
  }
  std::shared_ptr<int> fd_;
  framework::ScopedCancelCallback hook_;
};

// The private writable memory mapped now (what RLIMIT_DATA counts), in bytes.
std::uint64_t data_in_use() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  unsigned long long kilobytes = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmData: %llu kB", &kilobytes) == 1) break;
  std::fclose(status);
  return kilobytes * 1024;
}

}  // namespace

void limit_worker_memory(std::uint64_t bytes) {
  // The data limit, not the address space: each thread's allocator arena
  // reserves tens of megabytes of addresses it may never touch, which an
  // address-space limit counts in full and this one only as they are made
  // writable.
  rlimit memory{};
  memory.rlim_cur = memory.rlim_max = data_in_use() + bytes;
  ::setrlimit(RLIMIT_DATA, &memory);
}

bool says_out_of_memory(std::string_view err) {
  std::string lower(err.substr(err.size() > 4096 ? err.size() - 4096 : 0));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("out of memory") != std::string::npos || lower.find("failed to allocate") != std::string::npos ||
         lower.find("bad_alloc") != std::string::npos;
}

TextResult<util::ChildResult> run_worker_process(std::string_view flag, std::vector<std::string> args,
                                                 WorkerInput input, std::size_t max_output,
                                                 const WorkerOptions& options) {
  // A token of our own, which the application's exit cancels as well.
  framework::CancellationToken cancel;
  framework::ScopedCancelCallback forward(options.cancel, [cancel] { cancel.cancel(); });
  if (cancel.is_cancelled()) {
    util::ChildResult not_started;
    not_started.cancelled = true;
    return not_started;
  }
  std::error_code ec;
  fs::path program = options.program.empty() ? fs::read_symlink("/proc/self/exe", ec) : options.program;
  if (ec) return std::unexpected("cannot find the program: " + ec.message());
  CancelWake wake(cancel);
  util::ChildOptions child;
  child.argv = {program.string(), std::string(flag)};
  child.argv.insert(child.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  if (const int* fd = std::get_if<int>(&input))
    child.input_fd = *fd;
  else
    child.input = std::move(std::get<std::string>(input));
  child.timeout = options.deadline;
  child.max_output = max_output;
  child.cancel_fd = wake.fd();
  return util::run_child(child);
}

}  // namespace zarvo::commands::files
