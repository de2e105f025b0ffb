#pragma once
// A document described to the page as a tree of blocks, and the channel that
// carries those steps from the render job to its stream session.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace zarvo::commands::renderer {

struct BlockOpen {
  std::string id, parent_id, tag;
  std::vector<std::string> classes;
  json::Json attributes = json::Json::object();
};
struct BlockClose {
  std::string id;
};
struct StreamAppend {
  std::string block_id, html;
  bool is_trusted = false;
};
struct Checksum {
  std::string checksum;
};
struct BlockState {
  std::string block_id;
  json::Json attributes = json::Json::object();
  std::optional<bool> collapsed, thinking;
};
struct StreamReplace {
  std::string block_id, html;
};
struct Heartbeat {};

using RenderOp = std::variant<BlockOpen, BlockClose, StreamAppend, Checksum, BlockState, StreamReplace, Heartbeat>;

// Unbounded, never blocks a sender; sends after the receiver closed are
// dropped. The channel closes for the receiver when the sender is done.
class RenderOpChannel {
 public:
  void send(RenderOp op) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    queue_.push_back(std::move(op));
    ready_.notify_one();
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
  }
  // The receiver has gone (its session was cancelled): nothing sent is read.
  bool receiver_closed() {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  // The next operation, or none once the sender is done and all was received.
  std::optional<RenderOp> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
    if (queue_.empty()) return std::nullopt;
    RenderOp op = std::move(queue_.front());
    queue_.pop_front();
    return op;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RenderOp> queue_;
  bool sender_closed_ = false, receiver_closed_ = false;
};

}  // namespace zarvo::commands::renderer
