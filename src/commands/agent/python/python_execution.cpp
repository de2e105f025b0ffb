/*
 * Runs Python code by asking the page to execute it and blocking until the answer arrives.
 * execute_python_tool reads the arguments, adds files of earlier runs and calls
 * PythonExecutionHandler::execute, which registers a ReplySlot, records and emits the request, and
 * waits. The answer comes in on another path through
 * InteractionRegistry::resolve_pending_python_execution, which finds the slot by execution id and
 * delivers into it. Timeout and cancellation end the wait too, and the page is then told to stop.
 * The slot must be registered before the request is emitted.
 */
#include "commands/agent/python/python_execution.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "commands/agent/python/python_attachments.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "storage/message_event_store.h"
#include "util/text.h"
#include "util/ids.h"

namespace zarvo::commands::agent::python {

namespace {

using json::Json;

// Wall clock time for the recorded events; the wait deadline uses the steady clock, which clock
// changes do not move.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PythonExecutionResult failure_result(std::string error, std::uint64_t duration = 0) {
  PythonExecutionResult r;
  r.success = false;
  r.error = std::move(error);
  r.duration = duration;
  return r;
}

bool not_blank(const std::string& text) { return !util::trim_unicode(text).empty(); }

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are left out: ["numpy", 3] gives ["numpy"].
std::vector<std::string> string_list(const Json& arguments, std::string_view key) {
  std::vector<std::string> out;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

PythonExecutionResult PythonExecutionResultArgs::into_result() && {
  // The values are matched by position, so their order has to follow the fields of
  // PythonExecutionResult.
  return PythonExecutionResult{success,           std::move(stdout_text),   std::move(stderr_text),
                               std::move(result), std::move(error),         std::move(output_files),
                               std::move(interpreter_attachments), duration};
}

void ReplySlot::deliver(PythonExecutionResult result) {
  {
    std::lock_guard lock(sync_->mutex);
    // The first result wins, and nothing is accepted after close, so a waiter sees at most one
    // answer.
    if (result_ || closed_) return;
    result_ = std::move(result);
  }
  sync_->changed.notify_all();
}

void ReplySlot::close() {
  {
    std::lock_guard lock(sync_->mutex);
    // A result delivered earlier is not thrown away: wait looks for a result before it looks at
    // this flag.
    closed_ = true;
  }
  sync_->changed.notify_all();
}

// Blocks until cancellation, a result, close or the deadline, whichever the loop sees first. `out`
// is written only for Delivered. Without a deadline the wait has no time limit.
ReplySlot::Ended ReplySlot::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const framework::CancellationToken* token, PythonExecutionResult& out) {
  std::uint64_t callback = 0;
  // The lock makes the wake-up wait for a waiter between its cancel check and
  // its wait, so it cannot be lost.
  if (token) {
    // The callback holds sync_ itself and not the slot, so it does not depend on the slot's
    // lifetime. It is registered before the mutex is taken below, because it locks that mutex
    // itself.
    callback = token->on_cancel([sync = sync_] {
      std::lock_guard lock(sync->mutex);
      sync->changed.notify_all();
    });
  }
  std::unique_lock lock(sync_->mutex);
  Ended ended = Ended::TimedOut;
  for (;;) {
    // The cancellation is looked at first: it wins over a reply that is
    // ready at the same moment.
    if (token && token->is_cancelled()) {
      ended = Ended::Cancelled;
      break;
    }
    if (result_) {
      out = std::move(*result_);
      // The slot is emptied, so a result is handed out once.
      result_.reset();
      ended = Ended::Delivered;
      break;
    }
    if (closed_) {
      ended = Ended::Closed;
      break;
    }
    if (deadline) {
      // After a timeout the state is checked again under the lock. A reply, close or cancellation
      // that came in just at the deadline sends the loop round once more and is reported as such
      // instead of as a timeout.
      if (sync_->changed.wait_until(lock, *deadline) == std::cv_status::timeout && !result_ && !closed_ &&
          !(token && token->is_cancelled())) {
        ended = Ended::TimedOut;
        break;
      }
    } else {
      sync_->changed.wait(lock);
    }
  }
  // Unlocked before the callback is removed, since a callback running at this moment needs the
  // mutex to finish.
  lock.unlock();
  if (token) token->remove_callback(callback);
  return ended;
}

// Makes the execution known in three maps: id to slot, id to message, and message to its ids. The
// three mutexes are taken one after another and not nested, so no lock order has to be kept.
void InteractionRegistry::register_execution(const std::string& message_id, const std::string& execution_id,
                                             std::shared_ptr<ReplySlot> slot) {
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    auto& entry = pending_executions_[execution_id];
    replaced = std::move(entry);
    entry = std::move(slot);
  }
  // A slot already registered under this id would never get its answer now, so its waiter is woken
  // with Closed. This is done outside the lock.
  if (replaced) replaced->close();
  {
    std::lock_guard lock(executions_mutex_);
    execution_messages_[execution_id] = message_id;
  }
  std::lock_guard lock(messages_mutex_);
  message_executions_[message_id].insert(execution_id);
}

