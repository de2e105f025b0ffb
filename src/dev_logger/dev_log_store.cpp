#include "dev_logger/dev_log_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dev_logger/redaction.h"
#include "framework/app_handle.h"
#include "framework/held_wakes.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::dev_logger {

namespace fs = std::filesystem;

namespace {

struct DevLogSlot {
  std::shared_mutex lock;
  std::unique_ptr<DevLogger> logger;
};

// Never destroyed: threads may still push while the process exits.
DevLogSlot& dev_logger_slot() {
  static auto* slot = new DevLogSlot();
  return *slot;
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Session files are readable by their owner only: entries carry request
// bodies and conversation text. Opened in the open logs folder and never
// through a link; only a regular file is taken (the non-blocking open keeps
// a pipe under the name from stalling us).
std::expected<std::FILE*, std::string> open_buffered(int dir, const std::string& name, const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  int fd = ::openat(dir, name.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  auto fail = [fd](std::string text) -> std::expected<std::FILE*, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text());
  if (!S_ISREG(info.st_mode)) return fail(std::string(util::NOT_REGULAR_FILE_TEXT));
  ::fcntl(fd, F_SETFL, flags & O_APPEND);  // plain writes from here on
  ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) return fail(errno_text());
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  return file;
}

void cut_payload(DevLogEntry& entry) {
  if (!entry.payload || entry.payload->size() <= DEV_LOG_MAX_PAYLOAD_BYTES) return;
  std::size_t total = entry.payload->size();
  std::size_t keep = util::utf8_prefix_within(*entry.payload, DEV_LOG_MAX_PAYLOAD_BYTES).size();
  entry.payload->resize(keep);
  entry.payload->append(fmt::format("... [truncated, {} bytes total]", total));
}

}  // namespace

DevLogger::DevLogger() : ring_(DEV_LOG_BUFFER_CAPACITY), session_start_(util::now_rfc3339()) {
  writer_thread_ = std::thread([this] { writer_loop(); });
  intake_thread_ = std::thread([this] { intake_loop(); });
}

DevLogger::~DevLogger() {
  // The intake first: what it still holds goes to the writer, which drains
  // its queue before it ends.
  {
    std::lock_guard lock(intake_mutex_);
    intake_stopping_ = true;
  }
  intake_cv_->notify_all();
  intake_thread_.join();
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_->notify_all();
  writer_thread_.join();
  replace_writer(nullptr);
}

void DevLogger::push(Intake item) {
  bool was_empty = false;
  {
    std::lock_guard lock(intake_mutex_);
    was_empty = intake_.empty();
    intake_.push_back(std::move(item));
    ++intake_pushed_;
  }
  // As for the writer: a burst wakes the intake once.
  if (was_empty) framework::wake_one(intake_cv_);
}

void DevLogger::settle() {
  const auto self = std::this_thread::get_id();
  if (self == intake_thread_.get_id() || self == writer_thread_.get_id()) return;
  framework::release_held_wakes();
  std::unique_lock lock(intake_mutex_);
  if (!intake_.empty()) intake_cv_->notify_one();  // another thread may still hold its wake
  const std::uint64_t target = intake_pushed_;
  intake_done_cv_.wait(lock, [&] { return intake_taken_ >= target; });
}

void DevLogger::intake_loop() {
  std::vector<Intake> batch;
  std::unique_lock lock(intake_mutex_);
  for (;;) {
    intake_cv_->wait(lock, [&] { return intake_stopping_ || !intake_.empty(); });
    if (intake_.empty()) return;  // stopping, and nothing left
    batch.swap(intake_);
    lock.unlock();
    {
      framework::HeldWakes hold;  // the writer is woken once for the batch
      take_in(batch);
    }
    const std::size_t taken = batch.size();
    batch.clear();  // freed here, where the pushed entries' parts are let go of anyway
    lock.lock();
    intake_taken_ += taken;
    intake_done_cv_.notify_all();
  }
}

