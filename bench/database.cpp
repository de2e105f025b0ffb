// The application database: appends to the message event log at streaming
// rate, the cost of opening a configured connection per operation, and the
// start-up schema check on an existing database of 100k messages.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "database/app_schema.h"
#include "database/sqlite.h"
#include "storage/message_event_store.h"

namespace {

using namespace zarvo;

// Measures how the application database behaves in throwaway folders under the system's temporary
// directory. Each benchmark wipes and recreates a folder of its own, hands it to open_app_db and
// then reaches the database through calls that take no path, so that call has to come first. The
// two count benchmarks run the same query and differ in where the connection is opened, so the gap
// between their times is the price of opening one.
std::filesystem::path bench_folder(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("zarvo-bench-db-") + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_LogMessageEvent(benchmark::State& state) {
  auto dir = bench_folder("append");
  if (!database::open_app_db(dir)) state.SkipWithError("init failed");
  // The benchmark library may call this function several times while it settles on an iteration
  // count. The counter restarts at 0 together with a freshly wiped folder, so numbers are not
  // repeated within one database.
  std::uint64_t seq = 0;
  for (auto _ : state) {
    database::MessageEvent event = database::TextEvent{{seq++, 1700000000000}, "a streamed piece of text, "};
    if (!storage::append_message_event("bench-message", event)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogMessageEvent)->Unit(benchmark::kMicrosecond);

void BM_OpenAppDbConnectionPerCall(benchmark::State& state) {
  auto dir = bench_folder("open");
  if (!database::open_app_db(dir)) state.SkipWithError("init failed");
  for (auto _ : state) {
    // The connection goes out of scope at the end of each pass, so tearing it down is timed along
    // with opening it.
    auto c = database::open_app_db_connection();
    auto n = c->query_row("SELECT COUNT(*) FROM message_events WHERE message_uuid = 'x'",
                          [](const database::Statement& s) { return s.get<std::int64_t>(0); });
    benchmark::DoNotOptimize(n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenAppDbConnectionPerCall)->Unit(benchmark::kMicrosecond);

void BM_KeptConnection(benchmark::State& state) {
  auto dir = bench_folder("kept");
  if (!database::open_app_db(dir)) state.SkipWithError("init failed");
  // Opened once, ahead of the loop, so the passes below time the query alone.
  auto c = database::open_app_db_connection();
  for (auto _ : state) {
    auto n = c->query_row("SELECT COUNT(*) FROM message_events WHERE message_uuid = 'x'",
                          [](const database::Statement& s) { return s.get<std::int64_t>(0); });
    benchmark::DoNotOptimize(n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeptConnection)->Unit(benchmark::kMicrosecond);

// Start-up on an up-to-date database holding 100k messages (and their
// full-text index): everything exists, so the run only checks.
void BM_SchemaStartup100kMessages(benchmark::State& state) {
  auto dir = bench_folder("startup");
  if (!database::open_app_db(dir)) state.SkipWithError("init failed");
  {
    // The inner block ends the statement, the transaction and the connection, in that order,
    // before the timed loop starts.
    auto c = database::open_app_db_connection();
    // One transaction spans all 100,001 inserts; without it SQLite would commit each row
    // separately and the setup would take far longer.
    auto tx = database::Transaction::begin(*c, database::TransactionMode::Immediate);
    (void)c->exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) "
                  "VALUES ('c', 'n', 'a', 't', 't')");
    auto insert = c->prepare(
        "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, "
        "created_at, updated_at) VALUES (?1, 'c', 'assistant', ?2, ?3, 'a', 't', 't')");
    std::string text = "Message body with a few words about flights, hotels and the weather in Lisbon. ";
    std::string content = R"([{"type":"text","text":")" + text + text + text + R"("}])";
    for (int i = 0; i < 100000; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
      (void)insert->bind_all("m" + std::to_string(i), content, text);
      (void)insert->run();
    }
    (void)tx->commit();
  }
  for (auto _ : state) {
    if (!database::init_app_schema()) state.SkipWithError("schema failed");
  }
  std::filesystem::remove_all(dir);
}
// A fixed count keeps the library from calling the function again to calibrate, which would repeat
// the 100k inserts.
BENCHMARK(BM_SchemaStartup100kMessages)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