// Returns false when the id is not pending, for instance because a reply took the entry a moment
// earlier. Otherwise a thread still waiting on the slot wakes with Closed.
bool InteractionRegistry::remove_execution(const std::string& execution_id) {
  std::shared_ptr<ReplySlot> removed;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_executions_.find(execution_id);
    if (it == pending_executions_.end()) return false;
    removed = std::move(it->second);
    pending_executions_.erase(it);
  }
  removed->close();
  untrack_execution(execution_id);
  return true;
}

std::expected<void, std::string> InteractionRegistry::resolve_pending_python_execution(const std::string& execution_id,
                                                                                      PythonExecutionResult result) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_executions_.find(execution_id);
    if (it == pending_executions_.end()) {
      return std::unexpected(fmt::format("Python execution not found: {}", execution_id));
    }
    // The slot is taken out of the map under the lock, so of two answers to one id only the first
    // finds it and the second gets the error above.
    slot = std::move(it->second);
    pending_executions_.erase(it);
  }
  // Done before the delivery, so the woken waiter no longer finds its execution listed under the
  // message.
  untrack_execution(execution_id);
  slot->deliver(std::move(result));
  return {};
}

// Hands out a copy, so the caller can go through the ids without the lock while executions come
// and go.
std::set<std::string> InteractionRegistry::executions_of_message(const std::string& message_id) {
  std::lock_guard lock(messages_mutex_);
  auto it = message_executions_.find(message_id);
  return it == message_executions_.end() ? std::set<std::string>{} : it->second;
}

void InteractionRegistry::untrack_execution(const std::string& execution_id) {
  std::string message_id;
  {
    std::lock_guard lock(executions_mutex_);
    auto it = execution_messages_.find(execution_id);
    if (it == execution_messages_.end()) return;
    message_id = std::move(it->second);
    execution_messages_.erase(it);
  }
  std::lock_guard lock(messages_mutex_);
  auto it = message_executions_.find(message_id);
  if (it == message_executions_.end()) return;
  it->second.erase(execution_id);
  // Drops the message with its last execution, so the map does not grow with every message ever
  // handled.
  if (it->second.empty()) message_executions_.erase(it);
}

InteractionRegistry& legacy_interaction_registry() {
  static auto* registry = new InteractionRegistry;  // lives as long as the process
  return *registry;
}

PythonExecutionHandler::PythonExecutionHandler(const framework::AppHandle& app, std::string message_id,
                                               std::string conversation_id, InteractionRegistry& registry,
                                               std::uint64_t first_seq)
    : app_(app),
      message_id_(std::move(message_id)),
      conversation_id_(std::move(conversation_id)),
      registry_(registry),
      next_seq_(first_seq) {}

std::uint64_t PythonExecutionHandler::next_seq() {
  std::lock_guard lock(seq_mutex_);
  return next_seq_++;
}

// Stamps the event, stores it and returns it for sending. A failed save is only logged, so the
// request still reaches the page when the store does not work.
template <class Event>
database::MessageEvent PythonExecutionHandler::record_event(Event event) {
  // The message's log may already hold events of other writers (the run's
  // streamed steps): the store picks the next free sequence number, so that
  // none of them is replaced. The handler's own counter is the fallback.
  event.base.seq = next_seq();
  database::MessageEvent stored(event);
  if (auto saved = storage::append_message_event_with_next_seq(message_id_, stored); !saved) {
    std::fprintf(stderr, "[PythonExecutionHandler] Failed to persist %s: %s\n",
                 std::is_same_v<Event, database::PythonExecutionRequestEvent> ? "python_execution_request"
                                                                             : "python_execution_response",
                 saved.error().c_str());
  }
  return stored;
}

