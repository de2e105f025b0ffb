#include "runtime/cancellation_managers.h"

namespace zarvo::runtime {

framework::CancellationToken RuntimeCancellationManager::get_or_create(const std::string& key) {
  std::lock_guard lock(mutex_);
  return tokens_.try_emplace(key).first->second;
}

std::optional<framework::CancellationToken> RuntimeCancellationManager::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

bool RuntimeCancellationManager::cancel(const std::string& key) {
  std::optional<framework::CancellationToken> token = get(key);
  if (!token) return false;
  token->cancel();
  return true;
}

void RuntimeCancellationManager::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  tokens_.erase(key);
}

std::size_t RuntimeCancellationManager::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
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

}  // namespace zarvo::runtime
