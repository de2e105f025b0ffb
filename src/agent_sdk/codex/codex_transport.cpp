#include "agent_sdk/codex/codex_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/redaction.h"
#include "json/members.h"
#include "util/utf8.h"

namespace zarvo::agent_sdk::codex {

namespace {

constexpr std::size_t READ_BUFFER = 8192;
// Standard error is only logged: a longer line is cut there.
constexpr std::size_t MAX_STDERR_LINE = 64 * 1024;
// The most lines of one of the child's streams the developer log takes in a
// second. A child that floods its standard error (or its output with lines
// that are no JSON) would otherwise cost an entry a line, which slows the
// reading until the child blocks on the full pipe and grows the log's queue.
constexpr std::size_t LOGGED_LINES_PER_SECOND = 500;

// Lets through at most LOGGED_LINES_PER_SECOND lines a second; the count of
// the others is logged with the next line let through, and at the end.
class LogBudget {
 public:
  explicit LogBudget(std::string_view stream) : stream_(stream) {}
  ~LogBudget() { report_skipped(); }

  // Whether this line may be logged.
  bool take() {
    const auto now = Clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      report_skipped();
      window_start_ = now;
      taken_ = 0;
    }
    if (taken_ >= LOGGED_LINES_PER_SECOND) {
      ++skipped_;
      return false;
    }
    ++taken_;
    return true;
  }

 private:
  void report_skipped() {
    if (skipped_ == 0) return;
    dev_logger::push_dev_log(dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
                             fmt::format("[Codex] {} lines of the app-server's {} not logged (more than {} a second)",
                                         skipped_, stream_, LOGGED_LINES_PER_SECOND));
    skipped_ = 0;
  }

  std::string_view stream_;
  Clock::time_point window_start_ = Clock::now();
  std::size_t taken_ = 0;
  std::uint64_t skipped_ = 0;
};

// The id of a response: an integer that fits a signed 64-bit value.
std::optional<std::int64_t> response_id(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  if (!message.contains("result") && !message.contains("error")) return std::nullopt;
  return id->get<std::int64_t>();
}

// Reads `fd` line by line (line feed or carriage return and line feed),
// calling `on_line` for each; a line longer than `max_line` is handed to
// `on_overlong`, which says whether to go on (the rest of that line is then
// skipped). Returns the close reason's detail: empty at the end of input.
template <class OnLine, class OnOverlong>
std::string read_lines(int fd, std::size_t max_line, OnLine on_line, OnOverlong on_overlong) {
  std::string buffer;
  std::array<char, READ_BUFFER> chunk{};
  bool skipping = false;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) buffer.append(data);
        data = {};
      } else {
        if (!skipping) buffer.append(data.substr(0, nl));
        data.remove_prefix(nl + 1);
        if (skipping) {
          skipping = false;
          buffer.clear();
          continue;
        }
        if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
        if (auto stop = on_line(buffer); !stop.empty()) return stop;
        buffer.clear();
      }
      if (!skipping && buffer.size() > max_line) {
        if (auto stop = on_overlong(std::string_view(buffer)); !stop.empty()) return stop;
        skipping = true;
        buffer.clear();
      }
    }
  }
  // The last line, when the output ended without a line feed.
  if (!skipping && !buffer.empty()) {
    if (buffer.back() == '\r') buffer.pop_back();
    if (auto stop = on_line(buffer); !stop.empty()) return stop;
  }
  return "";
}

}  // namespace

CodexClient::~CodexClient() { give_up("Codex client stopped"); }

void CodexClient::give_up(const std::string& reason) {
  {
    std::lock_guard lock(outbox->mutex);
    outbox->closing = true;
  }
  outbox->changed.notify_all();
  fail_codex_requests(*pending, reason);
  std::lock_guard lock(child_mutex);
  util::stop_in_background(std::move(child), CODEX_STOP_GRACE);
}

bool CodexClient::exited() {
  std::lock_guard lock(child_mutex);
  return !child || child->exited();
}

