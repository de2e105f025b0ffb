/*
 * Keeps cancellation tokens and failure back-offs in two maps keyed by text, each behind its own
 * mutex. Methods lock for their own call and return copies, so no reference into a map gets out.
 * The back-off functions are built on the manager's get and set: they read the last entry, work
 * out the next delay and store it, with the time supplied by the caller.
 */
#include "runtime/cancellation_managers.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace zarvo::runtime {

framework::CancellationToken RuntimeCancellationManager::get_or_create(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An existing token is left as it is, so callers with the same key get the same token, even one
  // already cancelled.
  return tokens_.try_emplace(key).first->second;
}

std::optional<framework::CancellationToken> RuntimeCancellationManager::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

bool RuntimeCancellationManager::cancel(const std::string& key) {
  // `get` has released the lock before the token is cancelled, so whatever the cancel sets off can
  // use the manager. It acts on a copy and so relies on copies sharing their state.
  std::optional<framework::CancellationToken> token = get(key);
  if (!token) return false;
  token->cancel();
  return true;
}

void RuntimeCancellationManager::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Dropping the entry does not cancel the token; a later get_or_create with this key starts a
  // fresh one.
  tokens_.erase(key);
}

std::size_t RuntimeCancellationManager::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

std::shared_ptr<RuntimeCancellationManager> shared_runtime_cancellation_manager() {
  // Never destroyed: threads that outlive main may still cancel by key.
  static auto* manager = new std::shared_ptr<RuntimeCancellationManager>(std::make_shared<RuntimeCancellationManager>());
  return *manager;
}

RuntimeCancellationManager& runtime_cancellation_manager() {
  static RuntimeCancellationManager& manager = *shared_runtime_cancellation_manager();
  return manager;
}

std::optional<ReaperBackoff> ReaperBackoffManager::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ReaperBackoffManager::set(const std::string& key, ReaperBackoff backoff) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, backoff);
}

void ReaperBackoffManager::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::size_t ReaperBackoffManager::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool reaper_backoff_blocks(const ReaperBackoffManager& manager, const std::string& key, std::int64_t now_ms) {
  auto entry = manager.get(key);
  // The bound is exclusive: an entry for 5000 blocks at 4999 and no longer at 5000.
  return entry && entry->next_attempt_at_ms > now_ms;
}

ReaperBackoff record_reaper_backoff(ReaperBackoffManager& manager, const std::string& key, std::int64_t now_ms,
                                    std::string error) {
  auto previous = manager.get(key);
  ReaperBackoff entry;
  // The count stays at its maximum instead of wrapping to 0, which would bring back the short
  // delays.
  entry.consecutive_failures = previous && previous->consecutive_failures == UINT32_MAX
                                   ? UINT32_MAX
                                   : (previous ? previous->consecutive_failures : 0) + 1;
  // Failure 1 waits 5000 ms, 2 waits 10000 and 5 waits 80000; from the sixth on the shift stays at
  // 5, and 160000 is cut to 120000.
  entry.backoff_ms = std::min<std::uint64_t>(std::uint64_t{5000} << std::min<std::uint32_t>(entry.consecutive_failures - 1, 5),
                                             120000);
  const auto delay = static_cast<std::int64_t>(entry.backoff_ms);
  // Tested by subtraction because the sum itself could overflow a signed value; the time then
  // stays at the maximum.
  entry.next_attempt_at_ms = now_ms > INT64_MAX - delay ? INT64_MAX : now_ms + delay;
  entry.last_error = std::move(error);
  manager.set(key, entry);
  return entry;
}

void clear_reaper_backoff(ReaperBackoffManager& manager, const std::string& key) { manager.clear(key); }

}  // namespace zarvo::runtime