void DevLogger::take_in(std::vector<Intake>& batch) {
  std::vector<SharedDevLogEntry> made;
  made.reserve(batch.size());
  // The entries the ring lets go of, freed once no reader waits on the ring.
  std::vector<SharedDevLogEntry> let_go;
  auto hand_over = [&] {
    if (made.empty()) return;
    {
      std::unique_lock ring(ring_mutex_);
      for (const auto& entry : made) {
        if (auto oldest = store(entry)) let_go.push_back(std::move(oldest));
      }
    }
    for (auto& entry : made) enqueue(std::move(entry));
    made.clear();
    let_go.clear();
  };
  for (auto& item : batch) {
    if (item.kind == Intake::Kind::Clear) {
      hand_over();
      {
        std::unique_lock ring(ring_mutex_);
        for (auto& e : ring_) let_go.push_back(std::move(e));
        head_ = 0;
        count_ = 0;
      }
      let_go.clear();
      enqueue(nullptr);  // the writer empties the file after what came before
      continue;
    }
    DevLogEntry entry;
    if (item.kind == Intake::Kind::Entry) {
      entry = std::move(*item.entry);
      if (item.make_payload) entry.payload = item.make_payload();
    } else {
      std::string title = item.long_title.empty() ? std::string(item.inline_title.data(), item.inline_size)
                                                  : std::move(item.long_title);
      // As new_dev_log_entry_owned makes it, with the clock read when pushed.
      entry.id = util::new_uuid_v4();
      entry.timestamp = util::to_rfc3339_millis_z(item.at);
      entry.elapsed_ms = item.elapsed_ms;
      entry.level = item.level;
      entry.category = item.category;
      entry.title = std::move(title);
    }
    redact_dev_log_entry(entry);
    cut_payload(entry);
    made.push_back(std::make_shared<const DevLogEntry>(std::move(entry)));
  }
  hand_over();
}

void DevLogger::enqueue(SharedDevLogEntry entry) {
  bool was_empty = false;
  {
    std::lock_guard lock(queue_mutex_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(entry));
    ++queued_;
  }
  // The writer sleeps only on an empty queue and takes everything queued
  // when it wakes: a wake per entry of a burst (a streamed answer logs every
  // delta) would cost a system call each for nothing.
  if (was_empty) framework::wake_one(queue_cv_);
}

void DevLogger::flush() {
  const auto self = std::this_thread::get_id();
  if (self == writer_thread_.get_id() || self == intake_thread_.get_id()) return;  // a listener that logs
  settle();  // what was pushed reaches the writer's queue first
  std::unique_lock lock(queue_mutex_);
  // And what another thread queued and still holds the wake of.
  if (!queue_.empty()) queue_cv_->notify_one();
  std::uint64_t target = queued_;
  drained_cv_.wait(lock, [&] { return written_ >= target; });
}

void DevLogger::writer_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_->wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    std::deque<SharedDevLogEntry> batch;
    batch.swap(queue_);
    lock.unlock();
    {
      // The batch's page events wake the bridge's writer once, at its end.
      framework::HeldWakes hold;
      for (const auto& entry : batch) write_out(entry);
    }
    // One flush per batch, not per entry: the file gets the same lines in
    // writes of the buffer's size.
    if (writer_) std::fflush(writer_);
    lock.lock();
    written_ += batch.size();
    drained_cv_.notify_all();
  }
}

void DevLogger::write_out(const SharedDevLogEntry& entry) {
  if (!entry) {
    // The log was cleared: empty the session file. On failure the old writer
    // stays and goes on after its content. What the batch wrote before the
    // clear goes out first, or it would land in the emptied file.
    if (writer_) std::fflush(writer_);
    if (session_path_) {
      if (auto file = open_buffered(logs_dir_.get(), session_path_->filename().string(), "wb")) replace_writer(*file);
    }
    return;
  }
  if (console_output_) {
    std::string line = dev_log_console_line(*entry);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The page's form; without a payload it is the file's line too, so a
  // streamed answer's entries (a few per delta) are written out once.
  std::string live;
  if (writer_ || listener_) live = dev_log_entry_json(*entry, false);
  if (writer_) {
    // Write and flush failures are dropped: the entry still goes on.
    if (entry->payload) {
      std::string line = dev_log_entry_json(*entry);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), writer_);
    } else {
      live.push_back('\n');
      std::fwrite(live.data(), 1, live.size(), writer_);
      live.pop_back();
    }
  }
  if (listener_) listener_(*entry, live);
}

void DevLogger::replace_writer(std::FILE* file) {
  if (writer_) std::fclose(writer_);  // flushes what the buffer holds
  writer_ = file;
}