bool CodexClient::awaits_answer(std::int64_t id, const json::Json& params) {
  std::lock_guard lock(asked->mutex);
  auto it = asked->params.find(id);
  if (it == asked->params.end()) return false;
  for (const char* key : CodexAsked::IDENTITY) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) continue;
    if (!it->second.is_object() || it->second.value(key, json::Json()) != params[key]) return false;
  }
  return true;
}

namespace {

std::optional<CodexPending::Waiter> take_waiter(CodexPending& pending, std::int64_t id) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(id);
  if (it == pending.waiting.end()) return std::nullopt;
  pending.deadlines.erase(it->second.deadline);
  std::optional<CodexPending::Waiter> waiter(std::move(it->second));
  pending.waiting.erase(it);
  return waiter;
}

std::string write_failure(std::string_view detail) { return fmt::format("failed to write Codex message: {}", detail); }

// Sends one line: written at once when nobody else is writing and the pipe
// has room, else (or for the rest) queued for the writer. Fails at once when
// the input is closed or a write failed before.
std::expected<void, std::string> queue_line(CodexOutbox& outbox, CodexOutbox::Line line) {
  std::unique_lock lock(outbox.mutex);
  if (outbox.failed) return std::unexpected(*outbox.failed);
  if (outbox.closing || outbox.fd < 0) return std::unexpected(write_failure("the app-server's input is closed"));
  if (outbox.busy || !outbox.queue.empty()) {
    // The writer is at work, or will be once the one writing lets go.
    outbox.queue.push_back(std::move(line));
    return {};
  }
  outbox.busy = true;
  const int fd = outbox.fd;
  lock.unlock();
  // One try, never a wait: a pipe with room takes the line whole, which
  // spares the hand-over to the writer thread on every request.
  ssize_t n = 0;
  do {
    n = ::write(fd, line.text.data(), line.text.size());
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  lock.lock();
  outbox.busy = false;
  std::expected<void, std::string> result;
  bool done = false;
  if (n >= 0 && static_cast<std::size_t>(n) == line.text.size()) {
    done = true;
  } else if (n < 0 && error != EAGAIN) {
    outbox.failed = write_failure(std::strerror(error));
    result = std::unexpected(*outbox.failed);
  } else {
    // The rest goes before anything queued meanwhile.
    line.text.erase(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    outbox.queue.insert(outbox.queue.begin(), std::move(line));
  }
  const bool wake = outbox.failed || outbox.closing || !outbox.queue.empty();
  lock.unlock();
  if (wake) outbox.changed.notify_one();
  if (done && line.written) line.written({});
  return result;
}

std::expected<std::string, std::string> encode_line(const json::Json& message) {
  try {
    std::string line = json::dump(message);
    line += '\n';
    return line;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to encode Codex message: {}", e.what()));
  }
}

// Writes `data` whole to the non-blocking `fd`. A child that stops reading
// gets `timeout` for room in the pipe; closing the outbox ends the wait.
// Returns the bytes written and the failure, if any.
std::pair<std::size_t, std::optional<std::string>> write_all(int fd, std::string_view data,
                                                             std::chrono::milliseconds timeout, CodexOutbox& outbox) {
  const auto deadline = Clock::now() + timeout;
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      {
        std::lock_guard lock(outbox.mutex);
        if (outbox.closing) return {off, write_failure("the app-server's input is closed")};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {off, write_failure("timed out")};
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      continue;
    }
    return {off, write_failure(n == 0 ? "write accepted nothing" : std::strerror(errno))};
  }
  return {off, std::nullopt};
}

}  // namespace

void fail_codex_requests(CodexPending& pending, const std::string& reason) {
  std::map<std::int64_t, CodexPending::Waiter> waiting;
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.closed) pending.closed = reason;
    waiting.swap(pending.waiting);
    pending.deadlines.clear();
  }
  pending.deadlines_changed.notify_all();
  for (auto& [id, waiter] : waiting) waiter.on_reply(std::unexpected(reason));
}

std::expected<void, std::string> write_codex_message(CodexClient& client, const json::Json& message) {
  auto line = encode_line(message);
  if (!line) return std::unexpected(line.error());
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto written = done->get_future();
  if (auto queued = queue_line(*client.outbox, {std::move(*line), 0, [done](auto result) { done->set_value(std::move(result)); }});
      !queued) {
    return queued;
  }
  // The writer answers every line it took, within its own write deadline.
  return written.get();
}

