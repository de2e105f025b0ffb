// The conversation reads on a generated database of 10k conversations and 1M
// messages (one long conversation of 20k messages among them): the list's
// first page, a page deep into the long conversation, a context window deep in
// it, and both searches for words from the most common to a rare one, on the
// automatic plan beside each plan forced. Each call opens its own connection, as
// the commands do. Counters p50_ms and p99_ms are the per-call percentiles.
//
// The database is built once into ZARVO_BENCH_DB (default
// /tmp/zarvo-bench-conversations) and reused by later runs; the same file can
// be queried in the sqlite3 shell to compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "commands/conversations/conversation_queries.h"
#include "commands/conversations/conversation_search.h"
#include "commands/conversations/message_paging.h"
#include "commands/conversations/search_matcher.h"
#include "commands/conversations/term_frequency.h"
#include "database/sqlite.h"

namespace {

namespace conv = zarvo::commands::conversations;
namespace db = zarvo::database;

constexpr int CONVERSATIONS = 10000;
constexpr int MESSAGES = 1000000;
constexpr int LONG_MESSAGES = 20000;  // in conversation c0

std::string conversation_id(int i) { return fmt::format("c{:05}", i); }
std::string message_id(int i) { return fmt::format("m{:07}", i); }

// A vocabulary with a long tail: word k is drawn with weight 1/(k+1).
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "pa", "qu", "bo"};
  for (int i = 0; i < 3000; ++i) {
    std::string w = syllables[i % 12];
    w += syllables[(i / 12) % 12];
    w += syllables[(i / 144) % 12];
    if (i >= 1728) w += "x";
    words.push_back(w);
  }
  return words;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void build_database(const std::filesystem::path& folder) {
  if (auto opened = db::open_app_db(folder); !opened) die(opened.error().text());
  auto c = db::open_app_db_connection();
  if (!c) die(c.error().text());
  auto have = c->query_row("SELECT COUNT(*) FROM messages", [](const db::Statement& s) { return s.get<std::int64_t>(0); });
  if (have && *have == MESSAGES) return;
  std::fprintf(stderr, "building %s (a minute or two)...\n", folder.c_str());
  auto words = vocabulary();
  std::vector<double> weights;
  for (std::size_t k = 0; k < words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
  std::mt19937 rng(7);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[pick(rng)];
    return s;
  };
  auto tx = db::Transaction::begin(*c, db::TransactionMode::Immediate);
  if (!tx) die(tx.error().text());
  auto conversation = c->prepare(
      "INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at, is_favorite, favorite_order) "
      "VALUES (?1, ?2, 'asst', ?3, ?3, ?4, ?5)");
  auto message = c->prepare(
      "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'asst', ?5, ?5)");
  if (!conversation || !message) die("prepare failed");
  for (int i = 0; i < CONVERSATIONS; ++i) {
    conversation->reset();
    bool favourite = i % 500 == 1;
    conversation->bind_all(conversation_id(i), sentence(3), fmt::format("2024-01-01T00:00:{:02}+00:00", i % 60),
                           favourite ? 1 : 0, favourite ? std::optional<int>(i % 7) : std::nullopt);
    if (auto done = conversation->run(); !done) die(done.error().text());
  }
  int per_other = (MESSAGES - LONG_MESSAGES) / (CONVERSATIONS - 1);
  for (int i = 0; i < MESSAGES; ++i) {
    int conv_index = i < LONG_MESSAGES ? 0 : 1 + std::min(CONVERSATIONS - 2, (i - LONG_MESSAGES) / per_other);
    std::int64_t second = i;  // strictly increasing times
    auto when = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", 2 + (second / 2592000) % 10,
                            1 + (second / 86400) % 28, (second / 3600) % 24, (second / 60) % 60, second % 60, i % 1000);
    message->reset();
    message->bind_all(message_id(i), conversation_id(conv_index), i % 2 ? "assistant" : "user",
                      sentence(12 + i % 25), when);
    if (auto done = message->run(); !done) die(done.error().text());
  }
  if (auto committed = tx->commit(); !committed) die(committed.error().text());
  c->exec("PRAGMA optimize; ANALYZE;");
}

std::filesystem::path database_folder() {
  static std::filesystem::path folder = [] {
    const char* env = std::getenv("ZARVO_BENCH_DB");
    std::filesystem::path f = env ? env : "/tmp/zarvo-bench-conversations";
    build_database(f);
    return f;
  }();
  return folder;
}

