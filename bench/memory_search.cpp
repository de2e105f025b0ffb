// Search by meaning over 100k memories of 1536 dimensions in a real database,
// beside numpy's `m @ q` over the same float32 matrix in the same run; and the
// document search over 50,000 documents with 1 KB previews beside the same
// statements in the sqlite3 shell.
//
// The databases are built once under ZARVO_BENCH_DIR (default
// /tmp/zarvo-bench-memories) and reused by later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "commands/documents/document_library.h"
#include "commands/memories/embedding_blob.h"
#include "commands/memories/vector_index.h"
#include "database/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace mem = zarvo::commands::memories;
namespace docs = zarvo::commands::documents;
namespace db = zarvo::database;

// Stored data is reused on row counts alone, so after changing DIMS or the generated content,
// start from an empty bench folder. The raw matrix takes 100,000 * 1536 * 4 bytes, about 614 MB.
constexpr int MEMORIES = 100000;
constexpr int DIMS = 1536;
constexpr int DOCUMENTS = 50000;

// Ends the whole run rather than one benchmark, as later figures would rest on a broken database.
// It writes to stderr, so the message is still seen while BM_SearchDocuments has stdout
// redirected.
void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A variable that is set but empty counts as unset.
fs::path bench_dir() {
  const char* dir = std::getenv("ZARVO_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp/zarvo-bench-memories");
}
fs::path matrix_file() { return bench_dir() / "matrix.f32"; }

// The table name is pasted into the SQL because SQLite cannot bind identifiers, so pass only fixed
// names. A failed query counts as 0 rows, which makes the callers rebuild.
std::int64_t count_rows(const char* table) {
  auto c = db::open_app_db_connection();
  if (!c) die(c.error().text());
  auto n = c->query_row(fmt::format("SELECT COUNT(*) FROM {}", table),
                        [](const db::Statement& s) { return s.get<std::int64_t>(0); });
  return n ? *n : 0;
}

// The memories with random unit-ish vectors, ten assistants in turn; the same
// floats go to a raw file that numpy maps.
void build_memories() {
  // Both the rows and the raw file must be there, since numpy has to multiply the same floats that
  // the database holds.
  if (count_rows("memories") == MEMORIES && fs::exists(matrix_file())) return;
  auto c = db::open_app_db_connection();
  if (!c) die(c.error().text());
  c->exec("DELETE FROM memories");
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::ofstream raw(matrix_file(), std::ios::binary | std::ios::trunc);
  // One transaction spares a commit per row. It also makes an interrupted build harmless: the
  // uncommitted rows are gone, the count does not match, and the next run starts over and
  // truncates the raw file.
  auto tx = db::Transaction::begin(*c, db::TransactionMode::Immediate);
  if (!tx) die(tx.error().text());
  auto insert = c->prepare(
      "INSERT INTO memories (uuid, name, content, embedding, assistant_uuid, created_at, updated_at) "
      "VALUES (?1, ?1, 'content', ?2, ?3, 't', 't')");
  if (!insert) die(insert.error().text());
  std::vector<float> v(DIMS);
  for (int i = 0; i < MEMORIES; ++i) {
    for (float& x : v) x = normal(rng);
    raw.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert->reset();
    // Row 42 becomes m000042 of assistant a2, so each of the ten assistants owns 10,000 memories.
    insert->bind_all(fmt::format("m{:06}", i), mem::encode_embedding_blob(v), fmt::format("a{}", i % 10));
    if (auto done = insert->run(); !done) die(done.error().text());
  }
  if (auto done = tx->commit(); !done) die(done.error().text());
}

// The fixed seed gives the same vector on every call, so numpy and our search answer the same
// query. It differs from the seed of the memories, so the query is not simply the first stored
// row.
std::vector<float> query_vector() {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> q(DIMS);
  for (float& x : q) x = normal(rng);
  return q;
}

// Runs once per process, however often the benchmarks call it. The folder has to exist and the
// database has to be opened there before build_memories() asks for connections.
void setup_database() {
  static bool ready = [] {
    fs::create_directories(bench_dir());
    if (auto opened = db::open_app_db(bench_dir()); !opened) die(opened.error().text());
    build_memories();
    return true;
  }();
  (void)ready;
}

