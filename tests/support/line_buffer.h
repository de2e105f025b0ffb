#pragma once
// A child's output as it arrives, taken out line by line. Every byte is
// searched for the line end once, however the lines are cut into pieces: a
// megabyte line that arrives in pipe-sized pieces is not searched again
// from its start with each piece, which cost its square (milliseconds for
// the page's view of a long answer).
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::testing {

class LineBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole line without its line end; none while it is incomplete.
  std::optional<std::string> take_line() {
    std::string line;
    if (!take_line_into(line)) return std::nullopt;
    return line;
  }

  // The same into `line`, whose storage the buffer keeps for what comes
  // next: a reader that passes the same string for every line never has a
  // long answer faulted into fresh pages. Those cost more than the pipe's
  // own copy (some 20 ms for a 15 MB answer, grown to its size from nothing
  // each time).
  bool take_line_into(std::string& line) {
    const auto nl = buffer_.find('\n', std::max(read_at_, searched_to_));
    if (nl == std::string::npos) {
      searched_to_ = buffer_.size();
      return false;
    }
    if (nl + 1 == buffer_.size()) {
      // The line ends the buffer (a long answer mostly does): it is handed
      // over whole rather than copied, and the buffer goes on in the
      // storage of the caller's last line.
      line.swap(buffer_);
      buffer_.clear();
      line.resize(nl);
      line.erase(0, read_at_);
      read_at_ = searched_to_ = 0;
      return true;
    }
    line.assign(buffer_, read_at_, nl - read_at_);
    read_at_ = searched_to_ = nl + 1;
    // Lines are taken from the front without moving the rest each time:
    // a burst of many short events must not cost its square either.
    if (read_at_ == buffer_.size() || read_at_ > (1u << 20)) {
      buffer_.erase(0, read_at_);
      read_at_ = searched_to_ = 0;
    }
    return true;
  }

 private:
  std::string buffer_;
  std::size_t read_at_ = 0;      // where the next line starts
  std::size_t searched_to_ = 0;  // no line end from `read_at_` up to here
};

}  // namespace zarvo::testing