// Times `call` per iteration and reports its percentiles.
template <class F>
void timed(benchmark::State& state, F&& call) {
  database_folder();
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto ok = call();
    auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the call failed");
      return;
    }
    double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

template <class F>
bool on_connection(F&& f) {
  auto c = db::open_app_db_connection();
  if (!c) return false;
  auto r = f(*c);
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return static_cast<bool>(r);
}

void BM_GetConversationsPage0(benchmark::State& state) {
  timed(state, [] { return on_connection([](db::Connection& c) { return conv::get_conversations(c, 0, 20); }); });
}

void BM_MessagesPaginatedDeep(benchmark::State& state) {
  timed(state, [] {
    return on_connection([](db::Connection& c) {
      return conv::get_messages_paginated(c, conversation_id(0), 15000, 50, "asc");
    });
  });
}

void BM_MessageContextDeep(benchmark::State& state) {
  timed(state, [] {
    return on_connection([](db::Connection& c) { return conv::get_message_context(c, message_id(15000), 10, 10); });
  });
}

// Words by their rank in the vocabulary, from the most common one (in nine of
// ten messages) to a rare one (in about one message of a thousand); the ranks
// between cover the walk's hand-over to the index.
const int SEARCH_RANKS[] = {0, 10, 100, 400, 1000, 2500};

std::string search_word(std::int64_t index) {
  static const auto words = vocabulary();
  return words[static_cast<std::size_t>(SEARCH_RANKS[index])];
}

// The sqlite3 shell's own time for `sql` on the benchmark's database (its
// ".timer" line), in milliseconds; 0 when the shell cannot be run.
double sqlite3_shell_ms(const std::string& sql) {
  auto file = database_folder() / "db" / "app.db";
  // The timer reports only on statements read from standard input.
  auto command = fmt::format("printf '.timer on\\n%s;\\n' \"{}\" | sqlite3 -readonly '{}' 2>&1", sql, file.string());
  double ms = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
      double seconds = 0;
      if (std::sscanf(line, "Run Time: real %lf", &seconds) == 1) ms += seconds * 1000;
    }
    pclose(pipe);
  }
  return ms;
}

