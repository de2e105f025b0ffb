#include "agent_sdk/codex/codex_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "json/members.h"
#include "util/utf8.h"

namespace zarvo::agent_sdk::codex {

namespace {

constexpr std::size_t READ_BUFFER = 8192;
// Standard error is only logged: a longer line is cut there.
constexpr std::size_t MAX_STDERR_LINE = 64 * 1024;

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

CodexClient::~CodexClient() {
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
  for (const char* key : {"threadId", "turnId", "itemId"}) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) continue;
    if (!it->second.is_object() || it->second.value(key, json::Json()) != params[key]) return false;
  }
  return true;
}

std::expected<void, std::string> write_codex_message(CodexClient& client, const json::Json& message) {
  std::string line;
  try {
    line = json::dump(message);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to encode Codex message: {}", e.what()));
  }
  line += '\n';
  std::lock_guard lock(client.stdin_mutex);
  const int fd = client.child ? client.child->stdin_fd() : -1;
  if (fd < 0) return std::unexpected(std::string("failed to write Codex message: the app-server's input is closed"));
  // A child that stops reading must not hold a writer (and the stdin lock)
  // forever: the pipe is non-blocking and each wait for room has a deadline.
  const auto deadline = std::chrono::steady_clock::now() + client.request_timeout;
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::unexpected(std::string("failed to write Codex message: timed out"));
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      continue;
    }
    return std::unexpected(
        fmt::format("failed to write Codex message: {}", n == 0 ? "write accepted nothing" : std::strerror(errno)));
  }
  return {};
}

CodexReply send_codex_request(CodexClient& client, std::string_view method, const json::Json& params,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::int64_t id = client.next_id.fetch_add(1);
  auto slot = std::make_shared<std::promise<CodexReply>>();
  auto reply = slot->get_future();
  {
    // Registered before the write, so an answer that comes at once finds it.
    std::lock_guard lock(client.pending->mutex);
    client.pending->waiting[id] = std::move(slot);
  }
  auto forget = [&] {
    std::lock_guard lock(client.pending->mutex);
    client.pending->waiting.erase(id);
  };
  if (auto written = write_codex_message(client, {{"id", id}, {"method", method}, {"params", params}}); !written) {
    forget();
    return std::unexpected(written.error());
  }
  auto until = std::chrono::steady_clock::now() + client.request_timeout;
  if (deadline && *deadline < until) until = *deadline;
  if (reply.wait_until(until) != std::future_status::ready) {
    forget();
    return std::unexpected(fmt::format("Codex request `{}` timed out", method));
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(fmt::format("Codex request `{}` response channel closed", method));
  }
}

void read_codex_stdout(int fd, std::shared_ptr<CodexPending> pending, std::shared_ptr<CodexEvents> events,
                       std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<CodexAsked> asked) {
  auto on_line = [&](std::string_view line) -> std::string {
    if (!util::is_valid_utf8(line)) return "stream did not contain valid UTF-8";
    // The parse bounds nesting depth.
    auto message = json::parse(line);
    if (!message) {
      dev_logger::push_dev_log(dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
                               "[Codex] Failed to parse app-server line");
      return "";
    }
    if (auto id = response_id(*message)) {
      std::shared_ptr<std::promise<CodexReply>> slot;
      {
        std::lock_guard lock(pending->mutex);
        if (auto it = pending->waiting.find(*id); it != pending->waiting.end()) {
          slot = std::move(it->second);
          pending->waiting.erase(it);
        }
      }
      if (slot) {
        // An "error" member, null included, wins over "result".
        if (auto error = message->find("error"); error != message->end()) {
          slot->set_value(std::unexpected(fmt::format("Codex request {} failed: {}", *id, json::dump(*error))));
        } else {
          slot->set_value(std::move((*message)["result"]));
        }
        return "";
      }
      // Its waiter gave up (or it was never asked): an event like any other.
    } else if (message->is_object() && message->contains("method")) {
      if (auto id = json::member_int64(*message, "id")) {
        std::lock_guard lock(asked->mutex);
        asked->params.insert_or_assign(*id, message->value("params", json::Json()));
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
  std::map<std::int64_t, std::shared_ptr<std::promise<CodexReply>>> waiting;
  {
    std::lock_guard lock(pending->mutex);
    waiting.swap(pending->waiting);
  }
  for (auto& [id, slot] : waiting) slot->set_value(std::unexpected(reason));
  events->send({{"method", CODEX_TRANSPORT_CLOSED_METHOD}, {"params", {{"error", reason}}}});
  events->close(reason);
}

void read_codex_stderr(int fd) {
  auto log_line = [](std::string_view line) {
    bool blank = true;
    for (char c : line) blank = blank && (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r');
    if (blank) return;
    dev_logger::push_dev_log(dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::System,
                             "[Codex stderr] " + redact_codex_log(strip_ansi_escapes(line)));
  };
  auto on_line = [&](std::string_view line) -> std::string {
    if (!util::is_valid_utf8(line)) return "invalid UTF-8";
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

std::string redact_codex_log(std::string_view input) {
  // The agent logs its tokens under both spellings; the camelCase ones would
  // otherwise reach the log whole (the general masking knows neither).
  static constexpr std::array<std::string_view, 9> KEYS = {"access_token", "refresh_token", "id_token", "api_key",
                                                           "userCode",     "accessToken",   "refreshToken", "idToken",
                                                           "apiKey"};
  static constexpr std::string_view MASK = "[redacted-key]";
  std::string line(input);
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
