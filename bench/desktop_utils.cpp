// The desktop utilities' two heavy paths beside a reference in the same run:
// the "transcription_result" line of a 5-minute 48 kHz recording (29 MB of
// audio as a JSON array of bytes) written straight as text and out through
// the headless bridge, against building the same payload as a JSON tree; and
// a settings export of about 100 MB of stores, against `zip -q` on the same
// files.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands/audio/transcription.h"
#include "commands/utils/settings_export.h"
#include "framework/application.h"
#include "framework/bridge.h"
#include "json/json.h"

namespace {

using namespace zarvo;
namespace fs = std::filesystem;

const std::string& five_minute_recording() {
  static const std::string audio = [] {
    std::mt19937 random(3);
    std::string bytes(44 + 300 * 48000 * 2, '\0');
    for (std::size_t i = 44; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
    return bytes;
  }();
  return audio;
}

// Heap in use, large (mapped) blocks included.
std::size_t heap_in_use() {
  auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The headless bridge as `zarvo --headless` runs it, its lines written to
// /dev/null. The heap is read while a line is being written, when everything
// the event costs is alive.
struct HeadlessBridge {
  framework::Application app{framework::AppConfig{"bench.desktop", "B", "0"}, 1, 1};
  FILE* sink = std::fopen("/dev/null", "w");
  std::size_t heap_while_writing = 0;
  std::size_t line_bytes = 0;
  framework::Bridge bridge{app, [this](std::span<const std::string_view> pieces) {
                             heap_while_writing = heap_in_use();
                             line_bytes = 0;
                             for (auto piece : pieces) {
                               std::fwrite(piece.data(), 1, piece.size(), sink);
                               line_bytes += piece.size();
                             }
                             std::fputc('\n', sink);
                             std::fflush(sink);
                             return true;
                           }};
  ~HeadlessBridge() { std::fclose(sink); }
};

void report(benchmark::State& state, const HeadlessBridge& bridge, std::size_t before) {
  state.counters["line_MB"] = static_cast<double>(bridge.line_bytes) / 1e6;
  state.counters["added_memory_per_line"] =
      static_cast<double>(bridge.heap_while_writing - before) / static_cast<double>(bridge.line_bytes);
}

void BM_TranscriptionResultLineOurs(benchmark::State& state) {
  const auto& audio = five_minute_recording();
  HeadlessBridge bridge;
  std::size_t before = 0;
  for (auto _ : state) {
    before = heap_in_use();
    std::string payload = commands::audio::transcription_result_payload("hello there", audio);
    (void)bridge.app.handle().emit("transcription_result", payload);
  }
  report(state, bridge, before);
}
BENCHMARK(BM_TranscriptionResultLineOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TranscriptionResultJsonTreeReference(benchmark::State& state) {
  const auto& audio = five_minute_recording();
  HeadlessBridge bridge;
  std::size_t before = 0;
  for (auto _ : state) {
    before = heap_in_use();
    json::Json payload{{"text", "hello there"}, {"audioSize", audio.size()}, {"mimeType", "audio/wav"}};
    json::Json data = json::Json::array();
    for (unsigned char byte : audio) data.push_back(byte);
    payload["audioData"] = std::move(data);
    (void)bridge.app.handle().emit("transcription_result", json::dump(payload));
  }
  report(state, bridge, before);
}
BENCHMARK(BM_TranscriptionResultJsonTreeReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// About 100 MB of stores, as the export reads them: JSON documents of
// conversations and messages whose texts hold quotes, braces and line ends.
const fs::path& settings_folder() {
  static const fs::path dir = [] {
    auto root = fs::temp_directory_path() / "zarvo-bench-export";
    fs::remove_all(root);
    fs::create_directories(root / "data");
    std::mt19937 random(11);
    const char* words[] = {"the ", "assistant ", "said ", "\"content\": ", "hello ", "world ", "{\"id\": ", "42, ",
                           "\"role\": \"user\", ", "model ", "answer ", "\n"};
    auto fill = [&](const char* name, std::size_t bytes) {
      std::string text = R"({"state":[)";
      text.reserve(bytes + 4096);
      for (long id = 0; text.size() < bytes; ++id) {
        std::string content;
        while (content.size() < 2000) content += words[random() % std::size(words)];
        if (id > 0) text += ',';
        text += json::dump(json::Json{{"id", id}, {"role", id % 2 ? "assistant" : "user"}, {"content", content}});
      }
      text += "]}";
      std::ofstream(root / "data" / name, std::ios::binary) << text;
    };
    fill("conversations.json", 30'000'000);
    fill("messages.json", 60'000'000);
    fill("assistants.json", 5'000'000);
    fill("snippets.json", 4'000'000);
    std::ofstream(root / "data" / "user.json") << R"({"state":{"name":"A","apiKeys":{"openai":{"key":"sk-1","active":true}}}})";
    return root;
  }();
  return dir;
}

void BM_SettingsExportOurs(benchmark::State& state) {
  const auto& root = settings_folder();
  for (auto _ : state) {
    auto archive = commands::utils::export_user_settings(root / "data", root / "ours", std::chrono::system_clock::now());
    if (!archive) state.SkipWithError(archive.error().c_str());
  }
}
BENCHMARK(BM_SettingsExportOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SettingsExportZipReference(benchmark::State& state) {
  const auto& root = settings_folder();
  std::string command = "cd '" + (root / "data").string() + "' && zip -q '" + (root / "reference.zip").string() +
                        "' user.json assistants.json snippets.json conversations.json messages.json";
  for (auto _ : state) {
    fs::remove(root / "reference.zip");
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
}
BENCHMARK(BM_SettingsExportZipReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
