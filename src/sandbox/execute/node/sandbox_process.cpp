#include "sandbox/execute/node/sandbox_process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "sandbox/execute/node/sandbox_spawn.h"
#include "sandbox/execute/node/tree_walk.h"
#include "util/child_process.h"
#include "util/utf8.h"
#include "util/work_pool.h"

namespace zarvo::sandbox {

CappedOutput::CappedOutput(std::uint64_t limit) : max(limit) { bytes.reserve(std::min<std::uint64_t>(limit, 8192)); }

void CappedOutput::append(std::string_view chunk) {
  total += chunk.size();
  std::uint64_t room = bytes.size() < max ? max - bytes.size() : 0;
  std::uint64_t keep = std::min<std::uint64_t>(room, chunk.size());
  bytes.append(chunk.substr(0, keep));
  if (chunk.size() > keep) truncated = true;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// Bridge calls answered at once; more wait in the pool's queue, and beyond
// that the output is not read until answers come back.
constexpr std::size_t kBridgeThreads = 8;
constexpr std::size_t kBridgeQueue = 64;
// After the program has ended, its output is read to the end within this
// time; a descendant that kept the pipe open cannot hold the run.
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kStatusLimit = 64 * 1024;
// How often the run folder's size is looked at while the program runs.
constexpr auto kDiskCheckEvery = std::chrono::milliseconds(200);

// `now` plus the time limit, or the clock's end for a limit it cannot hold
// (a policy may say 2^64-1 ms): never a sum that wraps into the past.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t timeout_ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (room <= 0 || timeout_ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

// Answers handed from the call workers to the supervision loop.
struct AnswerQueue {
  std::mutex lock;
  std::deque<McpBridgeResponse> answers;
  int wake_fd = -1;  // eventfd: an answer arrived, or the run was cancelled
  bool closed = false;

  ~AnswerQueue() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void push(McpBridgeResponse answer) {
    {
      std::lock_guard guard(lock);
      if (closed) return;  // the run is over: the answer has nowhere to go
      answers.push_back(std::move(answer));
    }
    wake();
  }
};

struct Attempt {
  SandboxProcessOutcome outcome;
  bool ran = false;          // the program itself started (bubblewrap said so, or no wrapper)
  bool produced = false;     // the program wrote output or bridge lines (standard error aside: the wrapper writes there)
  int wrapper_status = 0;    // exit status of bubblewrap when it ended without running the program
};

class Supervisor {
 public:
  Supervisor(const SandboxProcessRequest& request, const SandboxNodeLaunch& launch)
      : request_(request), launch_(launch), stdout_(request.max_stdout_bytes), stderr_(request.max_stderr_bytes) {}

  std::expected<Attempt, std::string> run();

 private:
  void dispatch_line(std::string_view line, bool cut);
  void start_call(McpBridgeCall call);
  void take_answers();
  bool write_stdin();
  void read_stream(util::Fd& fd, bool is_stdout);

  const SandboxProcessRequest& request_;
  const SandboxNodeLaunch& launch_;
  std::unique_ptr<SpawnedSandbox> child_;
  CappedOutput stdout_;
  CappedOutput stderr_;
  BridgeLineSplitter splitter_;
  std::string status_text_;
  std::string pending_input_;  // answer lines not yet taken by the child
  std::deque<McpBridgeCall> deferred_;
  std::vector<SandboxMcpCallSummary> calls_;
  std::shared_ptr<AnswerQueue> queue_;
  std::unique_ptr<util::WorkPool> pool_;
  framework::CancellationToken run_token_;
  bool produced_ = false;
  TreeCount disk_base_;  // the run folder before the program started
  // Which bound the run folder has grown past, if any. While the program
  // runs it can move folders under the count, which is then tried again at
  // the next look; once it is gone (`final`) nothing moves, and a tree that
  // still cannot be counted is not kept.
  enum class Grown { No, Bytes, Entries };
  Grown grown_past_limit(bool final) const {
    const auto past = [](std::uint64_t base, std::uint64_t room) {
      return room == 0 || base > UINT64_MAX - room ? UINT64_MAX : base + room;
    };
    const TreeCount now = count_tree(launch_.bounds.run_dir, past(disk_base_.entries, request_.max_entries),
                                     past(disk_base_.bytes, request_.max_disk_bytes));
    if (request_.max_disk_bytes && now.bytes > disk_base_.bytes &&
        now.bytes - disk_base_.bytes >= request_.max_disk_bytes) {
      return Grown::Bytes;
    }
    if (request_.max_entries && now.entries > disk_base_.entries &&
        now.entries - disk_base_.entries > request_.max_entries) {
      return Grown::Entries;
    }
    return now.changed && final ? Grown::Entries : Grown::No;
  }
};

void Supervisor::dispatch_line(std::string_view line, bool cut) {
  produced_ = true;
  if (cut) {
    // A line cut at the bound is never a bridge line: its JSON is incomplete.
    // A call among them is refused at once, so its caller is not left waiting.
    if (auto refused = answer_cut_bridge_call(line)) {
      pending_input_ += bridge_response_line(*refused);
      return;
    }
    stdout_.append(line);
    return;
  }
  auto event = classify_bridge_line(line);
  if (auto* call = std::get_if<McpBridgeCall>(&event)) {
    start_call(std::move(*call));
  } else if (auto* summary = std::get_if<SandboxMcpCallSummary>(&event)) {
    if (request_.skill_call_bindings.contains(summary->binding)) {
      calls_.push_back(std::move(*summary));
    } else {
      stdout_.append(line);
    }
  } else {
    stdout_.append(std::get<BridgeOutputLine>(event).bytes);
  }
}

void Supervisor::start_call(McpBridgeCall call) {
  if (!pool_) pool_ = std::make_unique<util::WorkPool>(kBridgeThreads, kBridgeQueue);
  auto queue = queue_;
  auto handler = request_.on_call;
  auto token = run_token_;
  auto task = [queue, handler, token, call]() mutable {
    McpBridgeResponse answer;
    if (!handler) {
      answer = bridge_error_response(call.id, nullptr, "MCP binding is not loaded for this execute call");
    } else {
      try {
        answer = handler(call, token);
      } catch (const std::exception& e) {
        answer = bridge_error_response(call.id, nullptr, e.what());
      }
    }
    queue->push(std::move(answer));
  };
  if (!deferred_.empty() || !pool_->try_post(task)) deferred_.push_back(std::move(call));
}

void Supervisor::take_answers() {
  std::deque<McpBridgeResponse> answers;
  {
    std::lock_guard guard(queue_->lock);
    answers.swap(queue_->answers);
  }
  for (auto& answer : answers) {
    if (auto summary = summarize_mcp_bridge_call(answer)) calls_.push_back(std::move(*summary));
    pending_input_ += bridge_response_line(answer);
  }
  // Calls that waited for room in the pool.
  while (!deferred_.empty()) {
    auto call = deferred_.front();
    auto queue = queue_;
    auto handler = request_.on_call;
    auto token = run_token_;
    bool posted = pool_->try_post([queue, handler, token, call]() mutable {
      McpBridgeResponse answer;
      try {
        answer = handler ? handler(call, token)
                         : bridge_error_response(call.id, nullptr, "MCP binding is not loaded for this execute call");
      } catch (const std::exception& e) {
        answer = bridge_error_response(call.id, nullptr, e.what());
      }
      queue->push(std::move(answer));
    });
    if (!posted) break;
    deferred_.pop_front();
  }
}

// Writes what the child will take now; false once its input is gone (the
// answers are then dropped, as the child can no longer read them).
bool Supervisor::write_stdin() {
  while (!pending_input_.empty()) {
    ssize_t n = ::write(child_->stdin_fd.get(), pending_input_.data(), pending_input_.size());
    if (n > 0) {
      pending_input_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    pending_input_.clear();
    return false;
  }
  return true;
}

void Supervisor::read_stream(util::Fd& fd, bool is_stdout) {
  char buffer[kReadChunk];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (is_stdout) {
        splitter_.feed(chunk, [this](std::string_view line, bool cut) { dispatch_line(line, cut); });
      } else {
        stderr_.append(chunk);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of the stream, or a read error: this stream is done.
    if (is_stdout) splitter_.finish([this](std::string_view line, bool cut) { dispatch_line(line, cut); });
    fd.reset();
    return;
  }
}

std::expected<Attempt, std::string> Supervisor::run() {
  const bool watch_disk = (request_.max_disk_bytes > 0 || request_.max_entries > 0) && !launch_.bounds.run_dir.empty();
  if (watch_disk) disk_base_ = count_tree(launch_.bounds.run_dir);
  auto spawned = spawn_confined(launch_, request_.work_dir);
  if (!spawned) return std::unexpected(fmt::format("{}{}", SPAWN_FAILED, spawned.error()));
  child_ = std::make_unique<SpawnedSandbox>(std::move(*spawned));

  queue_ = std::make_shared<AnswerQueue>();
  queue_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  run_token_ = request_.cancel ? request_.cancel->child() : framework::CancellationToken();
  std::uint64_t cancel_hook = 0;
  if (request_.cancel) {
    std::weak_ptr<AnswerQueue> weak = queue_;
    cancel_hook = request_.cancel->on_cancel([weak] {
      if (auto q = weak.lock()) q->wake();
    });
  }

  Attempt attempt;
  auto& out = attempt.outcome;
  bool done = false;
  bool timed_out = false;
  bool cancelled = false;
  bool bwrap_reported_exit = false;
  bool disk_exceeded = false;
  bool entries_exceeded = false;
  auto next_disk_check = Clock::now() + kDiskCheckEvery;
  const auto deadline = deadline_after(Clock::now(), request_.timeout_ms);
  std::optional<Clock::time_point> drain_deadline;

  while (true) {
    if (done && !child_->stdout_fd && !child_->stderr_fd) break;
    auto now = Clock::now();
    if (!done && request_.cancel && request_.cancel->is_cancelled()) {
      cancelled = done = true;
      child_->kill_all();
    }
    if (!done && now >= deadline) {
      timed_out = done = true;
      child_->kill_all();
    }
    if (!done && watch_disk && now >= next_disk_check) {
      if (auto grown = grown_past_limit(false); grown != Grown::No) {
        (grown == Grown::Bytes ? disk_exceeded : entries_exceeded) = done = true;
        child_->kill_all();
      }
      next_disk_check = Clock::now() + kDiskCheckEvery;
    }
    if (done && !drain_deadline) drain_deadline = Clock::now() + kDrainLimit;
    if (drain_deadline && Clock::now() >= *drain_deadline) break;

    pollfd fds[6];
    int count = 0;
    int i_out = -1, i_err = -1, i_status = -1, i_wake = -1, i_in = -1;
    // While calls wait for room, the output waits too: the child's own
    // writes then block, as a bounded channel would make them.
    if (child_->stdout_fd && deferred_.size() < kBridgeQueue) {
      i_out = count;
      fds[count++] = {child_->stdout_fd.get(), POLLIN, 0};
    }
    if (child_->stderr_fd) {
      i_err = count;
      fds[count++] = {child_->stderr_fd.get(), POLLIN, 0};
    }
    if (child_->status_fd) {
      i_status = count;
      fds[count++] = {child_->status_fd.get(), POLLIN, 0};
    }
    i_wake = count;
    fds[count++] = {queue_->wake_fd, POLLIN, 0};
    if (!done && child_->pidfd) {
      fds[count++] = {child_->pidfd.get(), POLLIN, 0};
    }
    if (!pending_input_.empty() && child_->stdin_fd) {
      i_in = count;
      fds[count++] = {child_->stdin_fd.get(), POLLOUT, 0};
    }
    auto until = done ? *drain_deadline : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    // Without a process descriptor the exit is found by polling.
    if (!child_->pidfd) wait = std::min<long long>(wait, 50);
    if (!done && watch_disk) {
      wait = std::min<long long>(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_disk_check - Clock::now()).count() + 1);
    }
    wait = std::clamp<long long>(wait, 0, 60'000);
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("Failed to wait for sandbox process: {}", std::strerror(errno)));
    if (ready <= 0 && child_->pidfd) continue;

    if (i_wake >= 0 && fds[i_wake].revents) {
      std::uint64_t n = 0;
      (void)!::read(queue_->wake_fd, &n, sizeof n);
      take_answers();
    }
    if (i_status >= 0 && fds[i_status].revents) {
      char buffer[1024];
      ssize_t n = ::read(child_->status_fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (status_text_.size() < kStatusLimit) status_text_.append(buffer, static_cast<std::size_t>(n));
        if (status_text_.find("\"exit-code\"") != std::string::npos) bwrap_reported_exit = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        child_->status_fd.reset();
      }
    }
    if (i_out >= 0 && fds[i_out].revents) read_stream(child_->stdout_fd, true);
    if (i_err >= 0 && fds[i_err].revents) read_stream(child_->stderr_fd, false);
    if (!pending_input_.empty() && child_->stdin_fd && (i_in < 0 || fds[i_in].revents)) {
      if (!write_stdin()) {
        child_->stdin_fd.reset();
      }
    }
    if (!done && child_->try_reap()) {
      done = true;
      // The caller's cancellation is looked at once a pass, before the wait:
      // one that came during this pass (the answer just written may be what
      // ended the program) still ended the run.
      cancelled = request_.cancel && request_.cancel->is_cancelled();
      int status = child_->wait_status;
      // A signal is told as the shell tells it, 128 plus its number: that is
      // all bubblewrap passes on, and a run must read the same under every
      // confinement.
      if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        out.exit_code = 128 + WTERMSIG(status);
      }
      // Everything the program started goes with it.
      child_->kill_all();
    }
  }

  // The run is over: calls still in flight are cancelled and their answers
  // dropped; the process and its descendants are gone.
  {
    std::lock_guard guard(queue_->lock);
    queue_->closed = true;
  }
  run_token_.cancel();
  if (request_.cancel && cancel_hook) request_.cancel->remove_callback(cancel_hook);
  child_->kill_all();
  if (!child_->reaped) {
    int status = 0;
    while (::waitpid(child_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_->reaped = true;
    child_->wait_status = status;
  }
  // Read what the status descriptor still holds: the exit record may come
  // after the exit was seen.
  if (child_->status_fd) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(child_->status_fd.get(), buffer, sizeof buffer)) > 0 && status_text_.size() < kStatusLimit) {
      status_text_.append(buffer, static_cast<std::size_t>(n));
    }
    if (status_text_.find("\"exit-code\"") != std::string::npos) bwrap_reported_exit = true;
  }

