/*
 * Starts a zarvo process with pipes on its three standard streams and exchanges JSON lines with
 * it. A pump thread moves the child's output into buffers guarded by output_mutex_ and signals
 * output_arrived_; the reading methods wait on those buffers and do not touch the pipes. Events
 * met while looking for an answer are kept in events_, where the event waits search first. The
 * exit status is stored in status_ when the child is reaped, and later steps check it so that the
 * same process is not waited for twice.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvo::testing {

std::filesystem::path zarvo_binary() {
  const char* bin = std::getenv("ZARVO_BIN");
  if (!bin) throw std::runtime_error("ZARVO_BIN is not set");
  return bin;
}

BridgeProcess::BridgeProcess(const std::filesystem::path& home, std::vector<std::string> extra_args,
                             std::map<std::string, std::string> env, bool headless) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started by this process; a leaked write
  // end would hold the pipe open and hide its end. The copies dup2 makes on 0, 1 and 2 do not
  // carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  auto data = home / "data";
  auto run = home / "run";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  std::string bin = zarvo_binary().string();
  // Everything the child needs is built here: between fork and exec the child
  // may only make async-signal-safe calls. An allocation there can wait
  // forever on a lock another thread of this process held at the fork (the
  // fake servers' threads allocate while they start), leaving a child that
  // never becomes zarvo.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    if (eq != std::string_view::npos) environment[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  environment["XDG_DATA_HOME"] = data.string();
  environment["XDG_RUNTIME_DIR"] = run.string();
  // The caller's entries go in last and so override both the inherited ones and the two folders
  // set above.
  for (const auto& [k, v] : env) environment[k] = v;
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : environment) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer to the strings in env_lines, which must not change from here until the
  // exec.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string headless_flag = "--headless";
  std::vector<char*> argv;
  argv.push_back(bin.data());
  if (headless) argv.push_back(headless_flag.data());
  for (auto& a : extra_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string home_dir = home.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The exec comes after this change of folder, so a relative ZARVO_BIN would be looked up from
    // the home folder. 127 is the code shells use for a command that could not be run.
    if (::chdir(home_dir.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Only the parent's own ends remain open. If it kept the child's write ends too, reading would
  // not reach end of file when the child exits.
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // The pump polls this pipe, so it has to exist before the thread starts.
  if (::pipe2(stop_fds_, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pump_ = std::thread([this] { pump(); });
}

void BridgeProcess::pump() {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
  // As much as the child's pipe holds (it widens its standard output to a
  // megabyte): a long answer is read in that many pieces, not sixteen times
  // as many, each waking the reader.
  std::vector<char> buf(std::size_t{1} << 20);
  // A negative descriptor marks a finished stream, and poll skips such entries.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Orders come before data: "x" ends the pump, "c" closes the child's output, and "p" just
    // stops reading it. A failed read counts as "x".
    if (fds[2].revents) {
      char order = 'x';
      if (::read(stop_fds_[0], &order, 1) != 1 || order == 'x') break;
      if (order == 'c' && out_fd_ >= 0) {
        ::close(out_fd_);
        // The destructor closes descriptors that are not negative, so this keeps it from closing
        // the same number again.
        out_fd_ = -1;
      }
      // Closed or left unread: either way no more output reaches the test.
      fds[0].fd = -1;
      std::lock_guard lock(output_mutex_);
      out_closed_ = true;
      output_arrived_.notify_all();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // Any reported bit leads to a read: at hang-up poll may set POLLHUP without POLLIN, and the
      // read then returns 0 and marks the end.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      auto n = ::read(fds[i].fd, buf.data(), buf.size());
      std::lock_guard lock(output_mutex_);
      if (n > 0) {
        if (i == 0) {
          lines_.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        } else {
          err_buffer_.append(buf.data(), static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        if (i == 0) out_closed_ = true;
        if (i == 1) err_closed_ = true;
      }
      output_arrived_.notify_all();
    }
  }
  // However the loop ended, both streams are marked closed, so no reader waits for output that
  // cannot come.
  std::lock_guard lock(output_mutex_);
  out_closed_ = true;
  err_closed_ = true;
  output_arrived_.notify_all();
}

// The order matters. Closing the input lets the child end by itself, and after five seconds it is
// killed. The pump is then told to stop, since another process may still hold the pipes open, and
// the descriptors are closed only after the thread that uses them has been joined.
BridgeProcess::~BridgeProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (!status_ && pid_ > 0) {
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (stop_fds_[1] >= 0) (void)!::write(stop_fds_[1], "x", 1);
  if (pump_.joinable()) pump_.join();
  for (int fd : {out_fd_, err_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void BridgeProcess::kill_now() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Same form as in wait_exit: signal 9 gives 137. With the status set, the destructor neither
  // waits for nor signals this process id again.
  status_ = 128 + SIGKILL;
}

void BridgeProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // A pipe may take only part of a long line, so the rest is sent in further writes.
  while (left > 0) {
    auto n = ::write(in_fd_, p, left);
    if (n <= 0) throw std::runtime_error("write to zarvo failed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds timeout) {
  std::string line;
  if (!read_line_into(line, timeout)) return std::nullopt;
  return line;
}

bool BridgeProcess::read_line_into(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(output_mutex_);
  for (;;) {
    // Buffered lines are handed out before the closed flag is looked at, so what the child printed
    // before it ended is not lost.
    if (lines_.take_line_into(line)) return true;
    if (out_closed_) return false;
    // A line may arrive just as the time runs out, hence the last look. A zero or negative timeout
    // therefore still yields a line already buffered.
    if (output_arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return lines_.take_line_into(line);
  }
}

json::Json BridgeProcess::call(const std::string& cmd, const json::Json& args, std::chrono::milliseconds timeout) {
  long id = next_id_++;
  json::Json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(json::dump(request));
  // One deadline covers the whole call, so a stream of events cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(left);
    if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + stderr_text());
    auto parsed = json::parse(*line);
    if (!parsed) continue;
    if (parsed->contains("event")) {
      events_.push_back(*parsed);
      continue;
    }
    // An answer with another id is dropped here, so requests sent by send_line should have their
    // answers collected before call is used.
    if ((*parsed)["id"] == id) return *parsed;
  }
}

std::optional<json::Json> BridgeProcess::next_answer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(left);
    if (!line) return std::nullopt;
    auto parsed = json::parse(*line);
    if (!parsed) return json::Json(*line);  // not JSON: hand the raw line back
    // The type is checked first because an answer taken here may be any JSON value, not just an
    // object.
    if (parsed->is_object() && parsed->contains("event")) {
      events_.push_back(*parsed);
      continue;
    }
    return std::move(*parsed);
  }
}

std::optional<json::Json> BridgeProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  // Events are not removed when found: asking twice for one name returns the same, oldest event.
  // wait_event_where can tell later ones apart.
  for (const auto& e : events_) {
    if (e["event"] == name) return e;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(left);
    if (!line) return std::nullopt;
    auto parsed = json::parse(*line);
    // Answers read while waiting for an event are discarded.
    if (!parsed || !parsed->contains("event")) continue;
    events_.push_back(*parsed);
    if ((*parsed)["event"] == name) return *parsed;
  }
}

std::optional<json::Json> BridgeProcess::wait_event_where(const std::string& name,
                                                         const std::function<bool(const json::Json&)>& accept,
                                                         std::chrono::milliseconds timeout) {
  for (const auto& e : events_) {
    // The same stored event can be offered to accept again in a later call, so accept should
    // depend only on the payload.
    if (e["event"] == name && accept(e["payload"])) return e;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(left);
    if (!line) return std::nullopt;
    auto parsed = json::parse(*line);
    if (!parsed || !parsed->contains("event")) continue;
    events_.push_back(*parsed);
    if ((*parsed)["event"] == name && accept((*parsed)["payload"])) return *parsed;
  }
}

// Only sends the order; the pump carries it out a little later. After a close the child's writes
// fail, while after a pause they block once the pipe is full.
void BridgeProcess::stop_reading_output(bool close_it) {
  (void)!::write(stop_fds_[1], close_it ? "c" : "p", 1);
}

// This is the capacity of the pipe, not the number of bytes waiting in it.
int BridgeProcess::output_pipe_bytes() const { return ::fcntl(out_fd_, F_GETPIPE_SZ); }

void BridgeProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // With a zero timeout the loop does not run, so a child not yet reaped gives no status even if
  // it has ended.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal is reported as shells do it: SIGTERM, 15, becomes 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string BridgeProcess::stderr_text() {
  if (status_) {
    // Exited: the pipe ends once the pump has read the rest (a busy machine
    // can leave the pump well behind), or once a child of zarvo's lets go.
    std::unique_lock lock(output_mutex_);
    output_arrived_.wait_for(lock, std::chrono::seconds(5), [this] { return err_closed_; });
    return err_buffer_;
  }
  // What the child wrote just before this call may still be in the pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(output_mutex_);
  return err_buffer_;
}

int run_zarvo(const std::filesystem::path& home, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout, std::string* stderr_out) {
  BridgeProcess process(home, args);
  process.close_input();
  auto status = process.wait_exit(timeout);
  // Asked after wait_exit, so that for an ended process stderr_text waits for the end of the error
  // output.
  if (stderr_out) *stderr_out = process.stderr_text();
  // -1 means the time ran out and cannot be mistaken for an exit code; the destructor then ends
  // the process.
  return status ? *status : -1;
}

}  // namespace zarvo::testing
