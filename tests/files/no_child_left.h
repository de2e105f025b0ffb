#pragma once
// For work done in a child process of ours: once the call has returned, no
// child is left running or unreaped.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>

namespace zarvo::commands::files {

inline void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace zarvo::commands::files