// Each word's searches on the automatic plan and forced onto every plan, in
// turns within one run so that the machine's load weighs on all alike.
// Manual time is the automatic plan's; the counters give each plan's median
// (auto_ms, matches_ms, order_ms, listed_ms for conversations), the fastest
// forced plan's, the automatic plan's ratio to it (vs_fastest), the plain
// statement run once by the sqlite3 shell as a reference (sqlite3_ms, and
// vs_sqlite3 the automatic plan's ratio to it) and the cost of the frequency
// estimate of the messages index on its own, the first time
// (estimate_cold_ms) and with its counts kept (estimate_ms, median).
// Forced plans run every tenth round: the wrong plan for a word can take a
// second.
template <class Search>
void compare_plans(benchmark::State& state, const std::vector<conv::SearchPlan>& forced, Search&& search,
                   const char* fts_table, const std::string& reference_sql) {
  database_folder();
  // The plain statement, run by the sqlite3 shell once: a reference beside
  // our own figures.
  double shell_ms = sqlite3_shell_ms(reference_sql);
  state.counters["sqlite3_ms"] = shell_ms;
  std::vector<double> automatic;
  std::vector<std::vector<double>> by_plan(forced.size());
  std::vector<double> estimate;
  auto time_once = [&](conv::SearchPlan plan) {
    auto start = std::chrono::steady_clock::now();
    bool ok = on_connection([&](db::Connection& c) { return search(c, plan); });
    if (!ok) state.SkipWithError("the call failed");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // The estimate with nothing kept yet: what the first search of a word pays.
  double cold_estimate = 0;
  on_connection([&](db::Connection& c) -> conv::TextResult<void> {
    auto matcher = conv::SearchMatcher::open(c, {search_word(state.range(0))});
    if (!matcher) return std::unexpected(matcher.error());
    conv::clear_term_frequency_cache();
    auto start = std::chrono::steady_clock::now();
    auto counted = conv::estimate_term_frequency(c, fts_table, matcher->phrases());
    cold_estimate = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!counted) return std::unexpected(counted.error());
    return {};
  });
  std::int64_t round = 0;
  for (auto _ : state) {
    auto ms = time_once(conv::SearchPlan::Automatic);
    state.SetIterationTime(ms / 1000);
    automatic.push_back(ms);
    on_connection([&](db::Connection& c) -> conv::TextResult<void> {
      auto matcher = conv::SearchMatcher::open(c, {search_word(state.range(0))});
      if (!matcher) return std::unexpected(matcher.error());
      auto start = std::chrono::steady_clock::now();
      auto counted = conv::estimate_term_frequency(c, fts_table, matcher->phrases());
      estimate.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!counted) return std::unexpected(counted.error());
      return {};
    });
    if (round++ % 10 == 0) {
      for (std::size_t i = 0; i < forced.size(); ++i) {
        // Each forced plan after an automatic call, as every automatic call
        // is timed: not straight after a slow plan that evicted its pages.
        time_once(conv::SearchPlan::Automatic);
        by_plan[i].push_back(time_once(forced[i]));
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  static const char* names[] = {"auto_ms", "matches_ms", "order_ms", "listed_ms"};
  double fastest = 1e300;
  for (std::size_t i = 0; i < forced.size(); ++i) {
    auto m = median(by_plan[i]);
    state.counters[names[static_cast<int>(forced[i])]] = m;
    fastest = std::min(fastest, m);
  }
  state.counters["auto_ms"] = median(automatic);
  state.counters["fastest_ms"] = fastest;
  state.counters["vs_fastest"] = median(automatic) / fastest;
  if (shell_ms > 0) state.counters["vs_sqlite3"] = median(automatic) / shell_ms;
  state.counters["estimate_ms"] = median(estimate);
  state.counters["estimate_cold_ms"] = cold_estimate;
  state.SetLabel(search_word(state.range(0)));
}

void BM_SearchConversationsPlans(benchmark::State& state) {
  std::string query = search_word(state.range(0));
  compare_plans(
      state, {conv::SearchPlan::ByMatches, conv::SearchPlan::ByOrder, conv::SearchPlan::ByListedIds},
      [&](db::Connection& c, conv::SearchPlan plan) { return conv::search_conversations_fts(c, query, 50, plan); },
      "messages_fts",
      fmt::format("SELECT c.uuid, c.name, GROUP_CONCAT(m.uuid) FROM conversations c INNER JOIN ("
                  "SELECT uuid FROM conversations_fts WHERE conversations_fts MATCH '{0}*' UNION "
                  "SELECT conversation_uuid FROM messages JOIN messages_fts ON messages.rowid = messages_fts.rowid "
                  "WHERE messages_fts MATCH '{0}*') AS matching_convs ON c.uuid = matching_convs.uuid "
                  "LEFT JOIN messages m ON c.uuid = m.conversation_uuid GROUP BY c.uuid ORDER BY c.is_favorite DESC, "
                  "CASE WHEN c.is_favorite = 1 THEN COALESCE(c.favorite_order, 2147483647) ELSE 2147483647 END ASC, "
                  "c.updated_at DESC LIMIT 50",
                  query));
}

void BM_SearchHistoryMessagesPlans(benchmark::State& state) {
  conv::HistorySearchInput input;
  input.query = search_word(state.range(0));
  // The history search takes the listed-ids plan as the text walk.
  compare_plans(
      state, {conv::SearchPlan::ByMatches, conv::SearchPlan::ByOrder},
      [&](db::Connection& c, conv::SearchPlan plan) { return conv::run_history_search(c, input, plan); },
      "messages_fts",
      fmt::format("SELECT m.uuid, m.conversation_uuid, m.role, m.created_at, m.plain_text_content, m.files, c.name "
                  "FROM messages m JOIN messages_fts ON m.rowid = messages_fts.rowid JOIN conversations c ON "
                  "c.uuid = m.conversation_uuid WHERE messages_fts MATCH '{}*' AND c.exclude_from_history = 0 "
                  "ORDER BY m.created_at DESC LIMIT 10",
                  input.query));
}

void search_arguments(benchmark::internal::Benchmark* b) {
  for (int rank = 0; rank < static_cast<int>(std::size(SEARCH_RANKS)); ++rank) b->Args({rank});
}

BENCHMARK(BM_GetConversationsPage0)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesPaginatedDeep)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageContextDeep)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchConversationsPlans)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond)
    ->Apply(search_arguments);
BENCHMARK(BM_SearchHistoryMessagesPlans)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond)
    ->Apply(search_arguments);

}  // namespace

BENCHMARK_MAIN();
