#pragma once
// The broadcast of what the Codex app-server sends on its own (notifications,
// its requests, and "zarvo/codex/transportClosed" when its output ends). Each
// subscriber has its own bounded buffer and sees what is sent after it
// subscribed; one that falls behind loses the oldest messages and is told how
// many before its next message. Messages sent while nobody listens are lost.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::agent_sdk::codex {

inline constexpr std::size_t CODEX_EVENTS_CAPACITY = 512;
inline constexpr std::string_view CODEX_TRANSPORT_CLOSED_METHOD = "zarvo/codex/transportClosed";

// What a subscription yields next.
struct CodexLagged {
  std::uint64_t missed = 0;
};
struct CodexClosed {
  std::string cause;
};
struct CodexCancelled {};
using CodexNext = std::variant<json::Json, CodexLagged, CodexClosed, CodexCancelled>;

class CodexSubscription {
 public:
  explicit CodexSubscription(std::size_t capacity = CODEX_EVENTS_CAPACITY) : capacity_(capacity) {}

  void push(json::Json message);
  // No more messages will come (the sending side is gone).
  void close(std::string cause);
  // The next item, waiting for it or for the token.
  CodexNext next(const framework::CancellationToken& token);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json::Json> queue_;
  std::size_t capacity_;
  std::uint64_t missed_ = 0;
  std::optional<std::string> closed_;
  bool woken_ = false;
};

// The sending side, shared by the client and its reader.
class CodexEvents {
 public:
  std::shared_ptr<CodexSubscription> subscribe();
  void send(const json::Json& message);
  // After the closing notification: later subscribers learn at once that
  // nothing more will come.
  void close(std::string cause);
  ~CodexEvents();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CodexSubscription>> subscribers_;
  std::optional<std::string> closed_;
};

}  // namespace zarvo::agent_sdk::codex
