#pragma once
// The developer log of one session: a ring of the last 50000 entries, the
// session file with one JSON line per entry, and the live "dev-log" event.
// `push_dev_log_entry` is the one road in; it never fails.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
using DevLogListener = std::function<void(const DevLogEntry&)>;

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

  void set_listener(DevLogListener listener) { listener_ = std::move(listener); }
  void set_console_output(bool on) { console_output_ = on; }

 private:
  friend std::expected<void, std::string> open_session_file(DevLogger&, const std::filesystem::path&);
  friend void append_dev_log_entry(DevLogger&, DevLogEntry);
  friend void clear_dev_logs();

  void replace_writer(std::FILE* file);
  void store(SharedDevLogEntry entry);

  std::vector<SharedDevLogEntry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string session_start_;
  std::FILE* writer_ = nullptr;
  std::optional<std::filesystem::path> session_path_;
  DevLogListener listener_;
  bool console_output_ = false;
};

std::unique_ptr<DevLogger> new_dev_logger();

// Creates <base>/logs, deletes earlier session files there and opens this
// session's file.
std::expected<void, std::string> open_session_file(DevLogger& logger, const std::filesystem::path& base);

// Takes in one entry: payload cut, console echo, file line, listener, ring.
void append_dev_log_entry(DevLogger& logger, DevLogEntry entry);

// Hands the entry to the running log; discarded while none runs.
void push_dev_log_entry(DevLogEntry entry);

// Empties the ring and the session file; the log keeps running.
void clear_dev_logs();

// The listener of the running program: the entry, without its payload, to
// every listener of the application as "dev-log".
void emit_dev_log_event(const framework::AppHandle& app, const DevLogEntry& entry);

// Starts this run's developer log under the application data folder. The
// handle must outlive the log (the process's application does).
std::expected<void, std::string> init_dev_logger(framework::AppHandle& app, bool console_output);

// Puts `logger` in as the running log (null stops it); the previous one is
// closed.
void install_dev_logger(std::unique_ptr<DevLogger> logger);

// Runs `reader` under the read lock with the running log, or null.
void read_dev_logger(const std::function<void(const DevLogger*)>& reader);

}  // namespace zarvo::dev_logger
