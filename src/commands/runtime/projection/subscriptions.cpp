/*
 * Tracks subscriptions in memory, each tying a generated id to one thread. Registering, heartbeats
 * and counting first drop the expired entries, and when a thread loses its last subscription its
 * stream cache is evicted. The registry's lock is held during that eviction, which takes the
 * cache's own lock; the cache calls nothing here, so the order stays one way. The free functions
 * work on one process-wide registry, and the held subscription ties an entry to an object's
 * lifetime.
 */
#include "commands/runtime/projection/subscriptions.h"

#include <unordered_set>
#include <vector>

#include "commands/runtime/projection/stream_cache.h"
#include "runtime/store/runtime_transaction.h"
#include "util/text.h"

namespace zarvo::commands::runtime::projection {

ProjectionSubscriptionRegistry::ProjectionSubscriptionRegistry(Clock clock) : clock_(std::move(clock)) {}

// An entry last seen exactly 600 s ago stays, one seen 601 s ago goes, and Holder entries are
// skipped whatever their age.
void ProjectionSubscriptionRegistry::prune_expired() {
  const auto now = clock_();
  std::unordered_set<std::string> threads;
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    if (e.lifetime == SubscriptionLifetime::Holder || now - e.last_seen <= kSubscriptionLifetime) return false;
    threads.insert(e.thread_id);
    return true;
  });
  // Done after the erase, so the count sees only the survivors: a thread with one expired and one
  // live follower keeps its cache.
  for (const auto& thread : threads) {
    if (count_locked(thread) == 0) evict_thread_projection_stream_cache(thread);
  }
}

// Scans all entries and compares ids exactly, against the trimmed id stored at registration.
std::uint64_t ProjectionSubscriptionRegistry::count_locked(std::string_view thread_id) const {
  std::uint64_t n = 0;
  for (const auto& [id, e] : entries_) n += e.thread_id == thread_id ? 1 : 0;
  return n;
}

// Every call adds an entry of its own, so registering twice for one thread counts as two. The
// count returned includes the new entry.
std::expected<ProjectionSubscriptionResult, std::string> ProjectionSubscriptionRegistry::register_subscription(
    std::string_view thread_id, SubscriptionLifetime lifetime) {
  std::string trimmed(util::trim_unicode(thread_id));
  if (trimmed.empty()) return std::unexpected("thread_id must not be empty");
  std::lock_guard lock(mutex_);
  prune_expired();
  std::string id = zarvo::runtime::store::new_runtime_id("projsub");
  entries_[id] = Entry{trimmed, clock_(), lifetime};
  return ProjectionSubscriptionResult{id, trimmed, count_locked(trimmed)};
}

std::optional<ProjectionSubscriptionResult> ProjectionSubscriptionRegistry::heartbeat(
    std::string_view subscription_id) {
  std::string id(util::trim_unicode(subscription_id));
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Pruning before the lookup means a late heartbeat cannot revive its subscription: after 601 s
  // the caller gets nullopt and has to register again.
  prune_expired();
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_seen = clock_();
  return ProjectionSubscriptionResult{id, it->second.thread_id, count_locked(it->second.thread_id)};
}

// Returns false for a blank id and for one already removed or expired, so removing twice does no
// harm.
bool ProjectionSubscriptionRegistry::remove(std::string_view subscription_id) {
  std::string id(util::trim_unicode(subscription_id));
  if (id.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Taken out before the erase destroys the entry, since the count and the eviction still need it.
  std::string thread = std::move(it->second.thread_id);
  entries_.erase(it);
  if (count_locked(thread) == 0) evict_thread_projection_stream_cache(thread);
  return true;
}

// Not const, because it prunes: asking for the count can itself evict a thread's cache.
std::uint64_t ProjectionSubscriptionRegistry::count(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  prune_expired();
  return count_locked(thread_id);
}

ProjectionSubscriptionRegistry& projection_subscriptions() {
  static ProjectionSubscriptionRegistry registry;
  return registry;
}

std::expected<ProjectionSubscriptionResult, std::string> register_projection_subscription(
    std::string_view thread_id, SubscriptionLifetime lifetime) {
  return projection_subscriptions().register_subscription(thread_id, lifetime);
}

std::optional<ProjectionSubscriptionResult> heartbeat_projection_subscription(std::string_view subscription_id) {
  return projection_subscriptions().heartbeat(subscription_id);
}

bool remove_projection_subscription(std::string_view subscription_id) {
  return projection_subscriptions().remove(subscription_id);
}

std::uint64_t count_projection_subscriptions(std::string_view thread_id) {
  return projection_subscriptions().count(thread_id);
}

// Registered as Holder, so no heartbeat is needed and the destructor has to remove it. A blank
// thread id comes back as the registration's error.
std::expected<HeldProjectionSubscription, std::string> HeldProjectionSubscription::follow(std::string_view thread_id) {
  auto registered = register_projection_subscription(thread_id, SubscriptionLifetime::Holder);
  if (!registered) return std::unexpected(registered.error());
  return HeldProjectionSubscription(std::move(registered->subscription_id));
}

// Moving from an object empties its id, so only the final owner removes the subscription.
HeldProjectionSubscription::~HeldProjectionSubscription() {
  if (!id_.empty()) remove_projection_subscription(id_);
}

}  // namespace zarvo::commands::runtime::projection