void PythonExecutionHandler::emit_cancel(const std::string& execution_id, std::string_view reason,
                                         std::string_view failure_line) {
  Json notice{
      {"conversationId", conversation_id_}, {"id", execution_id}, {"messageId", message_id_}, {"reason", reason}};
  if (auto sent = app_.emit("python-execution-cancel", notice.dump()); !sent) {
    // The view need not end in a null byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "[PythonExecutionHandler] %.*s: %s\n", static_cast<int>(failure_line.size()),
                 failure_line.data(), sent.error().c_str());
  }
}

// One full round trip for one execution; the calling thread is blocked throughout. The result is a
// failure built here for a cancelled, timed out or closed wait, and the page's own answer
// otherwise.
PythonExecutionResult PythonExecutionHandler::execute(const PythonExecutionRequest& request, std::uint64_t timeout_ms,
                                                      const framework::CancellationToken* token) {
  auto slot = std::make_shared<ReplySlot>();
  // Registered before the request goes out, as a quick answer would otherwise find no pending
  // execution and be refused.
  registry_.register_execution(message_id_, request.execution_id, slot);

  database::PythonExecutionRequestEvent event;
  event.base.timestamp = now_ms();
  event.id = request.execution_id;
  event.message_id = message_id_;
  event.conversation_id = conversation_id_;
  event.code = request.code;
  event.packages = request.packages;
  event.files = request.files;
  event.timeout = timeout_ms;
  event.return_files = request.return_files;
  database::MessageEvent stored = record_event(event);
  // A failed emit does not end the call: it still waits, and normally runs into the timeout or a
  // cancellation.
  if (auto sent = app_.emit("python-execution-request", database::write_message_event(stored)); !sent) {
    std::fprintf(stderr, "[PythonExecutionHandler] Failed to broadcast python_execution_request to global channel: %s\n",
                 sent.error().c_str());
  }
  std::fprintf(stderr, "[PythonExecutionHandler] Waiting for Python execution: %s\n", request.execution_id.c_str());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto max_ms = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
  // The wait lasts GRACE_MS longer than the timeout given to the page, which leaves room for an
  // answer sent right at the limit. A timeout above the bound sets no deadline, so only an answer,
  // a close or a cancellation ends the wait.
  if (timeout_ms <= max_ms - GRACE_MS) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + GRACE_MS);
  }
  PythonExecutionResult result;
  switch (slot->wait(deadline, token, result)) {
    case ReplySlot::Ended::Cancelled:
      // Taking the entry out makes a late answer fail as not found. The returned false is of no
      // interest here: it means an answer claimed the entry at the same moment, and the
      // cancellation still stands.
      registry_.remove_execution(request.execution_id);
      emit_cancel(request.execution_id, "runtime_cancelled", "Failed to emit python-execution-cancel");
      return failure_result("Python execution cancelled by runtime");
    case ReplySlot::Ended::TimedOut:
      registry_.remove_execution(request.execution_id);
      emit_cancel(request.execution_id, "timeout", "Failed to emit python-execution-cancel on timeout");
      // Reports the timeout as the duration, without the grace time: 5000 gives "timed out after
      // 5000ms".
      return failure_result(fmt::format("Python execution timed out after {}ms", timeout_ms), timeout_ms);
    case ReplySlot::Ended::Closed:
      // The entry is not removed here. Whoever closed the slot has already taken it out of the
      // map, and after a replacement the id belongs to a newer slot that must stay.
      return failure_result("Python execution channel closed unexpectedly");
    case ReplySlot::Ended::Delivered:
      break;
  }
  // A response event is recorded only for an answer that was delivered; the three early returns
  // above leave just the request in the log.
  database::PythonExecutionResponseEvent response;
  response.base.timestamp = now_ms();
  response.id = request.execution_id;
  response.success = result.success;
  response.stdout_text = result.stdout_text;
  response.stderr_text = result.stderr_text;
  response.result = result.result;
  response.error = result.error;
  response.output_files = result.output_files;
  response.duration = result.duration;
  record_event(response);
  return result;
}

// Picks the first text that says something: the result object's "message" or "_msg", then stdout,
// then a fixed sentence or the error. Texts are returned untrimmed. Stdout goes before the error,
// so a failed run that printed "step 1" has that as its message, and its error is found only in
// the separate "error" member.
std::string python_result_message(const PythonExecutionResult& result) {
  if (result.result && result.result->is_object()) {
    for (const char* key : {"message", "_msg"}) {
      auto it = result.result->find(key);
      if (it != result.result->end() && it->is_string() && not_blank(it->get_ref<const std::string&>())) {
        return it->get<std::string>();
      }
    }
  }
  if (result.stdout_text && not_blank(*result.stdout_text)) return *result.stdout_text;
  if (result.success) return "Python code executed successfully.";
  if (result.error) return *result.error;
  return "Execution failed.";
}