// Gives the median of 20 products in milliseconds, after one untimed product that brings the
// matrix into memory. Returns -1 if Python cannot be started or prints nothing.
double numpy_ms() {
  fs::path q = bench_dir() / "query.f32";
  auto v = query_vector();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // Python reads it. The script below is written the same way.
  std::ofstream(q, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                           static_cast<std::streamsize>(v.size() * sizeof(float)));
  std::string script = fmt::format(
      "import numpy as np, time\n"
      "m = np.fromfile('{}', dtype=np.float32).reshape({}, {})\n"
      "q = np.fromfile('{}', dtype=np.float32)\n"
      "m @ q\n"
      "t = []\n"
      "for _ in range(20):\n"
      "    s = time.perf_counter(); m @ q; t.append(time.perf_counter() - s)\n"
      "t.sort(); print(t[len(t) // 2] * 1000)\n",
      matrix_file().string(), MEMORIES, DIMS, q.string());
  fs::path py = bench_dir() / "numpy_matmul.py";
  std::ofstream(py) << script;
  FILE* pipe = popen(fmt::format("/usr/bin/python3 '{}'", py.string()).c_str(), "r");
  if (!pipe) return -1;
  char line[128] = {};
  double ms = -1;
  if (std::fgets(line, sizeof line, pipe)) ms = std::atof(line);
  pclose(pipe);
  return ms;
}

// Opens its own connection, so that cost is part of each timed search. Anything but exactly 10
// hits ends the run, so a search that finds too little cannot pass as a fast one.
void search_once(const std::vector<float>& q, const std::optional<mem::MemoryFilter>& filter) {
  auto c = db::open_app_db_connection();
  if (!c) die(c.error().text());
  auto hits = mem::vector_search_memories(*c, q, 10, filter);
  if (!hits || hits->size() != 10) die("search failed");
  benchmark::DoNotOptimize(hits);
}

// The first search after start loads and decodes every vector.
void BM_VectorSearchCold(benchmark::State& state) {
  setup_database();
  auto q = query_vector();
  for (auto _ : state) {
    // Clearing happens inside the timed loop and is counted, which matters little beside reloading
    // 100,000 vectors.
    mem::memory_vector_index().clear();
    search_once(q, std::nullopt);
  }
}

// Arg 0: no filter; 1: one assistant of ten.
void BM_VectorSearchWarm(benchmark::State& state) {
  setup_database();
  auto q = query_vector();
  std::optional<mem::MemoryFilter> filter;
  // Assistant a3 owns the rows with i % 10 == 3, a tenth of the memories.
  if (state.range(0) == 1) filter = mem::MemoryFilter{.assistant_uuid = "a3"};
  search_once(q, filter);  // loaded outside the timing
  for (auto _ : state) search_once(q, filter);
  if (state.range(0) == 0) {
    // The library may enter this function more than once; the static keeps the Python run to one.
    // Only the unfiltered case gets the counter, because numpy multiplies the whole matrix.
    static const double numpy = numpy_ms();
    state.counters["numpy_ms"] = numpy;
  }
}

// ---- documents ----

const char* WORDS[] = {"report", "budget", "draft", "meeting", "summary", "notes", "plan", "review", "table", "chart"};

void build_documents() {
  if (count_rows("documents") == DOCUMENTS) return;
  auto c = db::open_app_db_connection();
  if (!c) die(c.error().text());
  c->exec("DELETE FROM documents");
  std::mt19937 rng(3);
  // As with the memories, one transaction means that a build that dies halfway leaves no rows and
  // is repeated next time.
  auto tx = db::Transaction::begin(*c, db::TransactionMode::Immediate);
  if (!tx) die(tx.error().text());
  for (int i = 0; i < DOCUMENTS; ++i) {
    std::string preview;
    // Words are added until the preview reaches 1000 bytes. Each draw has a one in ten chance of
    // being "report", so with dozens of draws nearly every document holds that word.
    while (preview.size() < 1000) {
      preview += WORDS[rng() % 10];
      preview += fmt::format(" w{} ", rng() % 20000);
    }
    // Only document 777 gets this word, which gives the second query a single matching document.
    if (i == 777) preview += " zyxwvutsr";  // the rare word
    docs::CreateDocumentArgs a{fmt::format("d{:05}", i), fmt::format("Document {}", i), "file.pdf", "application/pdf",
                               "/p", 1000, {}, {}, preview, "[]", {}};
    if (auto created = docs::create_document(*c, a); !created) die(created.error());
  }
  if (auto done = tx->commit(); !done) die(done.error().text());
  // Lets SQLite refresh its planner statistics after the bulk insert, where it finds that useful.
  c->exec("PRAGMA optimize");
}

