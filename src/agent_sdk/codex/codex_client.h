#pragma once
// The one Codex app-server of the application: `ensure_codex_client` hands out
// the running client, or starts and initialises a new one when there is none
// or the last one's process ended or its output closed. Every use of the agent
// (the agent SDK commands, the runtime's Codex runs and their cancel paths)
// goes through it, so approval requests seen by one run can be answered by the
// job that resumes it, on the same connection.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_sdk/codex/codex_transport.h"

namespace zarvo::agent_sdk::codex {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using CodexClientResult = std::expected<std::shared_ptr<CodexClient>, std::string>;
using CodexClientReady = std::move_only_function<void(CodexClientResult)>;

// An app-server being started and initialised, on a thread of its own, with
// whoever waits for it.
struct CodexStart {
  std::shared_ptr<CodexClient> client;  // once spawned, while the handshake runs
  std::vector<CodexClientReady> waiters;
};

}  // namespace zarvo::agent_sdk::codex

namespace zarvo::agent_sdk {

// Managed state of the Codex agent client. Each lock guards its own fields and
// is held only while they are read or replaced, never while a child starts or
// answers.
struct AgentSdkState {
  // The device-code sign-in in progress (only the agent SDK commands use it).
  std::mutex pending_login_mutex;
  std::optional<std::string> pending_login;
  // The app-server last started successfully, and the start in progress (at
  // most one at a time: later callers wait for it).
  std::mutex client_mutex;
  std::condition_variable start_ended;
  std::shared_ptr<codex::CodexClient> client;
  std::shared_ptr<codex::CodexStart> starting;
  int starts_running = 0;
  bool shut_down = false;

  AgentSdkState() = default;
  // Gives up a start in progress and waits for its thread.
  ~AgentSdkState();
};

}  // namespace zarvo::agent_sdk

namespace zarvo::agent_sdk::codex {

// `deadline` is the caller's own limit (a cancel path's short timer): past it
// the call gives up, and a child it was starting is stopped.
CodexClientResult ensure_codex_client(AgentSdkState& state, Deadline deadline = std::nullopt);
// The same without waiting: `on_ready` runs at once with a running client, or
// on the starting thread when the start ends.
void ensure_codex_client_async(AgentSdkState& state, Deadline deadline, CodexClientReady on_ready);
// Starts a new app-server with its reader threads running (not initialised).
std::expected<std::shared_ptr<CodexClient>, std::string> spawn_codex_client();
std::expected<void, std::string> initialize_codex_client(CodexClient& client, Deadline deadline = std::nullopt);

CodexReply codex_request(AgentSdkState& state, std::string_view method, const json::Json& params,
                         Deadline deadline = std::nullopt);
// One request to the shared app-server, holding no thread while it waits:
// `on_reply` runs once, from the thread that ends the request.
void codex_request_async(AgentSdkState& state, std::string_view method, json::Json params, Deadline deadline,
                         CodexReplyHandler on_reply);
std::expected<void, std::string> codex_respond(AgentSdkState& state, std::int64_t id, const json::Json& result);

// At exit: the client and a start in progress are given up (their requests
// fail at once) and every child being stopped is waited for.
void shutdown_codex_client(AgentSdkState& state);

// `ZARVO_CODEX_REQUEST_TIMEOUT_MS` when it is a positive number, else 60 s.
std::chrono::milliseconds codex_request_timeout();

}  // namespace zarvo::agent_sdk::codex
