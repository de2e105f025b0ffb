// Linked folders on a generated tree of 5,000 Markdown files (about 100 MB)
// beside real references in the same run: a bare FTS5 bulk load of the same
// texts for the full index, `rg --files` for the unchanged sync,
// `rg -j1 -n` over the same files for the agent-path content search, and
// `sed` for a 500 KB slice of a 1 GB file.
//
// The tree and the database live in ZARVO_BENCH_LINKED (default
// /tmp/zarvo-bench-linked) and are rebuilt on every run.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "zipf_words.h"

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/folder_search.h"
#include "commands/linked_folders/fs_tools.h"
#include "database/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace lf = zarvo::commands::linked_folders;
namespace db = zarvo::database;

constexpr int FILES = 5000;
constexpr std::size_t FILE_BYTES = 20000;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

fs::path base() {
  const char* env = std::getenv("ZARVO_BENCH_LINKED");
  return env ? fs::path(env) : fs::path("/tmp/zarvo-bench-linked");
}
fs::path root() { return base() / "vault"; }
std::string relative(int i) { return fmt::format("d{:02}/note{:04}.md", i % 50, i); }

// Word k is drawn with weight 1/(k+1): "kalo" is common, the tail is rare.
std::string file_text(int i, std::uint32_t seed) {
  const auto& words = zarvo::bench::zipf_words();
  std::mt19937 rng(static_cast<std::uint32_t>(i) * 7919u + seed);
  auto pick = zarvo::bench::zipf_pick();
  std::string text = fmt::format("# Note {}\n\n", i);
  int n = 0;
  while (text.size() < FILE_BYTES) {
    if (n % 200 == 0) text += "- [ ] open task\n";
    text += words[static_cast<std::size_t>(pick(rng))];
    text += (++n % 12 == 0) ? '\n' : ' ';
  }
  if (i % 1700 == 3) text += "\nzyxwvurare appears here\n";
  return text;
}

void write_file(int i, std::uint32_t seed) {
  std::ofstream(root() / relative(i), std::ios::binary) << file_text(i, seed);
}

struct Setup {
  Setup() {
    fs::remove_all(base());
    for (int d = 0; d < 50; ++d) fs::create_directories(root() / fmt::format("d{:02}", d));
    for (int i = 0; i < FILES; ++i) write_file(i, 0);
    if (auto opened = db::open_app_db(base() / "data"); !opened) die(opened.error().text());
    lf::NewLinkedFolder f{"b1", "Vault", root().string(), "custom", false, {"md"}, {}, 2097152};
    if (auto created = lf::linked_folder_create(f); !created) die(created.error());
    if (auto indexed = lf::linked_folder_index("b1"); !indexed) die(indexed.error());
  }
};

void ensure_setup() { static Setup setup; }

int run(const std::string& command) { return std::system(command.c_str()); }

// A folder indexed for the first time (its old rows and texts dropped
// outside the timing), as the reference loads an empty table.
void BM_IndexFresh(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) {
    state.PauseTiming();
    auto c = db::open_app_db_connection();
    if (auto gone = lf::linked_folder_delete(*c, "b1"); !gone) die(gone.error());
    lf::NewLinkedFolder f{"b1", "Vault", root().string(), "custom", false, {"md"}, {}, 2097152};
    if (auto created = lf::linked_folder_create(f); !created) die(created.error());
    state.ResumeTiming();
    auto r = lf::linked_folder_index("b1");
    if (!r) die(r.error());
    benchmark::DoNotOptimize(r);
  }
}

// Indexing again: the old texts are removed first, which costs FTS5 another
// pass over them.
void BM_Reindex(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) {
    auto r = lf::linked_folder_index("b1");
    if (!r) die(r.error());
    benchmark::DoNotOptimize(r);
  }
}

// The same texts read from disk into a fresh FTS5 table in one transaction.
void BM_FtsBulkLoadReference(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) {
    fs::remove(base() / "bulk.db");
    auto c = db::Connection::open((base() / "bulk.db").string(), db::open_flags::READ_WRITE | db::open_flags::CREATE);
    (void)c->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    (void)c->exec("CREATE VIRTUAL TABLE t USING fts5(folder_id, relative_path, file_name, content, "
                  "tokenize = 'unicode61')");
    (void)c->exec("BEGIN");
    auto insert = c->prepare("INSERT INTO t VALUES ('b1', ?1, ?2, ?3)");
    for (int i = 0; i < FILES; ++i) {
      std::ifstream in(root() / relative(i), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      insert->reset();
      (void)insert->bind_all(relative(i), fmt::format("note{:04}.md", i), text);
      (void)insert->run();
    }
    (void)c->exec("COMMIT");
  }
}

void BM_SyncUnchanged(benchmark::State& state) {
  ensure_setup();
  (void)lf::run_linked_folder_sync("b1", std::chrono::steady_clock::now());
  for (auto _ : state) {
    auto r = lf::run_linked_folder_sync("b1", std::chrono::steady_clock::now());
    if (!r || r->files_added + r->files_updated + r->files_removed != 0) die("sync found changes");
  }
}

void BM_RgFilesReference(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) run(fmt::format("rg --files '{}' > /dev/null", root().string()));
}