  // A file that hit its size limit ended the program with SIGXFSZ (which
  // bubblewrap passes on only as an exit status); either way the run folder
  // then holds a file of the limit's size, which the last look finds. The
  // last look is taken however the run ended: a run that timed out or was
  // cancelled keeps nothing past the bounds either.
  if (watch_disk && !disk_exceeded && !entries_exceeded) {
    const bool file_limit_hit = WIFSIGNALED(child_->wait_status) && WTERMSIG(child_->wait_status) == SIGXFSZ;
    const Grown grown = grown_past_limit(true);
    disk_exceeded = file_limit_hit || grown == Grown::Bytes;
    entries_exceeded = !disk_exceeded && grown == Grown::Entries;
  }
  if (timed_out || cancelled || disk_exceeded || entries_exceeded) {
    out.exit_code.reset();
    out.signal.reset();
  }
  if (launch_.confinement == SandboxConfinement::Bubblewrap) {
    attempt.ran = bwrap_reported_exit;
    attempt.wrapper_status = WIFEXITED(child_->wait_status) ? WEXITSTATUS(child_->wait_status) : -1;
  } else {
    attempt.ran = true;
  }
  attempt.produced = produced_ || !calls_.empty();
  out.timed_out = timed_out;
  out.cancelled = cancelled;
  out.disk_limit_exceeded = disk_exceeded;
  out.entry_limit_exceeded = entries_exceeded;
  out.stdout_bytes = stdout_.total + splitter_.skipped_bytes();
  out.stdout_truncated = stdout_.truncated || splitter_.skipped_bytes() > 0;
  out.stderr_bytes = stderr_.total;
  out.stderr_truncated = stderr_.truncated;
  out.stdout_text = util::utf8_lossy(stdout_.bytes);
  out.stderr_text = util::utf8_lossy(stderr_.bytes);
  out.hardening = launch_.hardening;
  if (!child_->confinement_note.empty()) {
    out.hardening.detail = out.hardening.detail ? *out.hardening.detail + "; " + child_->confinement_note
                                                : child_->confinement_note;
  }
  out.mcp_calls = std::move(calls_);
  return attempt;
}

}  // namespace

