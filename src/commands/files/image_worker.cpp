#include "commands/files/image_worker.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "commands/files/image_files.h"
#include "framework/cancellation.h"
#include "util/console.h"
#include "util/file_access.h"

namespace zarvo::commands::files {

namespace {

// The worker's first byte says which the rest is.
constexpr char REPLY_MARK = 'T';
constexpr char ERROR_MARK = 'E';
// Room for the mark and the line of fields before the image bytes.
constexpr std::size_t REPLY_HEAD_ROOM = 4096;

// The worker's trace lines, as if this process had written them.
void relay_console(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) util::print_console_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// One job of the worker on the image, as the reply's head line and bytes.
TextResult<ImageWorkerReply> run_job(int argc, char** argv, std::string_view image) {
  std::string_view job = argc > 0 ? argv[0] : "";
  if (job == "resize" && argc == 4) {
    auto w = decimal_field<std::uint32_t>(argv[1]), h = decimal_field<std::uint32_t>(argv[2]);
    auto q = decimal_field<std::uint8_t>(argv[3]);
    if (w && h && q) {
      auto resized = resize_image_data(image, *w, *h, *q);
      if (!resized) return std::unexpected(resized.error());
      return ImageWorkerReply{fmt::format("{} {} {}", resized->filter, resized->width, resized->height),
                              std::move(resized->encoded)};
    }
  } else if (job == "optimize" && argc == 2) {
    if (auto q = decimal_field<std::uint8_t>(argv[1])) {
      auto optimized = optimize_image_data(image, *q);
      if (!optimized) return std::unexpected(optimized.error());
      if (!*optimized) return ImageWorkerReply{"left", {}};
      return ImageWorkerReply{"kept", std::move(**optimized)};
    }
  } else if (job == "size" && argc == 1) {
    auto size = image_data_size(image);
    if (!size) return std::unexpected(size.error());
    return ImageWorkerReply{fmt::format("{} {}", size->width, size->height), {}};
  }
  return std::unexpected(std::string("unknown image job"));
}

// The workers running now. A job waits for a free slot until its deadline,
// its cancel or the application's exit, whichever comes first.
class WorkerSlots {
 public:
  class Held {
   public:
    explicit Held(WorkerSlots* slots) : slots_(slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->give_back();
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    WorkerSlots* slots_;
  };

  Held take(std::chrono::steady_clock::time_point deadline, const framework::CancellationToken& cancel) {
    // The slots live as long as the process: a callback run late is harmless.
    framework::ScopedCancelCallback wake(&cancel, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return used_ < IMAGE_WORKER_SLOTS || cancel.is_cancelled(); });
    if (used_ >= IMAGE_WORKER_SLOTS || cancel.is_cancelled()) return Held(nullptr);
    ++used_;
    return Held(this);
  }