SharedDevLogEntry DevLogger::store(SharedDevLogEntry entry) {
  if (count_ == ring_.size()) {
    SharedDevLogEntry oldest = std::exchange(ring_[head_], std::move(entry));  // the oldest gives way
    head_ = (head_ + 1) % ring_.size();
    return oldest;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(entry);
  ++count_;
  return nullptr;
}

std::unique_ptr<DevLogger> new_dev_logger() { return std::make_unique<DevLogger>(); }

std::expected<void, std::string> open_session_file(DevLogger& logger, const fs::path& base) {
  fs::path dir = base / "logs";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create logs dir: {}", ec.message()));
  // The folder is opened from the data folder without following a link, and
  // everything below works in it by its descriptor: a link planted in its
  // place (or swapped in later) must not have the session's conversation
  // text written, nor earlier files deleted, wherever it points.
  auto root = util::open_directory(base);
  if (!root) return std::unexpected(fmt::format("Failed to create logs dir: {}", root.error().text));
  auto logs = util::open_dirs_beneath(std::move(*root), {"logs"}, /*create=*/true);
  if (!logs) return std::unexpected(fmt::format("Failed to create logs dir: {}", std::strerror(logs.error().error)));

  // Only this run's session file is kept; other files and all folders stay.
  // Listing and deletion failures are ignored. The listing only proposes
  // names: each is looked at and removed in the opened folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !name.starts_with("session-") || !name.ends_with(".jsonl")) continue;
    struct stat info {};
    if (::fstatat(logs->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(logs->get(), name.c_str(), 0);
  }

  std::string name = fmt::format("session-{}.jsonl", util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S"));
  auto file = open_buffered(logs->get(), name, "ab");
  if (!file) return std::unexpected(fmt::format("Failed to create log file: {}", file.error()));
  logger.replace_writer(*file);
  logger.logs_dir_ = std::move(*logs);
  logger.session_path_ = dir / name;
  return {};
}

void push_dev_log_entry(DevLogEntry entry) { push_dev_log_entry(std::move(entry), nullptr); }

void push_dev_log_entry(DevLogEntry entry, std::move_only_function<std::string()> make_payload) {
  auto& slot = dev_logger_slot();
  std::shared_lock lock(slot.lock);
  if (!slot.logger) return;
  DevLogger::Intake item;
  item.entry = std::make_unique<DevLogEntry>(std::move(entry));
  item.make_payload = std::move(make_payload);
  slot.logger->push(std::move(item));
}

void push_dev_log(DevLogLevel level, DevLogCategory category, std::string_view title) {
  auto& slot = dev_logger_slot();
  std::shared_lock lock(slot.lock);
  if (!slot.logger) return;
  DevLogger::Intake item;
  item.kind = DevLogger::Intake::Kind::Title;
  item.level = level;
  item.category = category;
  item.elapsed_ms = dev_log_elapsed_ms();
  item.at = std::chrono::system_clock::now();
  if (title.size() <= item.inline_title.size()) {
    item.inline_size = static_cast<std::uint16_t>(title.size());
    std::copy(title.begin(), title.end(), item.inline_title.begin());
  } else {
    item.long_title = std::string(title);
  }
  slot.logger->push(std::move(item));
}

void flush_dev_log() {
  auto& slot = dev_logger_slot();
  std::shared_lock lock(slot.lock);
  if (slot.logger) slot.logger->flush();
}

void clear_dev_logs() {
  auto& slot = dev_logger_slot();
  {
    std::shared_lock lock(slot.lock);
    if (!slot.logger) return;
    DevLogger::Intake item;
    item.kind = DevLogger::Intake::Kind::Clear;
    slot.logger->push(std::move(item));
  }
  // Answer once the session file is empty too, not just the ring.
  flush_dev_log();
}

void emit_dev_log_event(const framework::AppHandle& app, std::string_view live_json) {
  app.emit(DEV_LOG_EVENT, live_json);
}

std::expected<void, std::string> init_dev_logger(framework::AppHandle& app, bool console_output) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", data_dir.error()));
  auto logger = new_dev_logger();
  if (auto opened = open_session_file(*logger, *data_dir); !opened) return opened;
  framework::AppHandle* handle = &app;
  logger->set_listener([handle](const DevLogEntry&, std::string_view live_json) { emit_dev_log_event(*handle, live_json); });
  logger->set_console_output(console_output);

  auto first = new_dev_log_entry(DevLogLevel::Info, DevLogCategory::System, "Developer logger initialized",
                                 dev_log_elapsed_ms());
  first.metadata = json::Json{{"event_type", "app_start"}, {"buffer_capacity", DEV_LOG_BUFFER_CAPACITY}};
  DevLogger::Intake item;
  item.entry = std::make_unique<DevLogEntry>(std::move(first));
  logger->push(std::move(item));
  install_dev_logger(std::move(logger));
  return {};
}

void install_dev_logger(std::unique_ptr<DevLogger> logger) {
  auto& slot = dev_logger_slot();
  std::unique_ptr<DevLogger> previous;
  {
    std::unique_lock lock(slot.lock);
    previous = std::exchange(slot.logger, std::move(logger));
  }
  // `previous` closes its file here, outside the lock.
}

bool dev_logger_installed() {
  auto& slot = dev_logger_slot();
  std::shared_lock lock(slot.lock);
  return slot.logger != nullptr;
}

void read_dev_logger(const std::function<void(const DevLogger*)>& reader) {
  auto& slot = dev_logger_slot();
  std::shared_lock lock(slot.lock);
  if (!slot.logger) {
    reader(nullptr);
    return;
  }
  slot.logger->settle();
  std::shared_lock ring(slot.logger->ring_mutex_);
  reader(slot.logger.get());
}

}  // namespace zarvo::dev_logger
