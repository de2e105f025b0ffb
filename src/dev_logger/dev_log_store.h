#pragma once
// The developer log of one session: a ring of the last 50000 entries, the
// session file with one JSON line per entry, and the live "dev-log" event.
// `push_dev_log_entry` is the one road in; it never fails. Entries are
// redacted there, once, and go into the ring under the log's lock; the file,
// the console and the listener are written by one writer thread from a queue,
// so a slow file or event reader never holds up a thread that logs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_logger/dev_log_entry.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::dev_logger {

inline constexpr std::size_t DEV_LOG_BUFFER_CAPACITY = 50000;
inline constexpr std::size_t DEV_LOG_MAX_PAYLOAD_BYTES = 102400;
inline constexpr std::string_view DEV_LOG_EVENT = "dev-log";

// Entries are immutable once taken in, so readers share them instead of
// copying payloads.
using SharedDevLogEntry = std::shared_ptr<const DevLogEntry>;
// Hears each entry with its JSON form without the payload (the page's form),
// built once by the writer for the file and the listener alike.
using DevLogListener = std::function<void(const DevLogEntry&, std::string_view live_json)>;

class DevLogger {
 public:
  DevLogger();
  ~DevLogger();
  DevLogger(const DevLogger&) = delete;
  DevLogger& operator=(const DevLogger&) = delete;

  std::size_t size() const { return count_; }
  // Entry `i`, oldest first.
  const SharedDevLogEntry& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  const std::string& session_start() const { return session_start_; }
  const std::optional<std::filesystem::path>& session_file_path() const { return session_path_; }

  // Both set before the log is installed (the writer thread reads them).
  void set_listener(DevLogListener listener) { listener_ = std::move(listener); }
  void set_console_output(bool on) { console_output_ = on; }

  // Waits until everything taken in so far is written and heard.
  void flush();

 private:
  friend std::expected<void, std::string> open_session_file(DevLogger&, const std::filesystem::path&);
  friend SharedDevLogEntry append_dev_log_entry(DevLogger&, DevLogEntry);
  friend void clear_dev_logs();

  void replace_writer(std::FILE* file);
  // Puts the entry in the ring; the oldest entry when it gave way.
  SharedDevLogEntry store(SharedDevLogEntry entry);

  // One queued piece of output work: an entry to write, or (null) the
  // session file to empty.
  void enqueue(SharedDevLogEntry entry);
  void write_out(const SharedDevLogEntry& entry);
  void writer_loop();

  std::vector<SharedDevLogEntry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string session_start_;
  std::FILE* writer_ = nullptr;
  std::optional<std::filesystem::path> session_path_;
  DevLogListener listener_;
  bool console_output_ = false;

  std::mutex queue_mutex_;
  // Shared: a thread holding its wakes (framework/held_wakes.h) may wake the
  // writer after this log is gone.
  std::shared_ptr<std::condition_variable> queue_cv_ = std::make_shared<std::condition_variable>();
  std::condition_variable drained_cv_;
  std::deque<SharedDevLogEntry> queue_;
  std::uint64_t queued_ = 0;   // pieces of work queued so far
  std::uint64_t written_ = 0;  // of those, done
  bool stopping_ = false;
  std::thread writer_thread_;
};

std::unique_ptr<DevLogger> new_dev_logger();

// Creates <base>/logs, deletes earlier session files there and opens this
// session's file.
std::expected<void, std::string> open_session_file(DevLogger& logger, const std::filesystem::path& base);

// Takes in one entry: payload cut, console echo, file line, listener, ring.
// The entry the ring let go of, if any, comes back, for the caller to free
// once it no longer holds the log.
SharedDevLogEntry append_dev_log_entry(DevLogger& logger, DevLogEntry entry);

// Hands the entry to the running log; discarded while none runs.
void push_dev_log_entry(DevLogEntry entry);
// The same for an entry with only a title, timed now.
void push_dev_log(DevLogLevel level, DevLogCategory category, std::string title);

// Waits until the running log has written everything taken in so far.
void flush_dev_log();

// Empties the ring and the session file; the log keeps running.
void clear_dev_logs();

// The listener of the running program: an entry's JSON without its payload
// (`dev_log_entry_json(entry, false)`) to every listener of the application
// as "dev-log".
void emit_dev_log_event(const framework::AppHandle& app, std::string_view live_json);

// Starts this run's developer log under the application data folder. The
// handle must outlive the log (the process's application does).
std::expected<void, std::string> init_dev_logger(framework::AppHandle& app, bool console_output);

// Puts `logger` in as the running log (null stops it); the previous one is
// closed.
void install_dev_logger(std::unique_ptr<DevLogger> logger);

// Runs `reader` under the read lock with the running log, or null.
void read_dev_logger(const std::function<void(const DevLogger*)>& reader);

}  // namespace zarvo::dev_logger