void send_codex_request_async(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<Clock::time_point> deadline, CodexReplyHandler on_reply) {
  const std::int64_t id = client.next_id.fetch_add(1);
  auto line = encode_line({{"id", id}, {"method", method}, {"params", params}});
  if (!line) return on_reply(std::unexpected(line.error()));
  auto until = Clock::now() + client.request_timeout;
  if (deadline && *deadline < until) until = *deadline;
  CodexPending& pending = *client.pending;
  bool earlier = false;
  {
    // Registered before the write, so an answer that comes at once finds it.
    std::unique_lock lock(pending.mutex);
    if (pending.closed) {
      const std::string reason = *pending.closed;
      lock.unlock();
      return on_reply(std::unexpected(reason));
    }
    auto at = pending.deadlines.emplace(until, id);
    pending.waiting.emplace(id, CodexPending::Waiter{std::move(on_reply), std::string(method), at});
    earlier = until < pending.wakes_at;
    if (earlier) pending.wakes_at = Clock::time_point::min();
  }
  // The deadline thread sleeps until the deadline it last saw first: only an
  // earlier one wakes it (a later one is found when it wakes).
  if (earlier) pending.deadlines_changed.notify_one();
  if (auto queued = queue_line(*client.outbox, {std::move(*line), id, nullptr}); !queued) {
    if (auto waiter = take_waiter(pending, id)) waiter->on_reply(std::unexpected(queued.error()));
  }
}

CodexReply send_codex_request(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<Clock::time_point> deadline) {
  auto slot = std::make_shared<std::promise<CodexReply>>();
  auto reply = slot->get_future();
  send_codex_request_async(client, method, params, deadline,
                           [slot](CodexReply answer) { slot->set_value(std::move(answer)); });
  // Every request ends: answered, failed, or timed out by the deadline thread.
  return reply.get();
}

void write_codex_stdin(std::shared_ptr<CodexOutbox> outbox, std::shared_ptr<CodexPending> pending,
                       std::chrono::milliseconds write_timeout) {
  std::vector<CodexOutbox::Line> batch;
  std::string buffer;
  auto fail_line = [&](CodexOutbox::Line& line, const std::string& why) {
    if (line.written) line.written(std::unexpected(why));
    if (line.request_id != 0) {
      if (auto waiter = take_waiter(*pending, line.request_id)) waiter->on_reply(std::unexpected(why));
    }
  };
  int fd = -1;
  while (true) {
    {
      std::unique_lock lock(outbox->mutex);
      outbox->changed.wait(lock, [&] {
        return !outbox->busy && (outbox->closing || outbox->failed || !outbox->queue.empty());
      });
      fd = outbox->fd;
      if (outbox->closing || outbox->failed) {
        // Nobody writes any more: the input can close.
        if (!outbox->failed) outbox->failed = write_failure("the app-server's input is closed");
        outbox->fd = -1;
        batch.swap(outbox->queue);
        break;
      }
      batch.swap(outbox->queue);
      outbox->busy = true;
    }
    // Every line queued meanwhile goes out in one write.
    buffer.clear();
    for (const auto& line : batch) buffer += line.text;
    auto [written, failed] = write_all(fd, buffer, write_timeout, *outbox);
    {
      std::lock_guard lock(outbox->mutex);
      outbox->busy = false;
      if (failed && !outbox->failed) outbox->failed = *failed;
    }
    std::size_t end = 0;
    for (auto& line : batch) {
      end += line.text.size();
      if (end <= written) {
        if (line.written) line.written({});
      } else {
        fail_line(line, *failed);
      }
    }
    batch.clear();
    // Stay small between bursts.
    if (buffer.capacity() > 1024 * 1024) std::string().swap(buffer);
  }
  if (fd >= 0) ::close(fd);
  std::string failure;
  {
    std::lock_guard lock(outbox->mutex);
    failure = *outbox->failed;
  }
  for (auto& line : batch) fail_line(line, failure);
}

