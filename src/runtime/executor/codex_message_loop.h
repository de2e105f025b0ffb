#pragma once
// The reading of one Codex turn: the app-server's notifications go to the
// turn's stream output, an approval request becomes a runtime wait (or is
// answered again when it repeats the one the user already decided), and the
// turn ends on "turn/completed", a lost connection, a lost message or the
// run's cancellation.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view CODEX_TRANSPORT_CLOSED_METHOD = "zarvo/codex/transportClosed";
inline constexpr std::string_view CODEX_CANCELLED = "agent_sdk execution cancelled";

// What a subscription to the app-server's messages yields next.
struct CodexLagged {
  std::uint64_t missed = 0;
};
struct CodexClosed {
  std::string cause;
};
struct CodexCancelled {};
using CodexNext = std::variant<json::Json, CodexLagged, CodexClosed, CodexCancelled>;

// One subscriber's buffer of the app-server's messages. It never drops a
// message silently: past its capacity the oldest are dropped and the reader
// is told how many it missed before it gets the next one.
class CodexSubscription {
 public:
  // Every notification is written before the next is read, so a burst of
  // deltas can queue up; the room is generous but bounded.
  explicit CodexSubscription(std::size_t capacity = 16384) : capacity_(capacity) {}

  void push(json::Json message);
  // No more messages will come (the client's sending side is gone).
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

using CodexStep = std::expected<void, std::string>;

// What the loop calls; the turn wires them to the stream output, the wait
// store and the Codex client.
struct CodexLoopSteps {
  std::function<CodexStep(const json::Json& message)> handle_notification;
  std::function<CodexStep()> complete_file_changes;
  // Turns an approval request into a wait (the run waits on it).
  std::function<CodexStep(const json::Json& message)> create_wait;
  // With a replayed wait: whether the request repeats the answered one, the
  // answer sent again (with the request's id when it has one), and the new
  // id stored in the wait.
  std::function<bool(const json::Json& message)> matches_replayed;
  std::function<CodexStep(std::optional<std::int64_t> request_id)> answer_replayed;
  std::function<CodexStep(const json::Json& message)> persist_replayed_id;
  // "turn/interrupt" with its params; waited for at most `limit`.
  std::function<void(const json::Json& params, std::chrono::milliseconds limit)> interrupt;
};

struct CodexTurnRef {
  std::string thread_id;
  std::optional<std::string> turn_id;
};

CodexStep run_codex_message_loop(CodexSubscription& subscription, const CodexTurnRef& turn,
                                 const framework::CancellationToken& token, const CodexLoopSteps& steps);

bool is_codex_approval_method(std::string_view method);
bool codex_message_matches_turn(const json::Json& message, const std::string& thread_id,
                                const std::optional<std::string>& turn_id);
std::string codex_transport_closed_error(const json::Json& message);
CodexStep codex_turn_terminal_result(const json::Json& message);
std::optional<std::string> codex_turn_error_detail(const json::Json& value);

}  // namespace zarvo::runtime::executor
