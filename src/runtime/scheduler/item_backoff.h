#pragma once
// Per-item back-off of the maintenance batches: an item that failed is left
// alone for 5 seconds, doubling to 2 minutes, while the others go on. The
// stuck-cancelling reaper's rule, on a map of its own.
#include <string>

#include "runtime/cancellation_managers.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

class ItemBackoff {
 public:
  bool should_skip(const std::string& key) const {
    return reaper_backoff_blocks(entries_, key, util::now_unix_millis());
  }
  void failed(const std::string& key, std::string error = {}) {
    record_reaper_backoff(entries_, key, util::now_unix_millis(), std::move(error));
  }
  void succeeded(const std::string& key) { clear_reaper_backoff(entries_, key); }

 private:
  ReaperBackoffManager entries_;
};

}  // namespace zarvo::runtime::scheduler
