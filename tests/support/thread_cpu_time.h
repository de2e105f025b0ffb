#pragma once
// The CPU time the calling thread has used: what a piece of work cost it,
// however many other processes share the machine's cores meanwhile. Only for
// work done on the calling thread.
#include <time.h>

#include <chrono>

namespace zarvo::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace zarvo::testing
