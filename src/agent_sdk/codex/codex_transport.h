#pragma once
// The connection to one running Codex app-server and the JSON-RPC lines that
// move over it: one compact JSON object per line on the child's standard
// input and output, requests with an integer id answered by responses with
// the same id, and the app-server's own notifications and requests, which go
// to the broadcast. Its standard error is copied, with secrets masked, into
// the developer log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_sdk/codex/codex_events.h"
#include "json/json.h"
#include "util/piped_child.h"

namespace zarvo::agent_sdk::codex {

using CodexReply = std::expected<json::Json, std::string>;

// Requests waiting for their answer, by id.
struct CodexPending {
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<std::promise<CodexReply>>> waiting;
};

// Requests of the app-server not answered yet, with their params: an answer
// goes only to a request this app-server asked (ids restart with each
// process). Bounded: the oldest are forgotten when runs that saw them died.
struct CodexAsked {
  static constexpr std::size_t MAX = 1024;
  std::mutex mutex;
  std::map<std::int64_t, json::Json> params;
};

struct CodexClient {
  std::shared_ptr<CodexPending> pending = std::make_shared<CodexPending>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CodexEvents> events = std::make_shared<CodexEvents>();
  std::shared_ptr<CodexAsked> asked = std::make_shared<CodexAsked>();
  std::mutex child_mutex;
  std::unique_ptr<util::PipedChild> child;
  std::mutex stdin_mutex;
  std::atomic<std::int64_t> next_id{1};
  // How long a request waits for its answer (and a write for room in the pipe).
  std::chrono::milliseconds request_timeout{60'000};

  // The child is given up: its input closes at once, then SIGTERM and SIGKILL
  // to its group follow in the background, and it is reaped.
  ~CodexClient();
  // Whether the app-server has ended (asked without waiting).
  bool exited();
  // Whether this app-server asked `id` with these params ("threadId",
  // "turnId" and "itemId", where given, must agree) and has had no answer yet.
  bool awaits_answer(std::int64_t id, const json::Json& params);
};

// The line limit on standard output: one message past it ends the reader
// (a runaway child cannot grow our memory without bound).
inline constexpr std::size_t CODEX_MAX_LINE = 16 * 1024 * 1024;
// How long a given-up child gets after its input closes, and again after SIGTERM.
inline constexpr std::chrono::milliseconds CODEX_STOP_GRACE{2000};

std::expected<void, std::string> write_codex_message(CodexClient& client, const json::Json& message);
// One request and its answer, waiting at most the client's request time-out
// or until `deadline`, whichever comes first.
CodexReply send_codex_request(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Bodies of the two reader threads; each owns its pipe and closes it.
void read_codex_stdout(int fd, std::shared_ptr<CodexPending> pending, std::shared_ptr<CodexEvents> events,
                       std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<CodexAsked> asked);
void read_codex_stderr(int fd);

// Masks the values of "access_token", "refresh_token", "id_token", "api_key",
// "userCode" and the camelCase "accessToken", "refreshToken", "idToken" and
// "apiKey" (keys included) in one line of the app-server's log.
std::string redact_codex_log(std::string_view line);
// Removes terminal escape sequences (colours, cursor moves, titles).
std::string strip_ansi_escapes(std::string_view line);

}  // namespace zarvo::agent_sdk::codex
