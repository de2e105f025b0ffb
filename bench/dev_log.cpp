// Developer log throughput: pushes with 1 KB and 100 KB payloads from 1 and 8
// threads (session file written and flushed per entry, as in the program), and
// secret redaction of request bodies from 10 KB to 10 MB holding base64 images.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "dev_logger/dev_log_store.h"
#include "dev_logger/redaction.h"

namespace {

using namespace zarvo::dev_logger;
namespace fs = std::filesystem;

std::string base64_noise(std::size_t n, unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out(n, 'A');
  for (auto& c : out) c = alphabet[rng() % 64];
  return out;
}

// A chat request body of about `size` bytes: messages, an image as a data
// URL, and a few secrets that must be masked.
std::string request_body(std::size_t size) {
  std::string body = R"({"model":"gpt-x","headers":{"Authorization":"Bearer abc.def+ghi/jkl=="},)"
                     R"("api_key":"sk-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef","messages":[)";
  unsigned seed = 2;
  while (body.size() < size) {
    body +=
        R"({"role":"user","content":[{"type":"text","text":"Please look at this picture and tell me what you see, )"
        R"(password: \"not-a-real-one\" token=short"},{"type":"image_url","image_url":{"url":"data:image/png;base64,)";
    body += base64_noise(std::min<std::size_t>(64 * 1024, size / 2 + 1), seed++);
    body += R"("}}]},)";
  }
  body += "{}]}";
  return body;
}

class ScopedBenchLog {
 public:
  ScopedBenchLog() {
    dir_ = fs::temp_directory_path() / ("zarvo-bench-devlog-" + std::to_string(::getpid()));
    auto logger = new_dev_logger();
    (void)open_session_file(*logger, dir_);
    install_dev_logger(std::move(logger));
  }
  ~ScopedBenchLog() {
    install_dev_logger(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

void BM_PushDevLogEntry(benchmark::State& state) {
  static ScopedBenchLog* log = nullptr;
  if (state.thread_index() == 0) log = new ScopedBenchLog();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto entry =
        new_dev_log_entry(DevLogLevel::Info, DevLogCategory::Provider, "[REQUEST] openai gpt-x", dev_log_elapsed_ms());
    entry.payload = payload;
    push_dev_log_entry(std::move(entry));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  if (state.thread_index() == 0) {
    delete log;
    log = nullptr;
  }
}
BENCHMARK(BM_PushDevLogEntry)->Arg(1024)->Arg(100 * 1024)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedactSecrets(benchmark::State& state) {
  const std::string body = request_body(static_cast<std::size_t>(state.range(0)));
  redact_secrets("warm up");  // the rule table is built once, outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(redact_secrets(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_RedactSecrets)
    ->Arg(10 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
