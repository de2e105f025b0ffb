#pragma once
// How much freed memory the allocator keeps. Each thread that allocates much
// gets an arena of its own, and by default the allocator raises the size an
// arena may keep free at its end to twice the largest block it has handed
// back to the system (up to 64 MB): after one large render (a 1.7 MB answer
// passes a 24 MB page through) every worker that ran one kept some 60 MB for
// good, fifteen workers some 900 MB. With the bound fixed, an arena gives back
// what lies free at its end past the bound as it is freed. Fixing it also
// fixes the size past which a block is the system's own pages, mapped when
// asked for and returned when freed: left at its 128 KB default, every copy
// of a long answer (a megabyte streamed, stored and sent) would be mapped and
// faulted in afresh, which doubled the time after a 1 MB answer's last
// chunk. Such an answer is stored as one row of some 4 MB (the database
// builds that record whole) and sent in a projection of twice its size, so
// blocks up to the bound kept free, 8 MB, come from the arenas; past it they
// are mapped apart still.
#include <chrono>
#include <cstddef>

namespace zarvo::util {

inline constexpr std::size_t MAX_FREE_KEPT_PER_ARENA = 8 * 1024 * 1024;
inline constexpr std::size_t MIN_BLOCK_MAPPED_APART = MAX_FREE_KEPT_PER_ARENA;

// Called once, early in the process.
void bound_freed_memory_kept();

// The bound keeps only what lies free at an arena's end; what a burst of
// large renders on many workers at once freed below it stays resident. This
// hands every arena's free pages back to the system: a walk of all arenas,
// for a point where the process has gone idle, never a call's own path.
void return_freed_memory();

// How long the process stays without a call before it does so: longer than
// the pauses between the page's calls while it works (after half a second
// the memory went back between every two large renders, and each render,
// taking it back page by page, was a quarter to a third slower), so that
// only the user's own pause returns it.
inline constexpr auto IDLE_BEFORE_RETURNING_MEMORY = std::chrono::seconds(5);

}  // namespace zarvo::util
