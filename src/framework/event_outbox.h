#pragma once
// Events made under a lock and sent once it is released, in the order they
// were made. Sending waits on the page when its output is full: a lock held
// meanwhile would hold up everything else that needs it, while what is made
// under the lock (the order of the changes) must still be the order the page
// hears of them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace zarvo::framework {

class AppHandle;

class EventOutbox {
 public:
  // Queues an event and answers its ticket. Cheap, and made to be called
  // with the caller's lock held.
  std::uint64_t queue(const AppHandle& app, std::string_view event, std::string payload);

  // Sends the queued events in order until the one of `ticket` is out: this
  // thread sends while no other does, and otherwise waits for the one that
  // does. Called with no lock held under which events are queued.
  void send_until(std::uint64_t ticket);

 private:
  struct Event {
    const AppHandle* app;
    std::string name;
    std::string payload;
  };
  std::mutex mutex_;
  std::condition_variable sent_one_;
  std::deque<Event> events_;
  std::uint64_t queued_ = 0;  // events ever queued
  std::uint64_t sent_ = 0;    // of those, the first this many are sent
  bool sending_ = false;
};

}  // namespace zarvo::framework