// Builds the JSON seen by the model.
json::Json python_result_to_tool_output(const PythonExecutionResult& result) {
  Json files = Json::array();
  for (const auto& f : result.output_files) {
    Json summary{{"name", f.name}, {"path", f.path}};
    if (f.mime_type) summary["mimeType"] = *f.mime_type;
    files.push_back(std::move(summary));
  }
  Json processed;
  if (result.result) {
    processed = *result.result;
    if (processed.is_object()) {
      for (const char* key : {"files", "outputFiles", "output_files"}) {
        // File lists inside the result are replaced by the same short summary as "outputFiles",
        // whatever they held. Keys that are not there are not added.
        if (processed.contains(key)) processed[key] = files;
      }
    }
  }
  // A missing text becomes null, so the output has the same members for every run.
  auto optional_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  return Json{{"success", result.success},
              {"message", python_result_message(result)},
              {"stdout", optional_text(result.stdout_text)},
              {"stderr", optional_text(result.stderr_text)},
              {"result", processed},
              {"error", optional_text(result.error)},
              {"outputFiles", files},
              {"duration", result.duration}};
}

// Reads leniently: a member that is missing or of the wrong type leaves the default in place and
// raises no error. Arguments that are not an object are read as an empty one.
PythonToolRequest read_python_tool_arguments(const json::Json& arguments, std::string execution_id) {
  static const Json empty = Json::object();
  const Json& args = arguments.is_object() ? arguments : empty;
  PythonToolRequest out;
  out.request.execution_id = std::move(execution_id);
  if (auto code = args.find("code"); code != args.end() && code->is_string()) out.request.code = code->get<std::string>();
  out.request.packages = string_list(args, "packages");
  if (auto files = args.find("files"); files != args.end()) {
    // One unreadable element drops the whole list.
    if (auto read = json::read<std::vector<PythonInputFile>>(*files)) out.request.files = std::move(*read);
  }
  // Only integers from 0 upwards are taken. A negative number would turn into a huge unsigned one,
  // and 1500.0 is a float and leaves the default timeout.
  if (auto timeout = args.find("timeout"); timeout != args.end() && timeout->is_number_integer() &&
                                            (timeout->is_number_unsigned() || timeout->get<std::int64_t>() >= 0)) {
    out.timeout_ms = timeout->get<std::uint64_t>();
  }
  out.request.return_files = string_list(args, "returnFiles");
  return out;
}

PythonToolOutcome execute_python_tool(const framework::AppHandle& app, const PythonToolContext& context,
                                      const std::string& call_id, const json::Json& arguments,
                                      const framework::CancellationToken* token) {
  // Checked before anything is registered or sent; the blank id is refused along with the missing
  // one.
  if (!context.conversation_id || !not_blank(*context.conversation_id)) {
    return PythonToolOutcome{Json{{"error", "conversation_id required for Python execution"}}, true};
  }
  // The id under which the events are stored: the tool execution, else the message, else one made
  // from the call, so call "c1" alone gives "runtime-python:c1".
  std::string message_id = context.tool_execution_id ? *context.tool_execution_id
                           : context.message_id      ? *context.message_id
                                                     : "runtime-python:" + call_id;
  PythonExecutionHandler handler(app, std::move(message_id), *context.conversation_id, legacy_interaction_registry());
  // A fresh id for each call, because registering an id that is still pending would close the
  // other call's slot.
  auto tool = read_python_tool_arguments(arguments, "python-" + util::new_uuid_v4());
  // Files of earlier runs follow the call's own; a failed lookup costs only them.
  if (auto earlier = collect_runtime_python_attachments(app, context, tool.request.files)) {
    for (auto& file : *earlier) tool.request.files.push_back(std::move(file));
  } else {
    dev_logger::push_dev_log(
        dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
        fmt::format("[ADAPTER] Failed to collect runtime Python attachments for {}: {}", *context.conversation_id,
                    earlier.error()));
  }
  auto result = handler.execute(tool.request, tool.timeout_ms, token);
  // The second value marks the outcome as an error. A timeout or cancellation ends here as well,
  // as an unsuccessful result with its reason in "error".
  return PythonToolOutcome{python_result_to_tool_output(result), !result.success};
}

}  // namespace zarvo::commands::agent::python
