/*
 * Reads one Codex turn from its subscription until something ends it, and reports that end as an
 * empty success or an error text. The loop takes one message at a time, skips those of another
 * thread or turn, and sends approval requests to the wait or replay steps and the rest to the
 * notification step. The other functions are stateless readers of a single message. The loop keeps
 * nothing between messages either, so what a turn gathers lives behind the CodexLoopSteps
 * callbacks. A new approval ends the loop with the result of its wait step, while a replayed one
 * is answered and reading goes on.
 */
#include "runtime/executor/codex_message_loop.h"

#include <fmt/format.h>

#include <limits>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "json/members.h"
#include "runtime/executor/codex_thread_config.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

// Falls back to the whole message, so the readers below also accept a bare params object. The
// result points into `message` and must not outlive it.
const json::Json& params_of(const json::Json& message) {
  if (message.is_object()) {
    if (auto it = message.find("params"); it != message.end()) return *it;
  }
  return message;
}

std::optional<std::int64_t> request_id_of(const json::Json& message) { return json::member_int64(message, "id"); }

}  // namespace

// A method outside these three goes to the notification step, so another kind of approval has to
// be listed here before it can become a wait.
bool is_codex_approval_method(std::string_view method) {
  return method == "item/fileChange/requestApproval" || method == "item/permissions/requestApproval" ||
         method == "item/commandExecution/requestApproval";
}

// A message without a string "threadId" passes the thread check, but once the turn id is known, a
// message whose own turn id does not equal it is dropped.
bool codex_message_matches_turn(const json::Json& message, const std::string& thread_id,
                                const std::optional<std::string>& turn_id) {
  const json::Json& params = params_of(message);
  if (params.is_object()) {
    auto thread = params.find("threadId");
    if (thread != params.end() && thread->is_string() && thread->get_ref<const std::string&>() != thread_id) {
      return false;
    }
  }
  if (!turn_id) return true;
  return codex_turn_id_of(params) == turn_id;
}

// A blank error text falls back to the fixed sentence, so the failure is not reported as an empty
// string.
std::string codex_transport_closed_error(const json::Json& message) {
  if (message.is_object()) {
    auto params = message.find("params");
    if (params != message.end() && params->is_object()) {
      auto error = params->find("error");
      if (error != params->end() && error->is_string()) {
        auto trimmed = util::trim_unicode(error->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return "Codex app-server transport closed";
}

// A null "error" counts as none. {"error":{"message":"quota"}} gives "quota", while
// {"error":{"code":7}} has no message and gives the object itself as JSON text.
std::optional<std::string> codex_turn_error_detail(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto error = value.find("error");
  if (error == value.end() || error->is_null()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return json::dump(*error);
}

// A missing or non-string status counts as success, but an unknown one such as "paused" is an
// error. {"turn":{"status":"failed"},"error":"quota"} gives "Codex turn failed: quota": the turn
// has no error of its own, so the one beside it is used.
CodexStep codex_turn_terminal_result(const json::Json& message) {
  const json::Json& params = params_of(message);
  const json::Json* turn = &params;
  if (params.is_object()) {
    if (auto it = params.find("turn"); it != params.end()) turn = &*it;
  }
  const json::Json* status = nullptr;
  if (turn->is_object() && turn->contains("status")) status = &(*turn)["status"];
  else if (params.is_object() && params.contains("status")) status = &params["status"];
  if (!status || !status->is_string()) return {};
  const std::string& s = status->get_ref<const std::string&>();
  if (s == "completed") return {};
  if (s == "failed" || s == "cancelled" || s == "canceled" || s == "interrupted") {
    auto detail = codex_turn_error_detail(*turn);
    if (!detail && turn != &params) detail = codex_turn_error_detail(params);
    return std::unexpected(fmt::format("Codex turn {}{}", s, detail ? ": " + *detail : std::string()));
  }
  return std::unexpected(fmt::format("Codex turn completed with unsupported terminal status `{}`", s));
}

CodexStep run_codex_message_loop(CodexSubscription& subscription, const CodexTurnRef& turn,
                                 const framework::CancellationToken& token, const CodexLoopSteps& steps) {
  // Without a turn id there is nothing to name in the request, so none is sent. The three seconds
  // bound how long an ending run is held up here.
  auto interrupt = [&] {
    if (turn.turn_id && steps.interrupt) {
      steps.interrupt({{"threadId", turn.thread_id}, {"turnId", *turn.turn_id}}, std::chrono::seconds(3));
    }
  };
  while (true) {
    CodexNext next = subscription.next(token);
    if (std::holds_alternative<CodexCancelled>(next)) {
      interrupt();
      return std::unexpected(std::string(CODEX_CANCELLED));
    }
    if (auto* lagged = std::get_if<CodexLagged>(&next)) {
      // A dropped message may be the turn's "turn/completed" or an approval
      // request; reading on could wait forever, so the turn fails instead.
      return std::unexpected(
          fmt::format("Codex event stream fell behind: {} messages were lost", lagged->missed));
    }
    if (auto* closed = std::get_if<CodexClosed>(&next)) {
      return std::unexpected(fmt::format("Codex event stream closed: {}", closed->cause));
    }
    const json::Json& message = std::get<json::Json>(next);
    const std::string method = json::string_or_empty(message, "method");
    // Checked before the turn filter: the closing message carries only an error, so with a known
    // turn id the filter would drop it and the loop would go on reading.
    if (method == CODEX_TRANSPORT_CLOSED_METHOD) return std::unexpected(codex_transport_closed_error(message));
    if (!codex_message_matches_turn(message, turn.thread_id, turn.turn_id)) continue;
    if (is_codex_approval_method(method)) {
      // Tested before create_wait, since a request the user has already decided would otherwise
      // become a second wait.
      if (steps.matches_replayed && steps.matches_replayed(message)) {
        if (auto answered = steps.answer_replayed(request_id_of(message)); !answered) return answered;
        // The answer has already been sent at this point, so a failed store is logged and the turn
        // goes on.
        if (auto stored = steps.persist_replayed_id(message); !stored) {
          dev_logger::push_dev_log(
              dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
              fmt::format("[Codex] Failed to persist replayed approval request id: {}", stored.error()));
        }
        continue;
      }
      return steps.create_wait(message);
    }
    if (auto handled = steps.handle_notification(message); !handled) {
      // The run fails here (an answer past its bound, a failed write): the
      // agent is told to stop the turn rather than work on for nobody.
      interrupt();
      return handled;
    }
    // The file changes are finished before the status is read, so this also happens for a failed
    // turn. An error from that step is returned in place of the turn's own result.
    if (method == "turn/completed") {
      if (auto completed = steps.complete_file_changes(); !completed) return completed;
      return codex_turn_terminal_result(message);
    }
  }
}

}  // namespace zarvo::runtime::executor
