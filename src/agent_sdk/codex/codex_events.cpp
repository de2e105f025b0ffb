/*
 * Copies each message into the queue of every live subscriber, where `next` takes it out on the
 * reader's own thread. Each queue has its own lock and limit, so a slow reader loses its own
 * messages without holding up the sender. The sender keeps only weak references: a subscription
 * ends when its last owner drops it.
 */
#include "agent_sdk/codex/codex_events.h"

#include <utility>

namespace zarvo::agent_sdk::codex {

void CodexSubscription::push(json::Json message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    // With 512 messages waiting at a capacity of 512, one more drops the oldest and raises
    // `missed_` to 1.
    while (queue_.size() > capacity_) {
      queue_.pop_front();
      ++missed_;
    }
  }
  changed_.notify_all();
}

void CodexSubscription::close(std::string cause) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) closed_ = std::move(cause);
  }
  changed_.notify_all();
}

CodexNext CodexSubscription::next(const framework::CancellationToken& token) {
  auto callback = token.on_cancel([this] {
    {
      // Set under the lock, so a cancellation cannot slip in between the wait's check and its
      // sleep and go unnoticed.
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  });
  CodexNext out = CodexCancelled{};
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return woken_ || missed_ > 0 || !queue_.empty() || closed_.has_value(); });
    woken_ = false;
    if (token.is_cancelled()) {
      out = CodexCancelled{};
    } else if (missed_ > 0) {
      out = CodexLagged{std::exchange(missed_, 0)};
    } else if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // Comes last, so what was queued before the close is still delivered.
      out = CodexClosed{*closed_};
    }
  }
  token.remove_callback(callback);
  return out;
}

std::shared_ptr<CodexSubscription> CodexEvents::subscribe() {
  auto subscription = std::make_shared<CodexSubscription>();
  std::lock_guard lock(mutex_);
  if (closed_) subscription->close(*closed_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscription);
  return subscription;
}

void CodexEvents::send(const json::Json& message) {
  std::vector<std::shared_ptr<CodexSubscription>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : subscribers_) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  // Pushed after the list's lock is released; the strong references keep the subscriptions alive
  // meanwhile.
  for (auto& subscription : live) subscription->push(message);
}

void CodexEvents::close(std::string cause) {
  std::lock_guard lock(mutex_);
  closed_ = std::move(cause);
  // Queued messages, the closing notification among them, are still read.
  for (auto& weak : subscribers_) {
    if (auto subscription = weak.lock()) subscription->close(*closed_);
  }
}

CodexEvents::~CodexEvents() { close(closed_.value_or("Codex client stopped")); }

}  // namespace zarvo::agent_sdk::codex