std::expected<SandboxProcessOutcome, std::string> run_sandbox_process(const SandboxProcessRequest& request) {
  util::ignore_sigpipe_once();
  Supervisor first(request, request.launch);
  auto attempt = first.run();
  std::optional<SandboxNodeLaunch> replacement;
  if (!attempt) {
    if (request.launch.confinement == SandboxConfinement::Bubblewrap && attempt.error().starts_with(SPAWN_FAILED)) {
      replacement = best_effort_hardening_fallback(request.launch, attempt.error().substr(SPAWN_FAILED.size()));
    }
    if (!replacement) return std::unexpected(attempt.error());
  } else {
    auto& a = *attempt;
    // Only a wrapper that ended without ever starting the program is
    // replaced: a program that ran (an exit record, output, a bridge call)
    // is never run twice.
    bool never_ran = request.launch.confinement == SandboxConfinement::Bubblewrap && !a.ran && !a.produced &&
                     !a.outcome.timed_out && !a.outcome.cancelled && !a.outcome.disk_limit_exceeded &&
                     !a.outcome.entry_limit_exceeded;
    if (!never_ran) return std::move(a.outcome);
    std::string reason = first_line(a.outcome.stderr_text);
    if (reason.empty()) reason = fmt::format("bwrap ended (status {}) before starting the program", a.wrapper_status);
    replacement = best_effort_hardening_fallback(request.launch, reason);
    if (!replacement) {
      // "required": the wrapper's failure is the outcome.
      return std::move(a.outcome);
    }
  }
  Supervisor second(request, *replacement);
  auto retried = second.run();
  if (!retried) return std::unexpected(retried.error());
  return std::move(retried->outcome);
}

}  // namespace zarvo::sandbox