void expire_codex_requests(std::shared_ptr<CodexPending> pending) {
  std::unique_lock lock(pending->mutex);
  while (!pending->closed) {
    if (pending->deadlines.empty()) {
      pending->wakes_at = Clock::time_point::max();
      pending->deadlines_changed.wait(lock);
      pending->wakes_at = Clock::time_point::min();
      continue;
    }
    const auto first = pending->deadlines.begin()->first;
    if (Clock::now() < first) {
      pending->wakes_at = first;
      pending->deadlines_changed.wait_until(lock, first);
      pending->wakes_at = Clock::time_point::min();
      continue;
    }
    std::vector<CodexPending::Waiter> expired;
    const auto now = Clock::now();
    while (!pending->deadlines.empty() && pending->deadlines.begin()->first <= now) {
      auto it = pending->waiting.find(pending->deadlines.begin()->second);
      pending->deadlines.erase(pending->deadlines.begin());
      if (it == pending->waiting.end()) continue;
      expired.push_back(std::move(it->second));
      pending->waiting.erase(it);
    }
    lock.unlock();
    for (auto& waiter : expired) {
      waiter.on_reply(std::unexpected(fmt::format("Codex request `{}` timed out", waiter.method)));
    }
    lock.lock();
  }
}

void read_codex_stdout(int fd, std::shared_ptr<CodexPending> pending, std::shared_ptr<CodexEvents> events,
                       std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<CodexAsked> asked) {
  LogBudget budget("output");
  auto on_line = [&](std::string_view line) -> std::string {
    if (!util::is_valid_utf8(line)) return "stream did not contain valid UTF-8";
    // The parse bounds nesting depth and the values built, as for any peer's
    // text; a message past the bound is skipped as unreadable.
    auto message = json::parse_peer_json(line);
    if (!message) {
      if (budget.take()) {
        dev_logger::push_dev_log(dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
                                 "[Codex] Failed to parse app-server line");
      }
      return "";
    }
    if (auto id = response_id(*message)) {
      if (auto waiter = take_waiter(*pending, *id)) {
        // An "error" member, null included, wins over "result".
        if (auto error = message->find("error"); error != message->end()) {
          waiter->on_reply(std::unexpected(fmt::format("Codex request {} failed: {}", *id, json::dump(*error))));
        } else {
          waiter->on_reply(std::move((*message)["result"]));
        }
        return "";
      }
      // Its waiter gave up (or it was never asked): an event like any other.
    } else if (message->is_object() && message->contains("method")) {
      if (auto id = json::member_int64(*message, "id")) {
        // Only what tells the request apart is kept: the params whole (a
        // command, a diff) could hold megabytes, for each of MAX requests.
        json::Json identity = json::Json::object();
        if (auto params = message->find("params"); params != message->end() && params->is_object()) {
          for (const char* key : CodexAsked::IDENTITY) {
            if (auto value = params->find(key); value != params->end()) identity[key] = *value;
          }
        }
        std::lock_guard lock(asked->mutex);
        asked->params.insert_or_assign(*id, std::move(identity));
        if (asked->params.size() > CodexAsked::MAX) asked->params.erase(asked->params.begin());
      }
    }
    events->send(*message);
    return "";
  };
  auto on_overlong = [](std::string_view) -> std::string {
    return fmt::format("line longer than {} bytes", CODEX_MAX_LINE);
  };
  const std::string failure = read_lines(fd, CODEX_MAX_LINE, on_line, on_overlong);
  ::close(fd);
  const std::string reason =
      failure.empty() ? std::string("Codex app-server stdout closed")
                      : fmt::format("Codex app-server stdout read failed: {}", failure);
  closed->store(true);
  fail_codex_requests(*pending, reason);
  events->send({{"method", CODEX_TRANSPORT_CLOSED_METHOD}, {"params", {{"error", reason}}}});
  events->close(reason);
}

