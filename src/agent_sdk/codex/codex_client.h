#pragma once
// The one Codex app-server of the application: `ensure_codex_client` hands out
// the running client, or starts and initialises a new one when there is none
// or the last one's process ended or its output closed. Every use of the agent
// (the agent SDK commands, the runtime's Codex runs and their cancel paths)
// goes through it, so approval requests seen by one run can be answered by the
// job that resumes it, on the same connection.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_sdk/codex/codex_transport.h"

namespace zarvo::agent_sdk {

// Managed state of the Codex agent client. Each lock guards its own field and
// is held only while that field is read or replaced, never during a request.
struct AgentSdkState {
  // The device-code sign-in in progress (only the agent SDK commands use it).
  std::mutex pending_login_mutex;
  std::optional<std::string> pending_login;
  // The app-server last started successfully. Held while a client is checked
  // or started: at most one start runs at a time.
  std::timed_mutex client_mutex;
  std::shared_ptr<codex::CodexClient> client;
};

}  // namespace zarvo::agent_sdk

namespace zarvo::agent_sdk::codex {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `deadline` is the caller's own limit (a cancel path's short timer): past it
// the call gives up, and a child it was starting is stopped.
std::expected<std::shared_ptr<CodexClient>, std::string> ensure_codex_client(AgentSdkState& state,
                                                                            Deadline deadline = std::nullopt);
// Starts a new app-server with its reader threads running (not initialised).
std::expected<std::shared_ptr<CodexClient>, std::string> spawn_codex_client();
std::expected<void, std::string> initialize_codex_client(CodexClient& client, Deadline deadline = std::nullopt);

CodexReply codex_request(AgentSdkState& state, std::string_view method, const json::Json& params,
                         Deadline deadline = std::nullopt);
std::expected<void, std::string> codex_respond(AgentSdkState& state, std::int64_t id, const json::Json& result);

// At exit: the client is given up and every child being stopped is waited for.
void shutdown_codex_client(AgentSdkState& state);

// `ZARVO_CODEX_REQUEST_TIMEOUT_MS` when it is a positive number, else 60 s.
std::chrono::milliseconds codex_request_timeout();

}  // namespace zarvo::agent_sdk::codex
