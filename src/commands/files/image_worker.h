#pragma once
// Image decoding and encoding in a worker process: the image library cannot
// be stopped in the middle of every decode (an interlaced PNG, a progressive
// JPEG or an AVIF is decoded in one call), and an image of a few kilobytes
// may keep it busy for seconds and take a gigabyte.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files/app_paths.h"
#include "commands/files/worker_process.h"

namespace zarvo::commands::files {

// The hidden first argument that makes the program an image worker instead
// of the application; read in `main` before anything else starts.
inline constexpr std::string_view IMAGE_WORKER_FLAG = "--image-worker";

inline constexpr std::string_view IMAGE_TOO_SLOW = "the image took too long to process";
inline constexpr std::string_view IMAGE_CANCELLED = "the image processing was cancelled";
inline constexpr std::string_view IMAGE_TOO_LARGE = "the processed image is too large";
inline constexpr std::string_view IMAGE_WORKER_DIED = "the image decoder ended unexpectedly";
inline constexpr std::string_view IMAGE_OUT_OF_MEMORY = "the image needs more memory than the image decoder may use";

// Memory a worker may write to beyond what it has at its start: what
// re-encoding the largest image allowed takes (its pixels decoded, and the
// encoder's own copy of them). A resize reads the pixels in rows as it
// shrinks them and takes a small part of it. Past it the image is refused
// with the text above.
inline constexpr std::uint64_t IMAGE_WORKER_MEMORY_BYTES = 1536ull << 20;
// Workers running at once; a further job waits for one of them to end,
// within its own deadline and cancel.
inline constexpr int IMAGE_WORKER_SLOTS = 2;
// Threads the image library runs in a worker: each holds buffers of its own.
inline constexpr int IMAGE_WORKER_THREADS = 2;

// The default deadline is a few times what the slowest image allowed takes
// on a loaded machine (some 13 s, a 10,000 × 10,000 AVIF re-encoded).
using ImageWorkOptions = WorkerOptions;

// What the worker answered: a line of fields and the bytes after it.
struct ImageWorkerReply {
  std::string head;
  std::string body;
};

// A whole decimal field of the worker's arguments or reply line.
template <class T>
std::optional<T> decimal_field(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs the worker `job` (its name, then its numeric arguments) on `image`.
// The worker's own failure comes back as it wrote it; a worker that was too
// slow, cancelled, too verbose or died fails with `failure_prefix` and one of
// the texts above. What the worker traced is written to our console.
TextResult<ImageWorkerReply> run_image_worker(std::vector<std::string> job, std::string image,
                                              const ImageWorkOptions& options, std::string_view failure_prefix);

// The worker's whole life: `argc`/`argv` are the arguments after the flag,
// the image comes on standard input. Returns the exit code.
int run_image_worker_child(int argc, char** argv);

}  // namespace zarvo::commands::files
