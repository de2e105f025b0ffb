#pragma once
// The reading of one Codex turn: the app-server's notifications go to the
// turn's stream output, an approval request becomes a runtime wait (or is
// answered again when it repeats the one the user already decided), and the
// turn ends on "turn/completed", a lost connection, a lost message or the
// run's cancellation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "agent_sdk/codex/codex_events.h"
#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view CODEX_CANCELLED = "agent_sdk execution cancelled";

// The app-server's broadcast, as the turn reads it.
using agent_sdk::codex::CODEX_TRANSPORT_CLOSED_METHOD;
using agent_sdk::codex::CodexCancelled;
using agent_sdk::codex::CodexClosed;
using agent_sdk::codex::CodexLagged;
using agent_sdk::codex::CodexNext;
using agent_sdk::codex::CodexSubscription;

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
