#pragma once
// Per-item back-off of the maintenance batches: an item that failed is left
// alone for 5 seconds, doubling to 2 minutes, while the others go on.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/cancellation_managers.h"

namespace zarvo::runtime::scheduler {

class ItemBackoff {
 public:
  bool should_skip(const std::string& key) const {
    auto entry = entries_.get(key);
    return entry && std::chrono::steady_clock::now() < entry->next_attempt;
  }
  void failed(const std::string& key) {
    auto entry = entries_.get(key).value_or(ReaperBackoff{});
    entry.failures = std::min<std::uint32_t>(entry.failures + 1, 16);
    auto delay = std::min<std::int64_t>(5000LL << (entry.failures - 1), 120000);
    entry.next_attempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    entries_.set(key, entry);
  }
  void succeeded(const std::string& key) { entries_.clear(key); }

 private:
  ReaperBackoffManager entries_;
};

}  // namespace zarvo::runtime::scheduler
