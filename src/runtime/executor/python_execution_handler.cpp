/*
 * Runs one Python execution as a request and reply with the page, blocking the calling thread
 * until the wait ends. The reply channel's sender goes into the shared registry, the request event
 * is stored and then emitted, and the receiver waits for an answer, a deadline or a cancellation.
 * A received answer is stored as a response event under the same message, while a cancelled or
 * timed-out wait sends the page a cancel notice instead. Failures to store or emit are printed and
 * do not stop the execution.
 */
#include "runtime/executor/python_execution_handler.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "storage/message_event_store.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace db = zarvo::database;

// Passes the event by reference into the store, so a seq the store assigns there is visible to the
// caller afterwards.
PythonEventAppender message_store_appender() {
  return [](std::string_view message_id, db::MessageEvent& event) -> std::expected<void, std::string> {
    auto stored = storage::append_message_event_with_next_seq(message_id, event);
    if (!stored) return std::unexpected(stored.error());
    return {};
  };
}

PythonExecutionHandler::PythonExecutionHandler(PythonEventEmitter emit, std::string message_id,
                                               std::string conversation_id,
                                               std::shared_ptr<InteractionRegistry> registry,
                                               std::shared_ptr<PythonEventSequence> sequence,
                                               PythonEventAppender append)
    : emit_(std::move(emit)),
      message_id_(std::move(message_id)),
      conversation_id_(std::move(conversation_id)),
      registry_(std::move(registry)),
      sequence_(std::move(sequence)),
      append_(std::move(append)) {}

// Takes the next number under the lock, so executions sharing the sequence never get the same one:
// with next_seq at 0 the first event gets 0 and leaves 1. The time is read after the lock is
// released, so timestamps of concurrent executions need not follow the seq order.
db::BaseEvent PythonExecutionHandler::next_base() const {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(sequence_->mutex);
    seq = sequence_->next_seq++;
  }
  return db::BaseEvent{seq, util::now_unix_millis()};
}

// A failed emit is only printed, under the caller's failure_line, because the outcome of the
// execution is already decided by then.
void PythonExecutionHandler::emit_cancel(const std::string& execution_id, std::string_view reason,
                                         std::string_view failure_line) const {
  json::Json notice = json::Json::object();
  notice["conversationId"] = conversation_id_;
  notice["id"] = execution_id;
  notice["messageId"] = message_id_;
  notice["reason"] = std::string(reason);
  auto emitted = emit_(PYTHON_EXECUTION_CANCEL_EVENT, json::dump(notice));
  if (!emitted) fmt::print(stderr, "[PythonExecutionHandler] {}: {}\n", failure_line, emitted.error());
}

PythonExecutionResult PythonExecutionHandler::execute(const PythonExecutionRequest& request, std::uint64_t timeout_ms,
                                                      const std::optional<framework::CancellationToken>& token) const {
  const std::string& id = request.execution_id;
  auto [sender, receiver] = make_python_reply_channel();
  // Registered before the page can learn the id, so an answer never meets an
  // execution whose registration is under way.
  registry_->register_execution(message_id_, id, std::move(sender));

  db::MessageEvent request_event = db::PythonExecutionRequestEvent{
      next_base(), id, message_id_, conversation_id_, request.code, request.packages, request.files,
      timeout_ms,  request.return_files};
  // Storing comes before emitting because the append may renumber the event; in this order the
  // page receives the seq the event was stored under. A storage error does not keep the request
  // from the page.
  if (auto stored = append_(message_id_, request_event); !stored) {
    fmt::print(stderr, "[PythonExecutionHandler] Failed to persist python_execution_request: {}\n", stored.error());
  }
  auto emitted = emit_(PYTHON_EXECUTION_REQUEST_EVENT, db::write_message_event(request_event));
  // The wait goes on even when the emit failed, so such an execution normally ends through the
  // deadline or a cancellation.
  if (!emitted) {
    fmt::print(stderr, "[PythonExecutionHandler] Failed to broadcast python_execution_request to global channel: {}\n",
               emitted.error());
  }
  fmt::print("[PythonExecutionHandler] Waiting for Python execution: {}\n", id);
  std::fflush(stdout);

  // A deadline past what the clock can hold means no deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  // The first test keeps the sum from wrapping: the largest 64-bit value plus 10000 would come out
  // as 9999 and end the wait after about ten seconds. The second keeps the deadline inside the
  // clock's range. A time-out of 30000 passes both and gives a deadline 40000 ms from now.
  if (timeout_ms <= std::numeric_limits<std::uint64_t>::max() - PYTHON_WAIT_GRACE_MS &&
      timeout_ms + PYTHON_WAIT_GRACE_MS < static_cast<std::uint64_t>(room.count())) {
    deadline = now + std::chrono::milliseconds(timeout_ms + PYTHON_WAIT_GRACE_MS);
  }

  switch (receiver.wait(token, deadline)) {
    case ReplyWait::Cancelled:
      // The entry is taken out of the registry before the page is told to stop, since nobody waits
      // for this id any more.
      registry_->remove_execution(id);
      emit_cancel(id, "runtime_cancelled", "Failed to emit python-execution-cancel");
      fmt::print("[PythonExecutionHandler] Python execution cancelled: {}\n", id);
      return python_failure_result("Python execution cancelled by runtime");
    case ReplyWait::TimedOut:
      registry_->remove_execution(id);
      emit_cancel(id, "timeout", "Failed to emit python-execution-cancel on timeout");
      fmt::print("[PythonExecutionHandler] Python execution timed out: {}\n", id);
      // Text and duration carry the time-out the page was given, without the grace period: 30000
      // is reported although the wait lasted 40000 ms.
      return python_failure_result(fmt::format("Python execution timed out after {}ms", timeout_ms), timeout_ms);
    case ReplyWait::Closed:
      fmt::print("[PythonExecutionHandler] Python execution channel closed: {}\n", id);
      return python_failure_result("Python execution channel closed unexpectedly");
    case ReplyWait::Received:
      break;
  }
  // Reached only after Received; the other cases return above, so there is a result to take.
  PythonExecutionResult result = receiver.take();
  fmt::print("[PythonExecutionHandler] Python execution completed: {} -> success={}\n", id, result.success);
  // next_base is called again here, so the response gets its own seq and the time of the answer.
  db::MessageEvent response_event = db::PythonExecutionResponseEvent{
      next_base(),   id,           result.success,      result.stdout_text, result.stderr_text,
      result.result, result.error, result.output_files, result.duration};
  if (auto stored = append_(message_id_, response_event); !stored) {
    fmt::print(stderr, "[PythonExecutionHandler] Failed to persist python_execution_response: {}\n", stored.error());
  }
  return result;
}

}  // namespace zarvo::runtime::executor
