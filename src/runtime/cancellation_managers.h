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

struct ReaperBackoff {
  std::uint32_t failures = 0;
  std::chrono::steady_clock::time_point next_attempt{};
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

}  // namespace zarvo::runtime
