#pragma once
// The connection to one running Codex app-server and the JSON-RPC lines that
// move over it: one compact JSON object per line on the child's standard
// input and output, requests with an integer id answered by responses with
// the same id, and the app-server's own notifications and requests, which go
// to the broadcast. Its standard error is copied, with secrets masked, into
// the developer log.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_sdk/codex/codex_events.h"
#include "json/json.h"
#include "util/piped_child.h"

namespace zarvo::agent_sdk::codex {

using CodexReply = std::expected<json::Json, std::string>;
using Clock = std::chrono::steady_clock;
// Called once with a request's answer or failure: on the reader thread, the
// writer thread, the deadline thread or the caller's own, so it must be quick.
using CodexReplyHandler = std::move_only_function<void(CodexReply)>;

// Requests waiting for their answer, by id, and their deadlines. A thread of
// the client's own fails each request whose deadline passed, so nobody has to
// hold a thread to time a request out.
struct CodexPending {
  struct Waiter {
    CodexReplyHandler on_reply;
    std::string method;
    std::multimap<Clock::time_point, std::int64_t>::iterator deadline;
  };
  std::mutex mutex;
  std::condition_variable deadlines_changed;
  std::map<std::int64_t, Waiter> waiting;
  std::multimap<Clock::time_point, std::int64_t> deadlines;
  // When the deadline thread wakes next by itself (max: only when told; min:
  // it is awake and looks again). Only an earlier deadline needs to wake it,
  // so one request at a time costs that thread nothing.
  Clock::time_point wakes_at = Clock::time_point::min();
  // Why no answer can come any more (the output ended, the client was given
  // up): later requests fail at once with it.
  std::optional<std::string> closed;
};

// Lines waiting for the one writer of the app-server's input. A caller only
// ever tries one non-blocking write, when nobody else is writing; whatever the
// pipe does not take at once goes to the writer thread. A child that stops
// reading thus holds only the writer, and giving the client up needs no lock
// the writer holds.
struct CodexOutbox {
  struct Line {
    std::string text;
    // The request this line carries (0: none), failed when its line cannot be written.
    std::int64_t request_id = 0;
    std::move_only_function<void(std::expected<void, std::string>)> written;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Line> queue;
  // The input (non-blocking), closed by the writer thread; and whether a
  // caller or the writer is writing to it now (one at a time keeps the order).
  int fd = -1;
  bool busy = false;
  bool closing = false;
  // The first write failure: later lines fail at once with it.
  std::optional<std::string> failed;
};

// Requests of the app-server not answered yet, with the members of their
// params that name what they are about (IDENTITY): an answer goes only to a
// request this app-server asked (ids restart with each process). Bounded: the
// oldest are forgotten when runs that saw them died.
struct CodexAsked {
  static constexpr std::size_t MAX = 1024;
  static constexpr std::array<const char*, 3> IDENTITY = {"threadId", "turnId", "itemId"};
  std::mutex mutex;
  std::map<std::int64_t, json::Json> params;
};

struct CodexClient {
  std::shared_ptr<CodexPending> pending = std::make_shared<CodexPending>();
  std::shared_ptr<CodexOutbox> outbox = std::make_shared<CodexOutbox>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CodexEvents> events = std::make_shared<CodexEvents>();
  std::shared_ptr<CodexAsked> asked = std::make_shared<CodexAsked>();
  std::mutex child_mutex;
  std::unique_ptr<util::PipedChild> child;
  std::atomic<std::int64_t> next_id{1};
  // How long a request waits for its answer (and a write for room in the pipe).
  std::chrono::milliseconds request_timeout{60'000};

  // The child is given up as `give_up` does.
  ~CodexClient();
  // Its input closes at once, then SIGTERM and SIGKILL to its group follow in
  // the background, and it is reaped; requests still waiting fail with `reason`.
  void give_up(const std::string& reason);
  // Whether the app-server has ended (asked without waiting).
  bool exited();
  // Whether this app-server asked `id` with these params (the members of
  // CodexAsked::IDENTITY, where given, must agree) and has had no answer yet.
  bool awaits_answer(std::int64_t id, const json::Json& params);
};

// The line limit on standard output: one message past it ends the reader
// (a runaway child cannot grow our memory without bound).
inline constexpr std::size_t CODEX_MAX_LINE = 16 * 1024 * 1024;
// How long a given-up child gets after its input closes, and again after SIGTERM.
inline constexpr std::chrono::milliseconds CODEX_STOP_GRACE{2000};

// Writes one message, waiting until the writer has written it (or failed).
std::expected<void, std::string> write_codex_message(CodexClient& client, const json::Json& message);
// One request and its answer, waiting at most the client's request time-out
// or until `deadline`, whichever comes first.
CodexReply send_codex_request(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<Clock::time_point> deadline = std::nullopt);
// The same without waiting: `on_reply` gets the answer or the failure (the
// time-out included) once, from whichever thread ends the request.
void send_codex_request_async(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<Clock::time_point> deadline, CodexReplyHandler on_reply);
// Every request still waiting fails with `reason`, and later ones fail at once.
void fail_codex_requests(CodexPending& pending, const std::string& reason);

// Bodies of the client's threads. The readers own their pipe and close it;
// the writer closes the outbox's input when the client is given up.
void read_codex_stdout(int fd, std::shared_ptr<CodexPending> pending, std::shared_ptr<CodexEvents> events,
                       std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<CodexAsked> asked);
void read_codex_stderr(int fd);
void write_codex_stdin(std::shared_ptr<CodexOutbox> outbox, std::shared_ptr<CodexPending> pending,
                       std::chrono::milliseconds write_timeout);
void expire_codex_requests(std::shared_ptr<CodexPending> pending);

// Masks the values of "access_token", "refresh_token", "id_token", "api_key",
// "userCode" and the camelCase "accessToken", "refreshToken", "idToken" and
// "apiKey" (keys included) in one line of the app-server's log, and the value
// of an environment assignment whose name the developer log masks
// ("OPENAI_API_KEY=...", "GITHUB_TOKEN=...").
std::string redact_codex_log(std::string_view line);
// Removes terminal escape sequences (colours, cursor moves, titles).
std::string strip_ansi_escapes(std::string_view line);

}  // namespace zarvo::agent_sdk::codex
