#pragma once
// A real `zarvo --headless` child process, driven line by line: the end-to-end
// way into the commands.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/line_buffer.h"
#include "json/json.h"

namespace zarvo::testing {

// The zarvo binary under test (ZARVO_BIN, set by the test runner).
std::filesystem::path zarvo_binary();

class BridgeProcess {
 public:
  // Starts zarvo with XDG_DATA_HOME and XDG_RUNTIME_DIR under `home` plus `env`;
  // with `headless` false it is started without --headless (the desktop window
  // when `env` gives it a display).
  explicit BridgeProcess(const std::filesystem::path& home, std::vector<std::string> extra_args = {},
                         std::map<std::string, std::string> env = {}, bool headless = true);
  ~BridgeProcess();

  void send_line(const std::string& line);
  // Sends {"id":id,"cmd":cmd,"args":args} and returns the answer with that id
  // (events met on the way are kept for `events`).
  json::Json call(const std::string& cmd, const json::Json& args = json::Json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next output line, or none after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same into `line`, false after `timeout`: a caller that passes one
  // string for every line reads long answers into storage it already has.
  bool read_line_into(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line that is not an event (events met are kept for `events`).
  std::optional<json::Json> next_answer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for an event named `name`.
  std::optional<json::Json> wait_event(const std::string& name,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for an event named `name` whose payload `accept` takes.
  std::optional<json::Json> wait_event_where(const std::string& name,
                                             const std::function<bool(const json::Json&)>& accept,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close_input();
  // Stops draining zarvo's standard output, as a consumer that stops reading
  // but keeps its end open; with `close_it`, closes our end (EPIPE for zarvo).
  void stop_reading_output(bool close_it = false);
  // SIGKILLs the process at once and reaps it: a crash, no shutdown at all.
  void kill_now();
  // Waits for the process to end; its exit status, or none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<json::Json>& events() const { return events_; }
  // The capacity of the pipe zarvo writes its lines into (either end may set it).
  int output_pipe_bytes() const;
  int pid() const { return pid_; }
  // What the child wrote to its standard error so far; once it has exited,
  // all of it (up to a few seconds for the pump to reach the end of the pipe).
  std::string stderr_text();

 private:
  // Drains the child's stdout and stderr as they come, so a test that only
  // polls the database never leaves zarvo blocked on a full pipe.
  void pump();

  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::mutex output_mutex_;
  std::condition_variable output_arrived_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  LineBuffer lines_;
  std::string err_buffer_;
  std::thread pump_;
  std::vector<json::Json> events_;
  std::optional<int> status_;
  long next_id_ = 1;
};

// Runs zarvo to completion with `args` and the given data home; the exit status.
int run_zarvo(const std::filesystem::path& home, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(20), std::string* stderr_out = nullptr);

}  // namespace zarvo::testing
