#include "framework/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "framework/args.h"
#include "framework/held_wakes.h"

namespace zarvo::framework {

std::expected<BridgeRequest, std::string> parse_bridge_line(std::string_view line, json::Json& id_out) {
  id_out = nullptr;
  auto parsed = json::parse_message(line);
  if (!parsed) return std::unexpected("invalid JSON: " + parsed.error());
  json::Json& message = parsed->value;
  if (!message.is_object()) return std::unexpected(std::string("a request must be a JSON object"));
  bool id_too_deep = parsed->too_deep && !parsed->too_deep->path.empty() && parsed->too_deep->path[0] == "id";
  if (auto it = message.find("id"); it != message.end() && !id_too_deep) {
    id_out = *it;
    json::strip_duplicate_markers(id_out);
  }
  auto cmd = message.find("cmd");
  if (parsed->too_deep) {
    // An argument nested too deep is that argument's error; anything else
    // (the id itself, say) leaves the line unreadable.
    const auto& deep = *parsed->too_deep;
    if (deep.path.size() >= 2 && deep.path[0] == "args" && cmd != message.end() && cmd->is_string()) {
      return std::unexpected(invalid_args(deep.path[1], cmd->get_ref<const std::string&>(), deep.error));
    }
    return std::unexpected("invalid JSON: " + deep.error);
  }
  if (cmd == message.end()) return std::unexpected(std::string("missing \"cmd\""));
  if (!cmd->is_string()) return std::unexpected(std::string("\"cmd\" must be a string"));
  BridgeRequest request;
  request.id = id_out;
  request.call.command = cmd->get<std::string>();
  request.call.window = "main";
  if (auto w = message.find("window"); w != message.end()) {
    if (!w->is_string()) return std::unexpected(std::string("\"window\" must be a string"));
    request.call.window = w->get<std::string>();
  }
  request.call.args = json::Json::object();
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(std::string("\"args\" must be a JSON object"));
    // Repeated keys stay marked: the argument reader answers "duplicate field".
    request.call.args = std::move(*a);
  }
  return request;
}

std::string bridge_answer(const json::Json& id, const CommandResult& result) {
  std::string out = "{\"id\":";
  out += json::dump(id);
  if (result) {
    out += ",\"ok\":";
    out += result->text;
  } else {
    out += ",\"error\":";
    json::append_quoted(out, result.error());
  }
  out += "}";
  return out;
}

