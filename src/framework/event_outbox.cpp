#include "framework/event_outbox.h"

#include "framework/app_handle.h"

namespace zarvo::framework {

std::uint64_t EventOutbox::queue(const AppHandle& app, std::string_view event, std::string payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({&app, std::string(event), std::move(payload)});
  return ++queued_;
}

void EventOutbox::send_until(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  while (sent_ < ticket) {
    if (sending_) {
      sent_one_.wait(lock);
      continue;
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    sending_ = true;
    lock.unlock();
    // A closed page is no failure; nor may a listener that throws leave the
    // outbox taken for good, with every later sender waiting on it.
    try {
      (void)event.app->emit(event.name, event.payload);
    } catch (...) {
    }
    lock.lock();
    sending_ = false;
    ++sent_;
    sent_one_.notify_all();
  }
}

}  // namespace zarvo::framework
