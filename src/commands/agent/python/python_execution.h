#pragma once
// Python code of a run is run by the page, not here: a request goes out as
// "python-execution-request", the page answers with `resolve_python_execution`,
// and the two meet in the process-wide registry of pending executions. The
// waiting side never fails: a time-out, a cancellation or a dropped reply
// comes back as an unsuccessful result.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/message_events.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "json/record.h"

namespace zarvo::commands::agent::python {

using database::PythonInputFile;
using database::PythonOutputFile;

struct InterpreterAttachmentInfo {
  std::string name;
  std::string path;
  std::string mime_type;
  std::uint64_t size = 0;
};

// The result as the page reports it.
struct PythonExecutionResult {
  bool success = false;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::vector<PythonOutputFile> output_files;
  std::vector<InterpreterAttachmentInfo> interpreter_attachments;
  std::uint64_t duration = 0;
};

// The `args` of `resolve_python_execution`.
struct PythonExecutionResultArgs {
  std::string execution_id;
  bool success = false;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::vector<PythonOutputFile> output_files;
  std::vector<InterpreterAttachmentInfo> interpreter_attachments;
  std::uint64_t duration = 0;

  PythonExecutionResult into_result() &&;
};

// One pending execution's reply slot: filled once, or closed unanswered.
class ReplySlot {
 public:
  void deliver(PythonExecutionResult result);
  void close();
  // The result; none when closed, when `deadline` passed or the token fired.
  enum class Ended { Delivered, Closed, TimedOut, Cancelled };
  Ended wait(std::optional<std::chrono::steady_clock::time_point> deadline, const framework::CancellationToken* token,
             PythonExecutionResult& out);

 private:
  // Shared with a waiter's cancel callback, which a cancel may still run after
  // the wait has ended and the slot is gone.
  struct Sync {
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::optional<PythonExecutionResult> result_;
  bool closed_ = false;
};

class InteractionRegistry {
 public:
  // A second registration of the same id closes the first waiter's slot.
  void register_execution(const std::string& message_id, const std::string& execution_id,
                          std::shared_ptr<ReplySlot> slot);
  // True when a pending execution was removed (its slot is closed).
  bool remove_execution(const std::string& execution_id);
  // Hands the result to the waiting request; "Python execution not found: {id}"
  // when none waits.
  std::expected<void, std::string> resolve_pending_python_execution(const std::string& execution_id,
                                                                    PythonExecutionResult result);
  // The executions pending under a message (for tests and diagnostics).
  std::set<std::string> executions_of_message(const std::string& message_id);

 private:
  void untrack_execution(const std::string& execution_id);

  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<ReplySlot>> pending_executions_;
  std::mutex executions_mutex_;
  std::map<std::string, std::string> execution_messages_;
  std::mutex messages_mutex_;
  std::map<std::string, std::set<std::string>> message_executions_;
};

// The one registry of the process, made on first use.
InteractionRegistry& legacy_interaction_registry();

struct PythonExecutionRequest {
  std::string execution_id;
  std::string code;
  std::vector<std::string> packages;
  std::vector<PythonInputFile> files;
  std::vector<std::string> return_files;
};

// Carries executions of one message to the page and back; the request and
// response are recorded in the message's event log.
class PythonExecutionHandler {
 public:
  PythonExecutionHandler(const framework::AppHandle& app, std::string message_id, std::string conversation_id,
                         InteractionRegistry& registry, std::uint64_t first_seq = 0);
  // The page's grace beyond the time-out.
  static constexpr std::uint64_t GRACE_MS = 10'000;
  PythonExecutionResult execute(const PythonExecutionRequest& request, std::uint64_t timeout_ms,
                                const framework::CancellationToken* token);

 private:
  std::uint64_t next_seq();
  // Stores the event in the message's log and answers it as stored.
  template <class Event>
  database::MessageEvent record_event(Event event);
  void emit_cancel(const std::string& execution_id, std::string_view reason, std::string_view failure_line);

  const framework::AppHandle& app_;
  std::string message_id_;
  std::string conversation_id_;
  InteractionRegistry& registry_;
  std::mutex seq_mutex_;
  std::uint64_t next_seq_;
};

// The message of a result: the result object's "message" or "_msg" when not
// blank, a non-blank stdout, else success or error wording.
std::string python_result_message(const PythonExecutionResult& result);
// The tool output the model reads: success, message, stdout, stderr, result
// (file lists inside it replaced by the output files' name, path and type),
// error, the output files' summaries and the duration.
json::Json python_result_to_tool_output(const PythonExecutionResult& result);

inline constexpr std::uint64_t DEFAULT_PYTHON_TIMEOUT_MS = 30'000;

// The request made from the tool's arguments (unusable values take their
// defaults) and its time-out.
struct PythonToolRequest {
  PythonExecutionRequest request;
  std::uint64_t timeout_ms = DEFAULT_PYTHON_TIMEOUT_MS;
};
PythonToolRequest read_python_tool_arguments(const json::Json& arguments, std::string execution_id);

struct PythonToolContext {
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool_execution_id;
  std::optional<std::string> message_id;
};

struct PythonToolOutcome {
  json::Json output;
  bool is_error = false;
};

// One call of the Python tool: the page runs the code under the time-out and
// the run's cancellation.
PythonToolOutcome execute_python_tool(const framework::AppHandle& app, const PythonToolContext& context,
                                      const std::string& call_id, const json::Json& arguments,
                                      const framework::CancellationToken* token);

inline constexpr std::string_view PYTHON_TOOL_NAME = "zarvo_python_execute";

}  // namespace zarvo::commands::agent::python

namespace zarvo::json {

template <>
struct Record<commands::agent::python::InterpreterAttachmentInfo> {
  using T = commands::agent::python::InterpreterAttachmentInfo;
  static constexpr auto layout =
      record<T>("InterpreterAttachmentInfo", field("name", &T::name), field("path", &T::path),
                field("mimeType", &T::mime_type), field("size", &T::size));
};

template <>
struct Record<commands::agent::python::PythonExecutionResultArgs> {
  using T = commands::agent::python::PythonExecutionResultArgs;
  static constexpr auto layout = record<T>(
      "PythonExecutionResultArgs", field("executionId", &T::execution_id), field("success", &T::success),
      field("stdout", &T::stdout_text), field("stderr", &T::stderr_text), field("result", &T::result),
      field("error", &T::error), field("outputFiles", &T::output_files),
      field("interpreterAttachments", &T::interpreter_attachments).defaulted(), field("duration", &T::duration));
};

}  // namespace zarvo::json
