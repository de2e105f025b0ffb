#include "commands/files/image_worker.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>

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

}  // namespace

TextResult<ImageWorkerReply> run_image_worker(std::vector<std::string> job, std::string image,
                                              const ImageWorkOptions& options, std::string_view failure_prefix) {
  auto failure = [&](std::string_view text) { return std::unexpected(std::string(failure_prefix) + std::string(text)); };
  // A small image in a quick format costs less to decode than the worker's
  // start (some 70 ms, and more on a loaded machine).
  if (quick_to_decode(image)) {
    if (options.cancel && options.cancel->is_cancelled()) return failure(IMAGE_CANCELLED);
    std::vector<char*> argv;
    for (auto& arg : job) argv.push_back(arg.data());
    return run_job(static_cast<int>(argv.size()), argv.data(), image);
  }
  // Past the largest encoding of the largest image allowed, one byte that
  // shows the bound was passed.
  auto ran = run_worker_process(IMAGE_WORKER_FLAG, std::move(job), std::move(image),
                                IMAGE_DECODED_BYTES_LIMIT + REPLY_HEAD_ROOM + 1, options);
  if (!ran) return failure("cannot start the image decoder: " + ran.error());
  relay_console(ran->err);
  if (ran->cancelled) return failure(IMAGE_CANCELLED);
  if (ran->timed_out) return failure(IMAGE_TOO_SLOW);
  if (ran->out.size() > IMAGE_DECODED_BYTES_LIMIT + REPLY_HEAD_ROOM) return failure(IMAGE_TOO_LARGE);
  if (ran->exit_code != 0 || ran->out.empty()) return failure(IMAGE_WORKER_DIED);
  std::string_view out(ran->out);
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
  auto image = util::read_up_to(STDIN_FILENO, std::numeric_limits<std::uint64_t>::max());
  if (!image) return 1;
  auto done = run_job(argc, argv, *image);
  const char mark = done ? REPLY_MARK : ERROR_MARK;
  const std::string_view pieces[] = {std::string_view(&mark, 1), done ? std::string_view(done->head) : done.error(),
                                     done ? std::string_view("\n") : std::string_view(),
                                     done ? std::string_view(done->body) : std::string_view()};
  return util::write_all(reply.get(), pieces) ? 0 : 1;
}

}  // namespace zarvo::commands::files
