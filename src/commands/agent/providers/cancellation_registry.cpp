/*
 * Keeps running requests cancellable through a table of tokens, split over shards that each have
 * their own reader-writer lock. A registration object stores a fresh token under its key when
 * constructed and takes that same token out when destroyed; in between, a cancel looks the token
 * up by key. Storing and removing lock the shard exclusively, while cancelling and lookup share
 * the lock.
 */
#include "commands/agent/providers/cancellation_registry.h"

#include <functional>
#include <mutex>
#include <utility>

namespace zarvo::providers {

CancellationKey chat_completion_cancellation_key(std::optional<std::string_view> conversation_id,
                                                 std::string_view request_id) {
  return CancellationKey{cancel_kind_chat_completion, std::string(conversation_id ? *conversation_id : request_id)};
}

std::size_t CancellationRegistry::KeyHash::operator()(const CancellationKey& key) const noexcept {
  // The multiplication spreads the small kind tags over the whole word, so equal text under two
  // kinds tends to land apart. Equality still compares both fields.
  return std::hash<std::string>{}(key.text) ^ (std::hash<std::uint64_t>{}(key.kind) * 0x9e3779b97f4a7c15ULL);
}

CancellationRegistry& CancellationRegistry::global() {
  static CancellationRegistry registry;
  return registry;
}

CancellationRegistry::Shard& CancellationRegistry::shard_of(const CancellationKey& key) const {
  return shards_[KeyHash{}(key) % shard_count];
}

framework::CancellationToken CancellationRegistry::register_token(const CancellationKey& key) {
  framework::CancellationToken token;
  std::optional<framework::CancellationToken> replaced;
  {
    auto& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    // An existing entry is left untouched by try_emplace, so the exchange must put the new token
    // in and hand the old one out.
    auto [it, inserted] = shard.tokens.try_emplace(key, token);
    if (!inserted) replaced = std::exchange(it->second, token);
  }
  // `replaced` drops here, outside the lock, without being cancelled.
  return token;
}

bool CancellationRegistry::cancel(const CancellationKey& key) const {
  auto& shard = shard_of(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.tokens.find(key);
  if (it == shard.tokens.end()) return false;
  // Holding the shared lock here keeps the entry from being erased or replaced during the call.
  it->second.cancel();
  return true;
}

void CancellationRegistry::remove(const CancellationKey& key, const framework::CancellationToken& token) {
  // Declared outside the locked block so that the removed token is destroyed after the lock is
  // released.
  std::optional<framework::CancellationToken> removed;
  {
    auto& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.tokens.find(key);
    if (it == shard.tokens.end() || !it->second.same_as(token)) return;
    removed = std::move(it->second);
    shard.tokens.erase(it);
  }
}

bool CancellationRegistry::contains(const CancellationKey& key) const {
  auto& shard = shard_of(key);
  std::shared_lock lock(shard.mutex);
  return shard.tokens.contains(key);
}

framework::CancellationToken register_cancellation_token(CancellationRegistry& registry, const CancellationKey& key) {
  return registry.register_token(key);
}

// `key_` is declared before `token_` and so is already set when the initializer of `token_`
// registers under it; keep that member order.
CancellationRegistration::CancellationRegistration(CancellationRegistry& registry, CancellationKey key)
    : registry_(registry), key_(std::move(key)), token_(registry_.register_token(key_)) {}

CancellationRegistration::~CancellationRegistration() { registry_.remove(key_, token_); }

}  // namespace zarvo::providers
