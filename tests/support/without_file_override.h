#pragma once
// Tests run as root on CI, and root passes every permission check: a folder
// code made unreadable is unreadable to it only where the capabilities that
// let it pass are dropped.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvo::testing {

// For its life, the calling thread holds none of the capabilities that
// override file permissions in its effective set, and meets a folder shut to
// its owner as an ordinary user does; they are back afterwards. Capabilities
// are per thread: other threads, and programs started later (root gets its
// set back at exec), keep theirs. Work a test hands to another thread is not
// covered.
class ThreadWithoutFileOverride {
 public:
  ThreadWithoutFileOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      ADD_FAILURE() << "capget: " << std::strerror(errno);
      return;
    }
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      dropped[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header_, dropped) != 0) {
      ADD_FAILURE() << "capset: " << std::strerror(errno);
      return;
    }
    restore_ = true;
  }
  ~ThreadWithoutFileOverride() {
    if (restore_ && ::syscall(SYS_capset, &header_, saved_) != 0) {
      ADD_FAILURE() << "capset (restoring): " << std::strerror(errno);
    }
  }
  ThreadWithoutFileOverride(const ThreadWithoutFileOverride&) = delete;
  ThreadWithoutFileOverride& operator=(const ThreadWithoutFileOverride&) = delete;

 private:
  // Pid 0: the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool restore_ = false;
};

}  // namespace zarvo::testing
