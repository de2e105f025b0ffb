// A 48 MP photograph shrunk to a 100 x 100 thumbnail by the image worker the
// program runs for resize_image, beside ImageMagick's `convert -thumbnail`
// and the image library's own `vipsthumbnail` (where installed) on the same
// file, each run in turn in every pass. Each is a child process of its own:
// its wall time and its peak resident memory come from wait4.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/files/image_worker.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// `argv` with `input` (or nothing) on standard input and its standard
// output in `output` (or dropped).
Run run(const std::vector<std::string>& argv, const fs::path& input = {}, const fs::path& output = {}) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    int out = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Run result;
  if (child < 0) return result;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

char first_byte(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char c = 0;
  in.get(c);
  return c;
}

bool installed(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}).ok;
}

// 8000 x 6000 pixels of waves and grain, as a phone would save them.
fs::path make_photo(const fs::path& folder) {
  fs::path photo = folder / "photo.jpg";
  VipsImage *waves = nullptr, *grey = nullptr, *noise = nullptr, *grainy = nullptr, *grain = nullptr, *rgb = nullptr;
  bool made = vips_sines(&waves, 8000, 6000, "hfreq", 40.0, "vfreq", 30.0, nullptr) == 0 &&
              vips_linear1(waves, &grey, 100.0, 128.0, "uchar", TRUE, nullptr) == 0 &&
              vips_gaussnoise(&noise, 8000, 6000, "mean", 0.0, "sigma", 12.0, nullptr) == 0 &&
              vips_add(grey, noise, &grainy, nullptr) == 0 && vips_cast_uchar(grainy, &grain, nullptr) == 0;
  VipsImage* bands[] = {grain, grey, grain};
  made = made && vips_bandjoin(bands, &rgb, 3, nullptr) == 0 &&
         vips_jpegsave(rgb, photo.c_str(), "Q", 90, nullptr) == 0;
  for (VipsImage* image : {waves, grey, noise, grainy, grain, rgb})
    if (image) g_object_unref(image);
  return made ? photo : fs::path();
}

void BM_PhotoThumbnail(benchmark::State& state) {
  if (VIPS_INIT("zarvo-bench") != 0) return state.SkipWithError("the image library did not start");
  if (!installed("convert")) return state.SkipWithError("ImageMagick's convert is not installed");
  const bool with_vips = installed("vipsthumbnail");
  fs::path folder = fs::temp_directory_path() / ("zarvo-bench-thumbnail-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path photo = make_photo(folder);
  if (photo.empty()) return state.SkipWithError("could not make the photograph");
  const fs::path out = folder / "thumb.jpg";
  const std::vector<std::string> ours = {ZARVO_BIN,
                                         std::string(zarvo::commands::files::IMAGE_WORKER_FLAG),
                                         std::to_string(zarvo::commands::files::IMAGE_WORKER_MEMORY_BYTES),
                                         "resize",
                                         "100",
                                         "100",
                                         "0"};
  const std::vector<std::string> convert = {"convert", photo.string(), "-thumbnail", "100x100", out.string()};
  const std::vector<std::string> vipsthumbnail = {"vipsthumbnail", photo.string(), "-s", "100x100", "-o",
                                                  out.string()};
  Run sum_ours, sum_convert, sum_vips;
  for (auto _ : state) {
    // Each tool in turn within the pass, so that each ratio compares runs of
    // the same moment of this machine.
    // The worker answers with a mark, "T" for a thumbnail made.
    const fs::path reply = folder / "reply";
    Run a = run(ours, photo, reply);
    a.ok = a.ok && fs::file_size(reply) > 1 && first_byte(reply) == 'T';
    fs::remove(out);
    Run b = run(convert);
    b.ok = b.ok && fs::exists(out) && fs::file_size(out) > 0;
    fs::remove(out);
    Run c = with_vips ? run(vipsthumbnail) : Run{0, 0, true};
    c.ok = c.ok && (!with_vips || (fs::exists(out) && fs::file_size(out) > 0));
    if (!a.ok || !b.ok || !c.ok) {
      fs::remove_all(folder);
      return state.SkipWithError(!a.ok ? "the image worker failed" : !b.ok ? "convert failed" : "vipsthumbnail failed");
    }
    state.SetIterationTime(a.seconds);
    sum_ours.seconds += a.seconds, sum_convert.seconds += b.seconds, sum_vips.seconds += c.seconds;
    sum_ours.peak_mb = std::max(sum_ours.peak_mb, a.peak_mb);
    sum_convert.peak_mb = std::max(sum_convert.peak_mb, b.peak_mb);
    sum_vips.peak_mb = std::max(sum_vips.peak_mb, c.peak_mb);
  }
  fs::remove_all(folder);
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = sum_ours.seconds / n * 1e3;
  state.counters["peak_MB"] = sum_ours.peak_mb;
  state.counters["convert_ms"] = sum_convert.seconds / n * 1e3;
  state.counters["convert_peak_MB"] = sum_convert.peak_mb;
  state.counters["time_vs_convert"] = sum_ours.seconds / sum_convert.seconds;
  state.counters["peak_vs_convert"] = sum_ours.peak_mb / sum_convert.peak_mb;
  if (with_vips) {
    state.counters["vipsthumbnail_ms"] = sum_vips.seconds / n * 1e3;
    state.counters["vipsthumbnail_peak_MB"] = sum_vips.peak_mb;
    state.counters["time_vs_vipsthumbnail"] = sum_ours.seconds / sum_vips.seconds;
    state.counters["peak_vs_vipsthumbnail"] = sum_ours.peak_mb / sum_vips.peak_mb;
  }
}
BENCHMARK(BM_PhotoThumbnail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
