/*
 * Counts nested holds per thread and collects the condition variables owed a wake, notifying each
 * once when the outermost hold ends.
 */
#include "framework/held_wakes.h"

#include <algorithm>
#include <vector>

namespace zarvo::framework {

namespace {

struct Held {
  int depth = 0;
  std::vector<std::shared_ptr<std::condition_variable>> owed;
};

thread_local Held held;

}  // namespace

HeldWakes::HeldWakes() { begin_held_wakes(); }
HeldWakes::~HeldWakes() { end_held_wakes(); }

void begin_held_wakes() { ++held.depth; }

void end_held_wakes() {
  // At depth 2 the first end only lowers the count; the second releases. An unmatched end does
  // nothing.
  if (held.depth > 0 && --held.depth == 0) release_held_wakes();
}

void wake_one(const std::shared_ptr<std::condition_variable>& cv) {
  if (held.depth == 0) {
    cv->notify_one();
    return;
  }
  if (std::find(held.owed.begin(), held.owed.end(), cv) == held.owed.end()) held.owed.push_back(cv);
}

void release_held_wakes() {
  for (const auto& cv : held.owed) cv->notify_one();
  held.owed.clear();  // the capacity stays for the next burst
}

}  // namespace zarvo::framework