// The sqlite3 shell's own time, in milliseconds, for the statement.
double shell_ms(const std::string& sql) {
  fs::path file = bench_dir() / "db" / "app.db";
  // The timer makes the shell print a "Run Time" line after the statement. grep keeps that line
  // and drops the result rows.
  std::string command =
      fmt::format("printf '.timer on\\n%s;\\n' \"{}\" | sqlite3 -readonly '{}' 2>&1 | grep '^Run Time'", sql,
                  file.string());
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256] = {};
  double real = -1;
  // The shell reports seconds, hence the factor below: 0.012 becomes 12 ms.
  if (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "Run Time: real %lf", &real);
  pclose(pipe);
  return real * 1000;
}

// The index into this array is the benchmark's argument: a common word, the rare one and one that
// is in no document. Adding a query also means widening the DenseRange at the end.
const char* DOCUMENT_QUERIES[] = {"report", "zyxwvutsr", "nothing-matches-this"};

void BM_SearchDocuments(benchmark::State& state) {
  setup_database();
  // The comma expression runs the build once and stores true. It comes after setup_database(),
  // which opens the database it fills.
  static bool built = (build_documents(), true);
  (void)built;
  std::string query = DOCUMENT_QUERIES[state.range(0)];
  // The console lines of the search go nowhere during the run.
  std::fflush(stdout);
  // Keeps a copy of the real stdout so that it can be put back after the loop.
  int saved = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  // Descriptor 1 now refers to /dev/null by itself, so the extra one can go.
  close(null_fd);
  std::size_t found = 0;
  for (auto _ : state) {
    auto c = db::open_app_db_connection();
    if (!c) die(c.error().text());
    auto hits = docs::search_documents(*c, query);
    if (!hits) die(hits.error());
    found = hits->size();
  }
  // Buffered search output must be flushed while stdout still points at /dev/null, or it would
  // appear in the benchmark's report.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  state.counters["found"] = static_cast<double>(found);
  // What opening and closing the command's own connection costs of that.
  auto opened = std::chrono::steady_clock::now();
  // The average of 30 opens. Each timed search above opens a connection too, so this figure shows
  // how much of its time is not searching.
  for (int i = 0; i < 30; ++i) {
    auto c = db::open_app_db_connection();
    if (!c) die(c.error().text());
  }
  state.counters["open_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count() / 30;
  std::string fts = fmt::format(
      "SELECT d.*, fts.rank FROM documents d JOIN documents_fts fts ON d.id = fts.id WHERE documents_fts MATCH "
      "'\"\"{}\"\"*' ORDER BY fts.rank LIMIT 50",
      query);
  std::string like = fmt::format(
      "SELECT * FROM documents WHERE name LIKE '%{0}%' OR original_name LIKE '%{0}%' OR (content_preview IS NOT NULL "
      "AND content_preview LIKE '%{0}%') ORDER BY created_at DESC LIMIT 50",
      query);
  // The LIKE statement's time is added when our search found nothing, and for the third query in
  // any case.
  double shell = shell_ms(fts) + (found == 0 || state.range(0) == 2 ? shell_ms(like) : 0);
  state.counters["sqlite3_ms"] = shell;
}

}  // namespace

// The iteration counts are fixed because the library would otherwise choose them itself. Each cold
// iteration reloads the whole index, so two have to do.
BENCHMARK(BM_VectorSearchCold)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearchWarm)->Arg(0)->Arg(1)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchDocuments)->DenseRange(0, 2)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