void read_codex_stderr(int fd) {
  LogBudget budget("standard error");
  auto log_line = [&](std::string_view line) {
    bool blank = true;
    for (char c : line) blank = blank && (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r');
    if (blank || !budget.take()) return;
    // A log line is no message: bytes that are no UTF-8 are shown replaced,
    // and the reading goes on (a pipe left unread would block the child).
    const std::string text = util::is_valid_utf8(line) ? std::string(line) : util::utf8_lossy(line);
    dev_logger::push_dev_log(dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::System,
                             "[Codex stderr] " + redact_codex_log(strip_ansi_escapes(text)));
  };
  auto on_line = [&](std::string_view line) -> std::string {
    log_line(line);
    return "";
  };
  auto on_overlong = [&](std::string_view line) -> std::string {
    // The part up to the limit is logged (cut on a whole character); the rest is skipped.
    log_line(util::utf8_prefix_within(line, MAX_STDERR_LINE));
    return "";
  };
  read_lines(fd, MAX_STDERR_LINE, on_line, on_overlong);
  ::close(fd);
}

std::string strip_ansi_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b') {
      out += line[i++];
      continue;
    }
    ++i;
    if (i >= line.size()) break;
    const char kind = line[i++];
    if (kind == '[') {
      // Control sequence: parameters and intermediates up to a final byte.
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      if (i < line.size()) ++i;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
      // String sequence, ended by BEL or ESC backslash.
      while (i < line.size()) {
        if (line[i] == '\x07') {
          ++i;
          break;
        }
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    }
    // Any other escape is two bytes, both dropped.
  }
  return out;
}

namespace {

bool is_env_name_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// NAME=value where NAME is an environment variable's (upper case, digits,
// "_") that the developer log masks in an environment: the value goes, quoted
// or up to white space or ";", "&", ")".
std::string redact_env_assignments(std::string_view line, std::string_view mask) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const bool starts = is_env_name_byte(line[i]) && !(line[i] >= '0' && line[i] <= '9') &&
                        (i == 0 || !(is_env_name_byte(line[i - 1]) || std::islower(static_cast<unsigned char>(line[i - 1]))));
    if (!starts) {
      out += line[i++];
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && is_env_name_byte(line[end])) ++end;
    const std::string_view name = line.substr(i, end - i);
    out += name;
    i = end;
    if (i >= line.size() || line[i] != '=' || !dev_logger::is_secret_name(name)) continue;
    out += '=';
    ++i;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
      const char quote = line[i];
      std::size_t close = line.find(quote, i + 1);
      out += quote;
      out += mask;
      if (close == std::string_view::npos) return out;
      out += quote;
      i = close + 1;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
             std::string_view(";&)").find(line[i]) == std::string_view::npos)
        ++i;
      out += mask;
    }
  }
  return out;
}

}  // namespace

std::string redact_codex_log(std::string_view input) {
  // The agent logs its tokens under both spellings; the camelCase ones would
  // otherwise reach the log whole (the general masking knows neither).
  static constexpr std::array<std::string_view, 9> KEYS = {"access_token", "refresh_token", "id_token", "api_key",
                                                           "userCode",     "accessToken",   "refreshToken", "idToken",
                                                           "apiKey"};
  static constexpr std::string_view MASK = "[redacted-key]";
  std::string line = redact_env_assignments(input, MASK);
  for (std::string_view key : KEYS) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
      const auto found = line.find(key, pos);
      if (found == std::string::npos) {
        out.append(line, pos, std::string::npos);
        break;
      }
      out.append(line, pos, found - pos);
      out += MASK;
      std::size_t i = found + key.size();
      std::size_t after_key = i;
      if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size() || (line[i] != ':' && line[i] != '=')) {
        pos = after_key;  // no value follows: only the key goes
        continue;
      }
      ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      out.append(line, after_key, i - after_key);
      if (i < line.size() && line[i] == '"') {
        std::size_t end = i + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        out += '"';
        out += MASK;
        if (end < line.size()) out += '"';
        pos = std::min(end + 1, line.size());
      } else {
        std::size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
               std::string_view(",;&)]}").find(line[end]) == std::string_view::npos)
          ++end;
        out += MASK;
        pos = end;
      }
    }
    line = std::move(out);
  }
  return line;
}

}  // namespace zarvo::agent_sdk::codex
