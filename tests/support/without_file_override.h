#pragma once
// Tests run as root on CI, and root passes every permission check: a folder
// code made unreadable is unreadable to it only in a child that has dropped
// the capabilities that let it pass.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarvo::testing {

// `body` (returning an exit status) run in a forked child without the
// capabilities that override file permissions; the child's exit status, or
// 128 plus the signal that ended it.
template <class Body>
int run_without_file_override(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zarvo::testing