void BM_SyncAfterChanges(benchmark::State& state) {
  ensure_setup();
  std::uint32_t round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) write_file(4000 + i, 0);  // back from the last round
    (void)lf::run_linked_folder_sync("b1", std::chrono::steady_clock::now());
    for (int i = 0; i < 500; ++i) {
      write_file(i * 7 % 4000, round);
      struct timeval t[2] = {{1'700'000'000 + static_cast<long>(round), 0}, {1'700'000'000 + static_cast<long>(round), 0}};
      ::utimes((root() / relative(i * 7 % 4000)).c_str(), t);
    }
    for (int i = 0; i < 100; ++i) fs::remove(root() / relative(4000 + i));
    ++round;
    state.ResumeTiming();
    auto r = lf::run_linked_folder_sync("b1", std::chrono::steady_clock::now());
    if (!r || r->files_removed != 100 || r->files_updated == 0) die("sync missed changes");
  }
  for (int i = 0; i < 100; ++i) write_file(4000 + i, 0);
  (void)lf::run_linked_folder_sync("b1", std::chrono::steady_clock::now());
}

void search(benchmark::State& state, const std::string& query, std::optional<std::string> preset) {
  ensure_setup();
  for (auto _ : state) {
    lf::SearchRequest r{root().string(), "b1", query, preset, 20, 2};
    auto result = lf::run_linked_folder_search(r);
    if (!result || result->results.empty()) die("search found nothing: " + query);
    benchmark::DoNotOptimize(result);
  }
}
void BM_SearchCommonWord(benchmark::State& state) { search(state, "kalo", std::nullopt); }
void BM_SearchRareWord(benchmark::State& state) { search(state, "zyxwvurare", std::nullopt); }
void BM_SearchPreset(benchmark::State& state) { search(state, "", std::string("tasks_open")); }

// Content mode reads every recorded file; rg walks the same tree, which holds
// nothing else.
constexpr const char* CONTENT_WORD = "ruzeka";  // word 100: some 17,000 lines

constexpr const char* MANY_WORD = "zeloka";     // word 20: some 77,000 lines

void content_search(benchmark::State& state, const char* word, const char* output) {
  ensure_setup();
  std::uint64_t matches = 0;
  for (auto _ : state) {
    lf::FsSearchArgs args{.path = "Vault", .mode = "content", .pattern = std::string(word),
                          .output = std::string(output), .max_matches = 1'000'000'000, .max_files = FILES};
    auto r = lf::execute_fs_search(args);
    if (!r) die(r.error());
    matches = r->metadata->at("totalMatches").get<std::uint64_t>();
  }
  state.counters["matching_lines"] = static_cast<double>(matches);
}
void BM_ContentSearch(benchmark::State& state) { content_search(state, CONTENT_WORD, "count"); }
void BM_ContentSearchManyMatches(benchmark::State& state) { content_search(state, MANY_WORD, "count"); }
// The full form: every matching line with its context, as the model gets it.
void BM_ContentSearchManyMatchesFull(benchmark::State& state) { content_search(state, MANY_WORD, "full"); }

void rg_content(benchmark::State& state, const char* word) {
  ensure_setup();
  for (auto _ : state) run(fmt::format("rg -j1 -n {} '{}' > /dev/null", word, root().string()));
}
void BM_RgContentReference(benchmark::State& state) { rg_content(state, CONTENT_WORD); }
void BM_RgContentManyMatchesReference(benchmark::State& state) { rg_content(state, MANY_WORD); }

// The first 500 KB of lines of a 1 GB log, as the read tool answers them
// (the folder's maximum of 2 MiB applies),
// beside sed printing the same lines and stopping. The counter is the growth
// of the process's peak memory across the run.
constexpr std::uint64_t LARGE_BYTES = 1ull << 30;
fs::path large_file() {
  static fs::path path = [] {
    fs::path p = base() / "large.log";
    std::ofstream out(p, std::ios::binary);
    std::string line(99, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 10000; ++i) block += line;
    for (std::uint64_t written = 0; written < LARGE_BYTES; written += block.size()) out << block;
    return p;
  }();
  return path;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The process's peak is brought down to what it holds now, so the growth
// seen afterwards is the measured work's own, not the setup's.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

void BM_ReadLargeFileSlice(benchmark::State& state) {
  ensure_setup();
  fs::path file = large_file();
  long before = reset_peak_kib();
  for (auto _ : state) {
    // The folder's maximum applies, as through the read command.
    auto r = lf::read_linked_file(file.parent_path().string(), "b1", file.filename().string(),
                                  {.start_line = 1, .end_line = 5000, .whole_limit = 2097152});
    if (!r || r->returned_lines != 5000) die("large read failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}

void BM_SedSliceReference(benchmark::State& state) {
  ensure_setup();
  fs::path file = large_file();
  for (auto _ : state) run(fmt::format("sed -n '1,5000p;5000q' '{}' > /dev/null", file.string()));
}

}  // namespace

BENCHMARK(BM_IndexFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FtsBulkLoadReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RgFilesReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SyncAfterChanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SearchPreset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RgContentReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContentSearchManyMatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContentSearchManyMatchesFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RgContentManyMatchesReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadLargeFileSlice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SedSliceReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