 private:
  void give_back() {
    std::lock_guard lock(mutex_);
    --used_;
    // Every waiter looks: one that was cancelled meanwhile leaves the slot to the next.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int used_ = 0;
};

WorkerSlots& worker_slots() {
  static WorkerSlots slots;
  return slots;
}

}  // namespace

TextResult<ImageWorkerReply> run_image_worker(std::vector<std::string> job, std::string image,
                                              const ImageWorkOptions& options, std::string_view failure_prefix) {
  auto failure = [&](std::string_view text) { return std::unexpected(std::string(failure_prefix) + std::string(text)); };
  // A small image in a quick format costs less to decode than the worker's
  // start (some 70 ms, and more on a loaded machine).
  // A size is read from the header alone, which costs nothing either.
  if (quick_to_decode(image) || (job.front() == "size" && header_read_here(image))) {
    if (options.cancel && options.cancel->is_cancelled()) return failure(IMAGE_CANCELLED);
    std::vector<char*> argv;
    for (auto& arg : job) argv.push_back(arg.data());
    return run_job(static_cast<int>(argv.size()), argv.data(), image);
  }
  // The wait for a slot counts against the job's deadline; the application's
  // exit ends it too, through a token of our own.
  framework::CancellationToken cancel;
  framework::ScopedCancelCallback forward(options.cancel, [cancel] { cancel.cancel(); });
  const auto started = std::chrono::steady_clock::now();
  auto slot = worker_slots().take(started + options.deadline, cancel);
  if (cancel.is_cancelled()) return failure(IMAGE_CANCELLED);
  if (!slot) return failure(IMAGE_TOO_SLOW);
  ImageWorkOptions left = options;
  left.cancel = &cancel;
  left.deadline = std::max(std::chrono::milliseconds(1), options.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                                  std::chrono::steady_clock::now() - started));
  // Past the largest encoding of the largest image allowed, one byte that
  // shows the bound was passed.
  // The worker's first argument is its memory limit.
  job.insert(job.begin(), std::to_string(options.memory_bytes ? options.memory_bytes : IMAGE_WORKER_MEMORY_BYTES));
  auto ran = run_worker_process(IMAGE_WORKER_FLAG, std::move(job), std::move(image),
                                IMAGE_DECODED_BYTES_LIMIT + REPLY_HEAD_ROOM + 1, left);
  if (!ran) return failure("cannot start the image decoder: " + ran.error());
  relay_console(ran->err);
  if (ran->cancelled) return failure(IMAGE_CANCELLED);
  if (ran->timed_out) return failure(IMAGE_TOO_SLOW);
  if (ran->out.size() > IMAGE_DECODED_BYTES_LIMIT + REPLY_HEAD_ROOM) return failure(IMAGE_TOO_LARGE);
  std::string_view out(ran->out);
  // The library reports a failed allocation as its own error text; the
  // allocators of the C and C++ runtimes end the process.
  if (!out.empty() && out[0] == ERROR_MARK && says_out_of_memory(out.substr(1))) return failure(IMAGE_OUT_OF_MEMORY);
  if (ran->exit_code != 0 || out.empty()) {
    if (says_out_of_memory(ran->err)) return failure(IMAGE_OUT_OF_MEMORY);
    return failure(IMAGE_WORKER_DIED);
  }
  if (out[0] == ERROR_MARK) return std::unexpected(std::string(out.substr(1)));
  auto end = out.find('\n');
  if (out[0] != REPLY_MARK || end == std::string_view::npos) return failure(IMAGE_WORKER_DIED);
  return ImageWorkerReply{std::string(out.substr(1, end - 1)), std::string(out.substr(end + 1))};
}

int run_image_worker_child(int argc, char** argv) {
  // The reply goes to a descriptor of its own; trace lines written to
  // standard output go to standard error, for the parent to relay.
  util::Fd reply(::dup(STDOUT_FILENO));
  if (!reply || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  auto memory = argc > 0 ? decimal_field<std::uint64_t>(argv[0]) : std::nullopt;
  if (!memory) return 1;
  auto image = util::read_up_to(STDIN_FILENO, std::numeric_limits<std::uint64_t>::max());
  if (!image) return 1;
  // Few threads and few allocator arenas: each holds memory of its own.
  ::mallopt(M_ARENA_MAX, 2);
  // Read when the library starts, which is later.
  ::setenv("VIPS_CONCURRENCY", std::to_string(IMAGE_WORKER_THREADS).c_str(), 1);
  limit_worker_memory(*memory);
  TextResult<ImageWorkerReply> done = std::unexpected(std::string(IMAGE_OUT_OF_MEMORY));
  try {
    done = run_job(argc - 1, argv + 1, *image);
  } catch (const std::bad_alloc&) {
    // The reply below says why.
  }
  const char mark = done ? REPLY_MARK : ERROR_MARK;
  const std::string_view pieces[] = {std::string_view(&mark, 1), done ? std::string_view(done->head) : done.error(),
                                     done ? std::string_view("\n") : std::string_view(),
                                     done ? std::string_view(done->body) : std::string_view()};
  return util::write_all(reply.get(), pieces) ? 0 : 1;
}

}  // namespace zarvo::commands::files
