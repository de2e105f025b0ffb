#pragma once
// Managed state of the runtime scheduler: the cancellation tokens of running
// runs, and the back-off of the stuck-cancelling reaper.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cancellation.h"

namespace zarvo::runtime {

class RuntimeCancellationManager {
 public:
  // The token of `key`, created when there is none.
  framework::CancellationToken get_or_create(const std::string& key);
  std::optional<framework::CancellationToken> get(const std::string& key) const;
  // Cancels the token of `key`; false when there is none.
  bool cancel(const std::string& key);
  void remove(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, framework::CancellationToken> tokens_;
};

// The process's one manager: the attempts of runs and the native tool calls
// register their tokens here, so that a cancel by key reaches either. The
// application manages this same instance.
std::shared_ptr<RuntimeCancellationManager> shared_runtime_cancellation_manager();
RuntimeCancellationManager& runtime_cancellation_manager();

// A run (or batch item) whose latest attempt failed: it is not tried again
// before `next_attempt_at_ms` (Unix epoch milliseconds).
struct ReaperBackoff {
  std::string last_error;
  std::uint64_t backoff_ms = 0;
  std::int64_t next_attempt_at_ms = 0;
  std::uint32_t consecutive_failures = 0;
};

class ReaperBackoffManager {
 public:
  std::optional<ReaperBackoff> get(const std::string& key) const;
  void set(const std::string& key, ReaperBackoff backoff);
  void clear(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ReaperBackoff> entries_;
};

// True while `key` has an entry whose next attempt is later than `now_ms`.
bool reaper_backoff_blocks(const ReaperBackoffManager& manager, const std::string& key, std::int64_t now_ms);
// Counts one more failure: 5 s after the first, doubling to at most 2 min.
ReaperBackoff record_reaper_backoff(ReaperBackoffManager& manager, const std::string& key, std::int64_t now_ms,
                                    std::string error);
void clear_reaper_backoff(ReaperBackoffManager& manager, const std::string& key);

}  // namespace zarvo::runtime
