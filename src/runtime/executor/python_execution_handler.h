#pragma once
// Carries one Python execution across to the page: the execution is
// registered, the request stored in the message's event log and sent as
// "python-execution-request", then the handler waits for the page's answer
// (delivered by `resolve_python_execution`), the time-out or the run's
// cancellation. It never fails: every way the wait ends is a result.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/message_events.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "runtime/executor/interaction_registry.h"
#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view PYTHON_EXECUTION_REQUEST_EVENT = "python-execution-request";
inline constexpr std::string_view PYTHON_EXECUTION_CANCEL_EVENT = "python-execution-cancel";
// The page gets this much longer than the time-out it is told.
inline constexpr std::uint64_t PYTHON_WAIT_GRACE_MS = 10'000;

struct PythonExecutionRequest {
  std::string execution_id;
  std::string code;
  std::vector<std::string> packages;
  std::vector<PythonInputFile> files;
  std::vector<std::string> return_files;
};

// Shared between the executions of one handler: the seq of its next event.
struct PythonEventSequence {
  std::mutex mutex;
  std::uint64_t next_seq = 0;
};

// Sends an event to the page; the payload is JSON text, so declared key
// orders survive.
using PythonEventEmitter =
    std::function<std::expected<void, std::string>(std::string_view event, std::string_view payload)>;
// Stores an event under a message; may renumber the event's seq.
using PythonEventAppender = std::function<std::expected<void, std::string>(std::string_view message_id,
                                                                           database::MessageEvent& event)>;

// The message event store's append at the message's next free seq: the
// handler's message may be the run's own message, whose streamed events
// already hold the low numbers and must not be replaced.
PythonEventAppender message_store_appender();

class PythonExecutionHandler {
 public:
  PythonExecutionHandler(PythonEventEmitter emit, std::string message_id, std::string conversation_id,
                         std::shared_ptr<InteractionRegistry> registry, std::shared_ptr<PythonEventSequence> sequence,
                         PythonEventAppender append);

  PythonExecutionResult execute(const PythonExecutionRequest& request, std::uint64_t timeout_ms,
                                const std::optional<framework::CancellationToken>& token) const;

  const std::string& message_id() const { return message_id_; }
  const std::string& conversation_id() const { return conversation_id_; }

 private:
  database::BaseEvent next_base() const;
  void emit_cancel(const std::string& execution_id, std::string_view reason, std::string_view failure_line) const;

  PythonEventEmitter emit_;
  std::string message_id_;
  std::string conversation_id_;
  std::shared_ptr<InteractionRegistry> registry_;
  std::shared_ptr<PythonEventSequence> sequence_;
  PythonEventAppender append_;
};

}  // namespace zarvo::runtime::executor
