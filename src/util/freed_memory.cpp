/*
 * Fixes two malloc thresholds, which also ends glibc's own dynamic adjustment of them, and trims
 * on request.
 */
#include "util/freed_memory.h"

#include <malloc.h>

namespace zarvo::util {

void bound_freed_memory_kept() {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(MAX_FREE_KEPT_PER_ARENA));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MIN_BLOCK_MAPPED_APART));
}

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace zarvo::util
