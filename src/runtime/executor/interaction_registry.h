#pragma once
// Python runs waiting for the page: from the moment the back end asks the
// page to run code until the page answers with `resolve_python_execution`,
// the waiting request's reply channel is held here, keyed by execution id and
// indexed by the message it belongs to. Memory only: after a restart nothing
// is pending.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/cancellation.h"
#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {

// A one-shot channel for one result. A sender dropped without sending closes
// it, so the receiver learns that no result will come.
struct PythonReplyState;

class PythonReplySender {
 public:
  explicit PythonReplySender(std::shared_ptr<PythonReplyState> state) : state_(std::move(state)) {}
  PythonReplySender(PythonReplySender&&) noexcept = default;
  PythonReplySender& operator=(PythonReplySender&& other) noexcept;
  PythonReplySender(const PythonReplySender&) = delete;
  PythonReplySender& operator=(const PythonReplySender&) = delete;
  ~PythonReplySender();

  // False when the receiver is gone (the result is then discarded).
  bool send(PythonExecutionResult result) &&;

 private:
  void close();
  std::shared_ptr<PythonReplyState> state_;
};

enum class ReplyWait { Received, Closed, Cancelled, TimedOut };

class PythonReplyReceiver {
 public:
  explicit PythonReplyReceiver(std::shared_ptr<PythonReplyState> state) : state_(std::move(state)) {}
  PythonReplyReceiver(PythonReplyReceiver&&) noexcept = default;
  PythonReplyReceiver(const PythonReplyReceiver&) = delete;
  ~PythonReplyReceiver();

  // Waits until the token is cancelled, the channel delivers or closes, or
  // the deadline passes (none: no deadline). The token is looked at first,
  // so a cancellation ready together with a result wins. The receiver is
  // released when the wait ends, whatever ended it.
  ReplyWait wait(const std::optional<framework::CancellationToken>& token,
                 std::optional<std::chrono::steady_clock::time_point> deadline);
  // The result after `ReplyWait::Received`.
  PythonExecutionResult take();

 private:
  void release();
  std::shared_ptr<PythonReplyState> state_;
  std::optional<PythonExecutionResult> taken_;
};

std::pair<PythonReplySender, PythonReplyReceiver> make_python_reply_channel();

inline constexpr std::string_view PYTHON_EXECUTION_NOT_FOUND = "Python execution not found: ";

class InteractionRegistry {
 public:
  // An id already pending drops its earlier sender unsent (that waiter finds
  // its channel closed).
  void register_execution(const std::string& message_id, const std::string& execution_id, PythonReplySender sender);
  // True when a pending execution was removed; its sender is dropped unsent.
  bool remove_execution(const std::string& execution_id);
  // "Python execution not found: {id}" when nothing waits under the id.
  std::expected<void, std::string> resolve_pending_python_execution(const std::string& execution_id,
                                                                    PythonExecutionResult result);

  // What the tables hold, for the registry's users that need to look.
  bool is_pending(const std::string& execution_id) const;
  std::optional<std::string> message_of(const std::string& execution_id) const;
  std::set<std::string> executions_of_message(const std::string& message_id) const;

 private:
  void untrack_execution(const std::string& execution_id);

  // Each table has its own lock and no operation holds two at once, so no
  // lock order is needed; multi-table operations visit them in this order.
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, PythonReplySender> pending_executions_;
  mutable std::mutex execution_messages_mutex_;
  std::unordered_map<std::string, std::string> execution_messages_;
  mutable std::mutex message_executions_mutex_;
  std::unordered_map<std::string, std::set<std::string>> message_executions_;
};

// The one registry of the process, created on first use; the tool call and
// the page's answer always meet in it.
std::shared_ptr<InteractionRegistry> legacy_interaction_registry();

}  // namespace zarvo::runtime::executor