namespace {

// What comes before an event's payload.
// `room` more bytes are reserved behind the prefix, so that a line is built in
// one allocation.
std::string event_prefix(std::string_view event, std::size_t room = 0) {
  std::string out;
  out.reserve(event.size() + room + 32);
  out += "{\"event\":";
  json::append_quoted(out, event);
  out += ",\"payload\":";
  return out;
}

std::string_view payload_or_null(std::string_view payload) { return payload.empty() ? "null" : payload; }

// The queue's lock is held for a fraction of a microsecond at a time, by the
// threads that stream (a line per delta each, the answer's and the developer
// log's) and the writer: going to sleep on it at once, and being woken, cost
// those threads two system calls where a brief wait would have had it.
std::unique_lock<std::mutex> lock_soon_free(std::mutex& mutex) {
  constexpr int TRIES = 40;
  for (int i = 0; i < TRIES; ++i) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
#if defined(__SSE2__)
    _mm_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace

std::string bridge_event(std::string_view event, std::string_view payload) {
  payload = payload_or_null(payload);
  // One allocation: a payload can be a hundred megabytes (a recording's bytes).
  std::string out = event_prefix(event, payload.size() + 1);
  out += payload;
  out += "}";
  return out;
}

// The queue between the emitters and the writer thread.
struct Bridge::Output {
  // A queued line: its text, or, for a large event, its prefix with the
  // payload borrowed from the emitter, who waits until the line is out.
  // A large answer's result goes in as `owned`, moved rather than copied
  // behind its prefix (a rendered page can be tens of megabytes), and its
  // emitter does not wait for it to be written.
  struct Line {
    std::string text;
    std::string_view borrowed{};
    std::string owned{};
    std::uint64_t number = 0;
    std::string_view payload() const { return borrowed.empty() ? std::string_view(owned) : borrowed; }
    std::size_t size() const { return text.size() + (payload().empty() ? 0 : payload().size() + 1); }
  };

  // At most this much goes to one call of the writer.
  static constexpr std::size_t MAX_LINES_PER_WRITE = 256;
  static constexpr std::size_t MAX_BYTES_PER_WRITE = 1024 * 1024;

  BridgeLineWriter write_lines;
  std::size_t max_bytes;

  std::mutex mutex;
  // For the writer: a line, or stop. Shared, since an emitter holding its
  // wakes (see held_wakes.h) may wake it after the bridge is gone.
  std::shared_ptr<std::condition_variable> queued = std::make_shared<std::condition_variable>();
  std::condition_variable changed;  // a line taken or written, closing, dropping
  std::deque<Line> lines;
  std::size_t bytes = 0;            // of the lines queued and the one being written
  std::uint64_t next_ticket = 0;    // emitters are let in in the order they came
  std::uint64_t let_in = 0;
  std::uint64_t written = 0;
  std::uint64_t done_before = 0;    // every line numbered below this is written or dropped
  std::uint64_t in_hand = 0;        // the numbers of the lines being written: from this
  std::uint64_t hand_end = 0;       // up to before this
  bool writing = false;
  bool closing = false;
  bool dropping = false;  // the consumer went away or stalled at the end
  bool stop = false;

  void push(Line line) {
    std::unique_lock lock = lock_soon_free(mutex);
    if (dropping) return;
    const std::uint64_t ticket = next_ticket++;
    const std::size_t cost = line.size() + 1;
    auto fits = [&] { return dropping || (let_in == ticket && (lines.empty() || bytes + cost <= max_bytes)); };
    // A full queue means a consumer that reads slower than we write: wait for
    // room rather than drop, since every line is part of the protocol (an
    // answer the driver waits for, an event its state follows), and memory
    // stays bounded. The wait holds no lock but this queue's own (released
    // while waiting), and it ends when the consumer takes lines, when it goes
    // away, or, once the program is ending, when it has taken none for the
    // grace.
    while (!fits()) {
      // The lines this thread queued without waking the writer must go out
      // before it can wait for them to make room, and so must those another
      // thread queued and holds the wake of: whoever waits on the writer
      // wakes it.
      release_held_wakes();
      queued->notify_one();
      if (!closing) {
        changed.wait(lock);
        continue;
      }
      const std::uint64_t seen = written;
      if (!changed.wait_for(lock, BRIDGE_OUTPUT_GRACE, [&] { return fits() || written != seen; })) {
        dropping = true;
        drop_borrowed();
      }
    }
    if (dropping) return;
    bytes += cost;
    line.number = ticket;
    const bool borrowed = !line.borrowed.empty();
    lines.push_back(std::move(line));
    ++let_in;
    wake_one(queued);
    if (next_ticket != let_in) changed.notify_all();  // the next emitter in line may fit now
    // The writer reads the borrowed bytes until the line is out: they must
    // live that long, even when the output is dropped meanwhile.
    if (borrowed) {
      release_held_wakes();
      changed.wait(lock, [&] {
        const bool in_write = writing && in_hand <= ticket && ticket < hand_end;
        return done_before > ticket || ((dropping || stop) && !in_write);
      });
    }
  }

  // Once nothing more may be written: the queued lines that borrow an
  // emitter's bytes go, so that their emitters can return (the line being
  // written stays until its write returns).
  void drop_borrowed() {
    std::erase_if(lines, [&](const Line& line) {
      if (line.borrowed.empty()) return false;
      bytes -= line.size() + 1;
      return true;
    });
    changed.notify_all();
  }


  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    changed.notify_all();
  }

  bool drain_within(std::chrono::milliseconds grace) {
    close();
    std::unique_lock lock(mutex);
    queued->notify_one();  // lines whose emitter still holds the wake go too
    // A stall already seen is not waited out a second time.
    changed.wait_for(lock, grace, [&] { return (lines.empty() && !writing) || (dropping && writing); });
    return lines.empty() && !writing;
  }

  void run() {
    // A consumer that closed its end gives EPIPE here rather than ending the
    // process; the signal stays pending on this thread and is never taken.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::deque<Line> batch;
    std::vector<std::string_view> pieces;
    std::unique_lock lock(mutex);
    for (;;) {
      queued->wait(lock, [&] { return stop || !lines.empty(); });
      if (stop) return;
      // Everything queued goes out in one write: a streamed answer queues a
      // few small lines per event, and a system call each would make this
      // thread, not the consumer, the limit.
      std::size_t taken_bytes = 0;
      if (lines.size() <= MAX_LINES_PER_WRITE && bytes <= MAX_BYTES_PER_WRITE) {
        // The whole queue, as the loop below would take it, in one swap: the
        // emitters wait on this lock, and a burst's hundreds of lines were
        // moved one by one while they did.
        taken_bytes = bytes;
        batch.swap(lines);
      }
      while (!lines.empty() && batch.size() < MAX_LINES_PER_WRITE &&
             (batch.empty() || taken_bytes + lines.front().size() <= MAX_BYTES_PER_WRITE)) {
        taken_bytes += lines.front().size() + 1;
        batch.push_back(std::move(lines.front()));
        lines.pop_front();
      }
      writing = true;
      in_hand = batch.front().number;
      hand_end = batch.back().number + 1;
      lock.unlock();
      for (const Line& line : batch) {
        pieces.push_back(line.text);
        if (!line.payload().empty()) {
          pieces.push_back(line.payload());
          pieces.push_back("}");
        }
        pieces.push_back("\n");
      }
      const bool ok = write_lines(pieces);
      pieces.clear();
      lock.lock();
      writing = false;
      bytes -= taken_bytes;
      written += batch.size();
      done_before = hand_end;
      batch.clear();
      if (!ok) {
        // The output is gone for good: nothing more is written.
        dropping = true;
        lines.clear();
        bytes = 0;
        done_before = next_ticket;
      }
      changed.notify_all();
    }
  }
};

Bridge::Bridge(Application& app, BridgeLineWriter write_lines, std::size_t max_line_bytes,
               std::size_t max_output_bytes)
    : app_(app),
      max_line_bytes_(max_line_bytes),
      output_(std::make_shared<Output>(std::move(write_lines), max_output_bytes)) {
  writer_ = std::thread([output = output_] { output->run(); });
  listener_ = app_.handle().listen(
      [this](std::string_view event, std::string_view payload) { write_event(event, payload); });
}

Bridge::~Bridge() {
  // First, so that no emitter (the reader included) waits on a stalled consumer.
  close_output();
  {
    std::lock_guard lock(flight_mutex_);
    stopping_ = true;
  }
  flight_cv_.notify_all();
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  app_.handle().unlisten(listener_);
  finish_output();
  bool blocked = false;
  {
    std::lock_guard lock(output_->mutex);
    output_->stop = true;
    output_->drop_borrowed();
    blocked = output_->writing;
  }
  output_->queued->notify_one();
  // A writer blocked on a consumer that stopped reading cannot be joined; it
  // keeps the queue alive and ends if the write ever returns.
  if (blocked) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

void Bridge::write(std::string line) { output_->push({std::move(line)}); }

void Bridge::write_answer(const json::Json& id, CommandResult result) {
  if (!result || result->text.size() < BRIDGE_BORROWED_PAYLOAD_BYTES) return write(bridge_answer(id, result));
  std::string prefix = "{\"id\":";
  prefix += json::dump(id);
  prefix += ",\"ok\":";
  output_->push({std::move(prefix), {}, std::move(result->text)});
}

void Bridge::write_event(std::string_view event, std::string_view payload) {
  if (payload.size() < BRIDGE_BORROWED_PAYLOAD_BYTES) {
    output_->push({bridge_event(event, payload)});
  } else {
    output_->push({event_prefix(event), payload});
  }
}

void Bridge::close_output() { output_->close(); }

bool Bridge::finish_output(std::chrono::milliseconds grace) { return output_->drain_within(grace); }

void Bridge::call_done(std::size_t bytes) {
  // Notified under the lock: the last answer can let the bridge be destroyed
  // as soon as the lock is released.
  std::lock_guard lock(flight_mutex_);
  --in_flight_;
  bytes_in_flight_ -= bytes;
  flight_cv_.notify_all();
}

void Bridge::submit(std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  const std::size_t bytes = line.size();
  {
    std::lock_guard lock(flight_mutex_);
    ++in_flight_;
    bytes_in_flight_ += bytes;
  }
  app_.loop().post([this, bytes, line = std::move(line)] {
    json::Json id;
    auto request = parse_bridge_line(line, id);
    if (!request) {
      write(bridge_answer(id, std::unexpected(request.error())));
      call_done(bytes);
      return;
    }
    app_.dispatch(std::move(request->call), [this, bytes, id = std::move(request->id)](CommandResult result) {
      write_answer(id, std::move(result));
      call_done(bytes);
    });
  });
}

void Bridge::refuse_long_line() {
  write(bridge_answer(json::Json(), std::unexpected(fmt::format("input line longer than {} bytes", max_line_bytes_))));
}

bool Bridge::wait_for_room(int fd, std::size_t bytes) {
  std::unique_lock lock(flight_mutex_);
  bool input_ended = false;
  while (!stopping_ && in_flight_ > 0 &&
         (in_flight_ >= MAX_BRIDGE_CALLS_IN_FLIGHT || bytes_in_flight_ + bytes > MAX_BRIDGE_BYTES_IN_FLIGHT)) {
    flight_cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (input_ended) continue;
    // A page that closed its input and reads no answers either would hold
    // the calls in flight for ever: the output closes as at the input's end
    // (a stalled consumer's lines are then dropped), so they can end.
    pollfd hangup{fd, 0, 0};
    if (::poll(&hangup, 1, 0) > 0 && (hangup.revents & POLLHUP) != 0) {
      input_ended = true;
      lock.unlock();
      close_output();
      lock.lock();
    }
  }
  return !stopping_;
}

void Bridge::read_lines(int fd) {
  std::string buffer;
  bool skipping = false;  // inside a line that was too long, up to its line end
  std::vector<char> chunk(64 * 1024);
  std::size_t scanned = 0;  // of `buffer`, holding no line end: a long line is not searched again per read
  int failure = 0;  // the error the input failed with; 0 when it ended
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (fds[1].revents != 0) return;  // the bridge is going away
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;  // the end of the line that was too long
      } else if (nl - start > max_line_bytes_) {
        refuse_long_line();
      } else {
        if (!wait_for_room(fd, nl - start)) return;
        submit(buffer.substr(start, nl - start));
      }
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > max_line_bytes_) {
      if (!skipping) refuse_long_line();
      skipping = true;
      buffer.clear();
      scanned = 0;
    }
  }
  if (failure != 0) {
    // What was read of an unfinished line is not a call: its rest was lost.
    fmt::print(stderr, "cannot read the bridge's input: {}\n", std::strerror(failure));
  } else if (!buffer.empty() && !skipping) {
    if (!wait_for_room(fd, buffer.size())) return;
    submit(std::move(buffer));
  }
  // The program is ending: a consumer that stopped reading must not hold up
  // the answers of the calls in flight.
  close_output();
  if (input_end_) input_end_();
  // Let the calls in flight answer (bounded), then quit as the page would.
  {
    std::unique_lock lock(flight_mutex_);
    flight_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_ == 0 || stopping_; });
    if (stopping_) return;
  }
  if (failure != 0) {
    // Not through the page's quit, which ends the program as a success.
    app_.loop().exit(BRIDGE_INPUT_FAILED_EXIT_CODE);
    return;
  }
  app_.loop().post([this] {
    Invocation quit;
    quit.command = "quit";
    quit.window = "main";
    app_.dispatch(std::move(quit), [this](CommandResult) { app_.loop().exit(0); });
  });
}

void Bridge::start(int fd) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  reader_ = std::thread([this, fd] { read_lines(fd); });
}

}  // namespace zarvo::framework
