#pragma once
// Who follows which thread. The page's subscriptions live while it sends
// heartbeats (600 s each); a holder-owned subscription (the local HTTP API's,
// for one request) lives until its holder removes it, so a long request never
// loses its thread's updates for want of heartbeats.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/runtime/thread_command_results.h"

namespace zarvo::commands::runtime::projection {

using ProjectionSubscriptionResult = ThreadProjectionSubscription;

enum class SubscriptionLifetime { Heartbeat, Holder };

inline constexpr std::chrono::seconds kSubscriptionLifetime{600};

class ProjectionSubscriptionRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProjectionSubscriptionRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

  std::expected<ProjectionSubscriptionResult, std::string> register_subscription(
      std::string_view thread_id, SubscriptionLifetime lifetime = SubscriptionLifetime::Heartbeat);
  std::optional<ProjectionSubscriptionResult> heartbeat(std::string_view subscription_id);
  bool remove(std::string_view subscription_id);
  std::uint64_t count(std::string_view thread_id);

 private:
  struct Entry {
    std::string thread_id;
    std::chrono::steady_clock::time_point last_seen;
    SubscriptionLifetime lifetime;
  };
  void prune_expired();  // lock held
  std::uint64_t count_locked(std::string_view thread_id) const;

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide registry.
ProjectionSubscriptionRegistry& projection_subscriptions();

std::expected<ProjectionSubscriptionResult, std::string> register_projection_subscription(
    std::string_view thread_id, SubscriptionLifetime lifetime = SubscriptionLifetime::Heartbeat);
std::optional<ProjectionSubscriptionResult> heartbeat_projection_subscription(std::string_view subscription_id);
bool remove_projection_subscription(std::string_view subscription_id);
std::uint64_t count_projection_subscriptions(std::string_view thread_id);

// A holder-owned subscription removed when the object goes away (for the
// length of one request).
class HeldProjectionSubscription {
 public:
  static std::expected<HeldProjectionSubscription, std::string> follow(std::string_view thread_id);
  HeldProjectionSubscription(HeldProjectionSubscription&& other) noexcept : id_(std::exchange(other.id_, {})) {}
  HeldProjectionSubscription& operator=(HeldProjectionSubscription&&) = delete;
  ~HeldProjectionSubscription();
  const std::string& id() const { return id_; }

 private:
  explicit HeldProjectionSubscription(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace zarvo::commands::runtime::projection
