#pragma once
// The developer log of one session: a ring of the last 50000 entries, the
// session file with one JSON line per entry, and the live "dev-log" event.
// `push_dev_log_entry` and `push_dev_log` are the roads in; they never fail.
// A pushing thread only queues what it logs, with its clock readings: an
// intake thread makes the entries (id, time text, redaction, once) and puts
// them in the ring, and one writer thread writes the file, the console and
// the listener from a queue of its own. A streamed answer logs every delta,
// and its reading thread is the one the answer waits for; a slow file or
// event reader holds up neither that thread nor the ring. Everything goes
// through both queues in the order it was pushed, and readers of the ring
// wait for the intake to catch up first.
#include <array>
#include <chrono>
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dev_logger/dev_log_entry.h"
#include "util/file_access.h"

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

  // One thing pushed, as the pushing thread leaves it: an entry made by the
  // caller, or a title with its clock readings (kept inline when it fits, so
  // that the thread that frees it is the one that allocated it), or (Clear)
  // the ring and the session file to empty.
  struct Intake {
    enum class Kind : std::uint8_t { Entry, Title, Clear };
    static constexpr std::size_t INLINE_TITLE = 160;
    Kind kind = Kind::Entry;
    DevLogLevel level = DevLogLevel::Info;
    DevLogCategory category = DevLogCategory::System;
    std::uint16_t inline_size = 0;
    std::uint64_t elapsed_ms = 0;
    std::chrono::system_clock::time_point at;
    std::array<char, INLINE_TITLE> inline_title;
    std::unique_ptr<DevLogEntry> entry;  // Kind::Entry
    std::move_only_function<std::string()> make_payload;  // Kind::Entry: its payload, when the intake makes it
    std::string long_title;              // a title beyond the inline room
  };
  void push(Intake item);

 private:
  friend std::expected<void, std::string> open_session_file(DevLogger&, const std::filesystem::path&);
  friend void read_dev_logger(const std::function<void(const DevLogger*)>&);

  void replace_writer(std::FILE* file);
  // Puts the entry in the ring; the oldest entry when it gave way.
  SharedDevLogEntry store(SharedDevLogEntry entry);
  // Waits until the ring holds everything pushed so far.
  void settle();
  void intake_loop();
  // Makes the batch's entries, puts them in the ring and queues them for the
  // writer, in order.
  void take_in(std::vector<Intake>& batch);

  // One queued piece of output work: an entry to write, or (null) the
  // session file to empty.
  void enqueue(SharedDevLogEntry entry);
  void write_out(const SharedDevLogEntry& entry);
  void writer_loop();

  // Written by the intake thread only, read under `ring_mutex_` shared.
  std::shared_mutex ring_mutex_;
  std::vector<SharedDevLogEntry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string session_start_;
  std::FILE* writer_ = nullptr;
  util::Fd logs_dir_;  // the open folder of the session file, which a clear reopens in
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

  std::mutex intake_mutex_;
  std::shared_ptr<std::condition_variable> intake_cv_ = std::make_shared<std::condition_variable>();
  std::condition_variable intake_done_cv_;
  // Swapped whole with the intake thread's emptied batch: in a steady stream
  // neither side allocates for the queue.
  std::vector<Intake> intake_;
  std::uint64_t intake_pushed_ = 0;
  std::uint64_t intake_taken_ = 0;
  bool intake_stopping_ = false;
  std::thread intake_thread_;
};

std::unique_ptr<DevLogger> new_dev_logger();

// Creates <base>/logs, deletes earlier session files there and opens this
// session's file.
std::expected<void, std::string> open_session_file(DevLogger& logger, const std::filesystem::path& base);

// Hands the entry to the running log; discarded while none runs.
void push_dev_log_entry(DevLogEntry entry);
// The same with the payload written by the log's intake: a long body (a
// megabyte answer's indented text) is then not written by the thread the
// run waits for, nor at all while no log runs. `make_payload` must own what
// it reads.
void push_dev_log_entry(DevLogEntry entry, std::move_only_function<std::string()> make_payload);
// The same for an entry with only a title, timed now (its id and time text
// are made by the log's intake).
void push_dev_log(DevLogLevel level, DevLogCategory category, std::string_view title);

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

// Whether a log runs (what it holds is not waited for).
bool dev_logger_installed();

// Runs `reader` under the read lock with the running log, or null, once the
// ring holds everything pushed before the call.
void read_dev_logger(const std::function<void(const DevLogger*)>& reader);

}  // namespace zarvo::dev_logger
