// The file index beside the walkers people reach for: a generated tree of
// 100k files (with .gitignore, node_modules and hidden files) indexed by our
// parallel walk, by `fdfind -t f` with the same rules and by `find -type f`;
// warm searches over the built index; a 300-page PDF beside `pdftotext`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/files/file_index.h"
#include "commands/files/text_extract.h"
#include "files/pdf_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace zarvo::commands::files;

// Compares building and searching the file index, and extracting PDF text, with command line tools
// given the same input. The tree, the built index, the path list and the PDF are function-local
// statics, each made on first use and then shared by the benchmarks that follow in the process.
// The tree also outlives the process, while the other three are made again in each run. The
// searches and the fzf reference all draw on the one index from warm_index, so they cover the same
// paths.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "zarvo-bench-file-index";
    // A finished tree from an earlier run is used as it stands, so after changing the layout below
    // the folder must be deleted by hand for the change to show.
    if (fs::exists(dir / ".done")) return dir;
    fs::remove_all(dir);
    // An empty .git folder makes the tree look like a repository, which fdfind by default requires
    // before it applies .gitignore.
    fs::create_directories(dir / ".git");
    std::ofstream(dir / ".gitignore") << "*.log\ngenerated/\n";
    // 100 packages × 10 folders × 100 files; some ignored, hidden or vendored.
    const char* exts[] = {"ts", "rs", "md", "json", "log", "py", "css", "txt"};
    for (int p = 0; p < 100; ++p) {
      for (int d = 0; d < 10; ++d) {
        // Folders 0 to 6 become src0 to src6, 7 is generated, 8 is .cache and 9 is node_modules.
        fs::path folder = dir / ("pkg" + std::to_string(p)) /
                          (d == 9 ? "node_modules" : d == 8 ? ".cache" : d == 7 ? "generated" : "src" + std::to_string(d));
        fs::create_directories(folder);
        // The files stay empty, since only their names matter here. The extension follows f % 8,
        // so file_41 ends in .rs and 12 of each 100 files are .log.
        for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file_" + std::to_string(f) + "." + exts[f % 8]));
      }
    }
    // Written last, so a tree whose making was cut short has no marker and is rebuilt from
    // nothing.
    std::ofstream(dir / ".done");
    return dir;
  }();
  return root;
}

// Goes through a shell, which the redirections and the cd need; the time of a reference therefore
// includes starting the shell and the tool.
int run(const std::string& command) { return std::system(command.c_str()); }

void BM_IndexBuild(benchmark::State& state) {
  fs::path root = fs::canonical(tree());
  std::size_t entries = 0;
  for (auto _ : state) entries = build_file_index(root, FileSearchOptions{}).file_count;
  state.counters["entries"] = static_cast<double>(entries);
  // Builds one more index after the timed loop. It adds up capacities rather than sizes, so room
  // that was reserved but not filled counts as well.
  state.counters["bytes_per_entry"] = [&] {
    auto index = build_file_index(root, FileSearchOptions{});
    double bytes = sizeof(FileIndexEntry) * static_cast<double>(index.entries.capacity());
    for (const auto& e : index.entries)
      bytes += static_cast<double>(e.relative_path.capacity() + e.file_name.capacity() +
                                   e.relative_path_lower.capacity() + e.file_name_lower.capacity() +
                                   e.extension.capacity());
    return bytes / static_cast<double>(index.entries.size());
  }();
}

void BM_FdfindReference(benchmark::State& state) {
  // node_modules is not in .gitignore, so it has to be excluded by name. What remains is 100
  // packages x 7 src folders x 88 files that are not logs, or 61,600 files.
  std::string command = "cd '" + tree().string() +
                        "' && fdfind -t f --exclude node_modules --exclude dist --exclude target --exclude '*.pyc' > /dev/null";
  for (auto _ : state) run(command);
}

void BM_FindReference(benchmark::State& state) {
  // Applies no ignore rules, so it lists all 100,000 files plus .gitignore and .done.
  std::string command = "find '" + tree().string() + "' -type f > /dev/null";
  for (auto _ : state) run(command);
}

const FileIndex& warm_index() {
  static const FileIndex index = build_file_index(fs::canonical(tree()), FileSearchOptions{});
  return index;
}

void search(benchmark::State& state, const char* query) {
  // Fetched before the loop, so the first search to run does not count the index build in its
  // time.
  const FileIndex& index = warm_index();
  std::size_t hits = 0;
  for (auto _ : state) hits = search_file_index(index, query, FileSearchOptions{}).size();
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_SearchName(benchmark::State& state) { search(state, "file_41.rs"); }
void BM_SearchPath(benchmark::State& state) { search(state, "pkg7/src3"); }
void BM_SearchTwoTerms(benchmark::State& state) { search(state, "pkg5 file_1"); }
void BM_SearchEmpty(benchmark::State& state) { search(state, ""); }

// The same two-term query over the same indexed paths through `fzf --filter`
// (a fuzzy finder people use; its time includes starting the process).
void BM_FzfTwoTermsReference(benchmark::State& state) {
  static const fs::path list = [] {
    fs::path file = fs::temp_directory_path() / "zarvo-bench-file-index.list";
    std::ofstream out(file);
    for (const auto& e : warm_index().entries) out << e.relative_path << '\n';
    // The stream is closed as the lambda returns, so the list is complete on disk before fzf reads
    // it.
    return file;
  }();
  // The query must stay the same as in BM_SearchTwoTerms for the two times to be comparable.
  std::string command = "fzf --filter 'pkg5 file_1' < '" + list.string() + "' > /dev/null";
  for (auto _ : state) run(command);
}

const fs::path& pdf() {
  static const fs::path path = [] {
    fs::path file = fs::temp_directory_path() / "zarvo-bench-300.pdf";
    std::vector<std::string> pages;
    for (int i = 0; i < 300; ++i) pages.push_back("Page " + std::to_string(i) + " of the quarterly report with numbers");
    std::ofstream(file, std::ios::binary) << make_text_pdf(pages);
    return file;
  }();
  return path;
}

// The reader child is the built program (ZARVO_BIN, else the one of this tree).
PdfReadOptions pdf_reader() {
  const char* bin = std::getenv("ZARVO_BIN");
  if (bin) return {.program = bin};
  // Climbs two levels from the running program: /build/bench/file_index leads to
  // /build/src/lib/zarvo.
  return {.program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "lib" / "zarvo"};
}

void BM_PdfText(benchmark::State& state) {
  const PdfReadOptions options = pdf_reader();
  for (auto _ : state) benchmark::DoNotOptimize(extract_pdf_text_at(pdf(), options));
}
void BM_PdftotextReference(benchmark::State& state) {
  // The dash sends the text to standard output, where it is dropped, so no output file is written.
  std::string command = "pdftotext '" + pdf().string() + "' - > /dev/null";
  for (auto _ : state) run(command);
}

}  // namespace

// Wall time is used throughout because work done in other threads or child processes would not
// show in the CPU time of the benchmark's own thread.
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FdfindReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SearchPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SearchTwoTerms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SearchEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FzfTwoTermsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PdfText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PdftotextReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_MAIN();
