#pragma once
// The CPU time the calling thread has used: what a piece of work cost it,
// however many other processes share the machine's cores meanwhile. Only for
// work done on the calling thread.
#include <sys/resource.h>
#include <time.h>

#include <chrono>

namespace zarvo::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The same for the whole process (RUSAGE_SELF: all its threads) or for its
// children that have been waited for (RUSAGE_CHILDREN), user and system time.
inline std::chrono::microseconds process_cpu_time(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

}  // namespace zarvo::testing
