#pragma once
// What one server's notifications may cost the page: a server may send them
// as fast as it writes, each as large as a message may be, while a call runs.
// Past a number of events a second the rest of that second is dropped, and a
// value carried as received is cut to a size the page can take.
#include <chrono>
#include <cstddef>
#include <mutex>

#include "json/json.h"

namespace zarvo::mcp {

inline constexpr std::size_t kNotificationEventsPerSecond = 100;
// A value of a notification carried to the page as received (a log's data,
// a progress message, custom params) holds at most about this many bytes.
inline constexpr std::size_t kNotificationValueBytes = 16 * 1024;

class NotificationGate {
 public:
  enum class Verdict { Pass, Drop, FirstDrop };
  // Whether one more event may go out at `now`; FirstDrop for the first one
  // a window drops (so that the log says so once a second at most).
  Verdict admit(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t passed_ = 0;
  bool dropping_ = false;
};

// `value` itself when its JSON text fits in `kNotificationValueBytes`; else a
// string: a string's start (cut on a character boundary) with a note of the
// cut, or for an array or object a note alone.
json::Json bounded_notification_value(const json::Json& value);

}  // namespace zarvo::mcp
