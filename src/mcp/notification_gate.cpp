#include "mcp/notification_gate.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::mcp {

namespace {

// Whether the JSON text of `value` is longer than `budget`, counted without
// writing it (a value near the message limit is never written out whole);
// `budget` is lowered by what was counted.
bool longer_than(const json::Json& value, std::size_t& budget) {
  auto spend = [&](std::size_t bytes) {
    if (bytes > budget) return true;
    budget -= bytes;
    return false;
  };
  if (value.is_string()) return spend(value.get_ref<const std::string&>().size() + 2);
  if (value.is_array()) {
    if (spend(2)) return true;
    for (const auto& item : value)
      if (spend(1) || longer_than(item, budget)) return true;
    return false;
  }
  if (value.is_object()) {
    if (spend(2)) return true;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (spend(it.key().size() + 4) || longer_than(it.value(), budget)) return true;
    return false;
  }
  return spend(24);  // a number, a boolean or null
}

}  // namespace

NotificationGate::Verdict NotificationGate::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    passed_ = 0;
    dropping_ = false;
  }
  if (passed_ < kNotificationEventsPerSecond) {
    ++passed_;
    return Verdict::Pass;
  }
  if (dropping_) return Verdict::Drop;
  dropping_ = true;
  return Verdict::FirstDrop;
}

json::Json bounded_notification_value(const json::Json& value) {
  std::size_t budget = kNotificationValueBytes;
  if (!longer_than(value, budget)) return value;
  // A string keeps its start; a structure is not written out to be cut
  // (at the message limit that would cost as much as the flood itself).
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return fmt::format("{} [cut: {} bytes, more than the {} shown]", util::utf8_prefix_within(text, kNotificationValueBytes),
                       text.size(), kNotificationValueBytes);
  }
  return fmt::format("[left out: a value of more than {} bytes]", kNotificationValueBytes);
}

}  // namespace zarvo::mcp
