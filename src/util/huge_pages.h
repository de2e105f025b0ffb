#pragma once
// Advice for a fresh buffer of many megabytes that is about to be filled.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace zarvo::util {

// Asks for the whole pages of [p, p + n) to be backed by huge pages. A fresh
// text of tens of megabytes is otherwise faulted in 4 KB at a time, which
// took longer than filling it on several threads. Where huge pages are off,
// the advice changes nothing.
inline void prefer_huge_pages(char* p, std::size_t n) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zarvo::util
