// The agent's file, document and artifact tools as a run calls them, each
// beside a real reference in the same run:
// - a linked folder of 1,500 Markdown files (about 100 MB): a content search
//   for a rare word and for a common one (about 22,000 matching lines)
//   through zarvo_fs_search, answer serialised as the model gets it, beside
//   `rg -j1 -n` over the same files; a find by name beside `find -name`;
// - "(a+)+$" over a document whose one line is 1 MB, through
//   zarvo_documents_read, beside `grep -E`;
// - listing 10,000 artifacts made in 1,000 conversations, and 10,000
//   uploads, through zarvo_fs_search, beside the sqlite3 shell printing the
//   same rows.
//
// Everything lives in ZARVO_BENCH_AGENT_TOOLS (default
// /tmp/zarvo-bench-agent-tools) and is rebuilt on every run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "zipf_words.h"

#include "commands/agent/core/artifact_tools/artifact_read_search.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/agent/zarvo_documents/documents_read_tool.h"
#include "commands/agent/zarvo_history/history_tool_result.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_management.h"
#include "database/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace lf = zarvo::commands::linked_folders;
namespace db = zarvo::database;
namespace core = zarvo::commands::agent::core;
using zarvo::json::Json;

// 1,500 files of at least 70,000 bytes come to 105 MB.
constexpr int FILES = 1500;
constexpr std::size_t FILE_BYTES = 70000;
constexpr const char* RARE_WORD = "zyxwvurare";  // three files hold it
constexpr const char* COMMON_WORD = "kovamo";    // about one line in 55
// Ten artifacts fall to each conversation, since they are dealt out by i % CONVERSATIONS.
constexpr int CONVERSATIONS = 1000;
constexpr int ARTIFACTS = 10000;
constexpr int UPLOADS = 10000;

// Ends the whole program with status 1, so a failed setup or tool call cannot leave a figure that
// looks like a result.
void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Setup deletes this directory with everything in it, so the variable must name a place kept for
// the benchmark alone.
fs::path base() {
  const char* env = std::getenv("ZARVO_BENCH_AGENT_TOOLS");
  return env ? fs::path(env) : fs::path("/tmp/zarvo-bench-agent-tools");
}
fs::path root() { return base() / "vault"; }
fs::path data() { return base() / "data"; }
// Spreads the files over 30 directories, 50 in each: file 1234 becomes "d04/note1234.md", as 1234
// % 30 is 4. Setup must have made d00 to d29 before it writes them.
std::string relative(int i) { return fmt::format("d{:02}/note{:04}.md", i % 30, i); }

// Words drawn with weight 1/(k+1), twelve to a line; the common word on
// every 55th line, the rare one in three files.
std::string file_text(int i) {
  const auto& words = zarvo::bench::zipf_words();
  // The seed depends on i alone and the picker is made anew for each file, so a file's text does
  // not depend on which files were made before it.
  std::mt19937 rng(static_cast<std::uint32_t>(i) * 7919u);
  auto pick = zarvo::bench::zipf_pick();
  std::string text = fmt::format("# Note {}\n\n", i);
  int line = 0;
  while (text.size() < FILE_BYTES) {
    if ((i * 7 + line) % 55 == 0) text += std::string(COMMON_WORD) + " ";
    for (int n = 0; n < 12; ++n) {
      text += words[static_cast<std::size_t>(pick(rng))];
      text += n == 11 ? '\n' : ' ';
    }
    ++line;
  }
  // True for files 7, 507 and 1007. The word goes after the generated text, so a search has to get
  // through the whole file before it meets the match.
  if (i % 500 == 7) text += std::string("\n") + RARE_WORD + " appears here\n";
  return text;
}

void exec(db::Connection& c, const std::string& sql) {
  if (auto ok = c.exec(sql); !ok) die(sql + ": " + ok.error().text());
}

struct Setup {
  // The steps depend on each other: the notes must be on disk before the folder is indexed, and
  // open_app_db is given the data directory before open_app_db_connection, which takes no path, is
  // called.
  Setup() {
    fs::remove_all(base());
    for (int d = 0; d < 30; ++d) fs::create_directories(root() / fmt::format("d{:02}", d));
    for (int i = 0; i < FILES; ++i) std::ofstream(root() / relative(i), std::ios::binary) << file_text(i);
    if (auto opened = db::open_app_db(data()); !opened) die(opened.error().text());
    // "b1" is the id that the indexing call below uses, and "Vault" is the name that the searches
    // give as the path "Vault/".
    lf::NewLinkedFolder f{"b1", "Vault", root().string(), "custom", false, {"md"}, {}, 2097152};
    if (auto created = lf::linked_folder_create(f); !created) die(created.error());
    if (auto indexed = lf::linked_folder_index("b1"); !indexed) die(indexed.error());

    // Conversations alternate between two assistants; half the artifacts
    // name their owner, the other half belong to their conversation's.
    auto c = db::open_app_db_connection();
    if (!c) die(c.error().text());
    // One transaction holds all 21,001 inserts; without it SQLite would commit each of them
    // separately.
    exec(*c, "BEGIN");
    for (int i = 0; i < CONVERSATIONS; ++i) {
      exec(*c, fmt::format("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES "
                           "('c{}', 'conversation {}', 'a{}', 't', 't')",
                           i, i, i % 2 + 1));
    }
    for (int i = 0; i < ARTIFACTS; ++i) {
      const int conversation = i % CONVERSATIONS;
      // i and i % 1000 are both even or both odd, so the owner written out is 'a1': artifact 4
      // goes to conversation c4 with owner 'a1'. Artifact 5 gets NULL and is reached only through
      // c5, which belongs to a2.
      const std::string owner = i % 2 == 0 ? fmt::format("'a{}'", conversation % 2 + 1) : "NULL";
      // The update times are scattered so that sorting by newest has work to do. Row 1000 gets day
      // 21 at 16:40; the day stays within 1 to 28. The combination repeats every 840 rows, so
      // equal times do occur.
      exec(*c, fmt::format("INSERT INTO artifacts (id, assistant_id, thread_id, title, type, source_path, "
                           "relative_path, content_hash, size_bytes, created_at, updated_at) VALUES ('art{:05}', {}, "
                           "'c{}', 'Chart {}', 'html', 'artifacts/art{:05}/index.html', 'art{:05}/index.html', "
                           "'sha256:{:064}', 100, '2026-01-01T00:00:00Z', '2026-01-{:02}T{:02}:{:02}:00Z')",
                           i, owner, conversation, i, i, i, i, i % 28 + 1, i % 24, i % 60));
    }
    // Each upload keeps a preview of its text, as the page stores one.
    const std::string preview = file_text(0).substr(0, 500);
    // Every upload is assigned to a1 and to one more assistant from a2 to a8, so a listing for a1
    // matches all 10,000 and has to look inside a JSON array for each.
    for (int i = 0; i < UPLOADS; ++i) {
      exec(*c, fmt::format("INSERT INTO documents (id, name, original_name, mime_type, path, size, character_count, "
                           "content_preview, assigned_to, created_at, updated_at) VALUES ('doc{:05}', "
                           "'report{:05}.txt', 'report{:05}.txt', 'text/plain', 'app/uploads/report{:05}.txt', 100, 100, "
                           "'{}', '[\"a1\",\"a{}\"]', '2026-01-01T00:00:{:02}Z', 't')",
                           i, i, i, i, preview, i % 7 + 2, i % 60));
    }
    // The document whose single line the nested repetition runs over.
    fs::create_directories(data() / "app" / "docs");
    // The "!" after the 1,048,576 letters keeps "(a+)+$" from ever matching. A backtracking
    // matcher would try the ways of splitting the letters into groups, whose number doubles with
    // each letter.
    std::ofstream(data() / "app" / "docs" / "huge.txt", std::ios::binary) << std::string(1 << 20, 'a') << "!\n";
    // The size counts the letters, the "!" and the newline. The assignment to "reader" must match
    // the name that BM_DocumentNestedRepetition passes, and it keeps this row out of the listing
    // for a1.
    exec(*c, fmt::format("INSERT INTO documents (id, name, original_name, mime_type, path, size, character_count, "
                         "assigned_to, created_at, updated_at) VALUES ('huge', 'huge.txt', 'huge.txt', 'text/plain', "
                         "'app/docs/huge.txt', {}, 1, '[\"reader\"]', 't', 't')",
                         (1 << 20) + 2));
    // The sqlite3 shell is another process and sees the rows only once they are committed.
    exec(*c, "COMMIT");
  }
};

// The first benchmark to run builds the data and the others reuse it. Each calls this before its
// timing loop, so the build is not measured and any benchmark can be run by itself.
void ensure_setup() { static Setup setup; }

// The time includes starting a shell. Callers ignore the status, since grep, for one, exits with 1
// when nothing matches.
int run(const std::string& command) { return std::system(command.c_str()); }

// One tool call as the executor makes it; the answer is serialised as the
// model receives it.
Json call_tool(core::NativeToolResult (*tool)(core::NativeToolInvocation&), Json args,
               std::optional<std::string> assistant = std::nullopt, std::size_t* answer_bytes = nullptr) {
  // Kept between calls, so that making the executor is not part of every measured call.
  static const core::AppToolExecutor executor;
  core::ToolCallContext context;
  context.assistant_id = std::move(assistant);
  core::NativeToolInvocation call{executor, "zarvo_fs_search", std::move(args), "call-1", context};
  auto result = tool(call);
  if (result.is_error) die(result.output.dump());
  // Serialising happens inside the timed call whether or not the caller wants the size.
  const std::size_t bytes = result.output.dump().size();
  if (answer_bytes) *answer_bytes = bytes;
  return std::move(result.output);
}

std::string listed_files() {
  static const std::string files = [] {
    // The list reaches the shell as part of one argument, which Linux usually limits to 128 KiB.
    // Under the default directory an entry takes 53 characters, about 80 KB in all, so a much
    // longer base path or many more files would not fit. The paths must not contain a single
    // quote.
    std::string out;
    for (int i = 0; i < FILES; ++i) out += " '" + (root() / relative(i)).string() + "'";
    return out;
  }();
  return files;
}

void content_search(benchmark::State& state, const char* word) {
  ensure_setup();
  std::size_t bytes = 0;
  Json answer;
  for (auto _ : state) {
    // The limit of a million matches lies far above the number of matching lines, so that the
    // answer is not cut short for the common word.
    answer = call_tool(core::fs_tools::run_fs_search_tool,
                       {{"path", "Vault/"}, {"mode", "content"}, {"pattern", word}, {"maxMatches", 1000000}},
                       std::nullopt, &bytes);
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
  // Read from the last answer, after timing. It should agree with the count that the rg reference
  // reports for the same word.
  state.counters["matching_lines"] =
      answer["structuredContent"]["data"]["results"]["totalMatches"].get<double>();
}
void BM_ContentSearchRareWord(benchmark::State& state) { content_search(state, RARE_WORD); }
void BM_ContentSearchCommonWord(benchmark::State& state) { content_search(state, COMMON_WORD); }

// The lines a shell command prints.
double printed_lines(const std::string& command) {
  // Runs the command once more, outside the timed loop, with wc counting its output.
  FILE* pipe = ::popen((command + " | wc -l").c_str(), "r");
  if (!pipe) die("popen failed: " + command);
  long lines = 0;
  // A count of -1 in the report means that wc gave no number.
  if (std::fscanf(pipe, "%ld", &lines) != 1) lines = -1;
  ::pclose(pipe);
  return static_cast<double>(lines);
}

void rg(benchmark::State& state, const char* word) {
  ensure_setup();
  const std::string command = fmt::format("rg -j1 -n {} {}", word, listed_files());
  for (auto _ : state) run(command + " > /dev/null");
  state.counters["matching_lines"] = printed_lines(command);
}
void BM_RgRareWordReference(benchmark::State& state) { rg(state, RARE_WORD); }
void BM_RgCommonWordReference(benchmark::State& state) { rg(state, COMMON_WORD); }

void BM_FindByName(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) {
    // The name fits one file, d04/note1234.md.
    benchmark::DoNotOptimize(
        call_tool(core::fs_tools::run_fs_search_tool, {{"path", "Vault/"}, {"mode", "find"}, {"find", "note1234"}}));
  }
}
void BM_FindNameReference(benchmark::State& state) {
  ensure_setup();
  // The wildcards let find match a part of the name, while the tool is given the bare text.
  for (auto _ : state) run(fmt::format("find '{}' -name '*note1234*' > /dev/null", root().string()));
}

void BM_DocumentNestedRepetition(benchmark::State& state) {
  ensure_setup();
  zarvo::commands::agent::zarvo_documents::DocumentsCallContext context;
  context.app_data_dir = data();
  // Case matters here because it does for grep -E by default.
  const Json args{
      {"reads", Json::array({{{"mode", "search"}, {"id", "huge"}, {"pattern", "(a+)+$"}, {"caseSensitive", true}}})}};
  for (auto _ : state) {
    auto answer = zarvo::commands::agent::zarvo_documents::run_documents_read_tool(context, "reader", args);
    if (!answer) die(answer.error());
    auto json = zarvo::commands::agent::zarvo_history::history_tool_result_json(*answer);
    // A call can return an answer whose single read did not succeed; stopping here keeps the time
    // of a search that was given up from being reported.
    if (json["structuredContent"]["data"]["results"][0]["status"] != "success") die(json.dump().substr(0, 400));
    benchmark::DoNotOptimize(json);
  }
}
void BM_GrepNestedRepetitionReference(benchmark::State& state) {
  ensure_setup();
  for (auto _ : state) run(fmt::format("grep -E '(a+)+$' '{}' > /dev/null", (data() / "app/docs/huge.txt").string()));
}

void BM_ListArtifacts(benchmark::State& state) {
  ensure_setup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The tool lists for a1, the same assistant that the SQL of the reference names.
    benchmark::DoNotOptimize(call_tool(core::artifact_tools::search_artifacts_tool,
                                       {{"path", "artifacts/"}, {"mode", "list"}}, std::string("a1"), &bytes));
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}
// The shell prints every artifact row of the assistant, owned or through
// its conversation, newest first.
void BM_ListArtifactsSqliteReference(benchmark::State& state) {
  ensure_setup();
  const std::string sql =
      "SELECT * FROM artifacts a WHERE a.deleted_at IS NULL AND (a.assistant_id = 'a1' OR (a.assistant_id IS NULL "
      "AND EXISTS (SELECT 1 FROM conversations c WHERE c.uuid = a.thread_id AND c.assistant_uuid = 'a1'))) ORDER BY "
      "a.updated_at DESC";
  // The statement stands between double quotes in the shell command, so it may contain single
  // quotes but no double ones.
  for (auto _ : state) run(fmt::format("sqlite3 '{}' \"{}\" > /dev/null", (data() / "db" / "app.db").string(), sql));
}

void BM_ListUploads(benchmark::State& state) {
  ensure_setup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call_tool(core::fs_tools::run_fs_search_tool, {{"path", "uploads/"}, {"mode", "list"}},
                                       std::string("a1"), &bytes));
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}
void BM_ListUploadsSqliteReference(benchmark::State& state) {
  ensure_setup();
  // json_each gives one row per assigned assistant; EXISTS lists a document once however many
  // there are.
  const std::string sql =
      "SELECT * FROM documents d WHERE EXISTS (SELECT 1 FROM json_each(d.assigned_to) e WHERE e.value = 'a1') "
      "ORDER BY created_at DESC";
  for (auto _ : state) run(fmt::format("sqlite3 '{}' \"{}\" > /dev/null", (data() / "db" / "app.db").string(), sql));
}

}  // namespace

// Wall time is used because the references work in child processes, whose CPU time the benchmark's
// own clock would not count. Fixed iterations give a tool and its reference the same number of
// runs.
BENCHMARK(BM_ContentSearchRareWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RgRareWordReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ContentSearchCommonWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RgCommonWordReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FindByName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_FindNameReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_DocumentNestedRepetition)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GrepNestedRepetitionReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ListArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ListArtifactsSqliteReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ListUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ListUploadsSqliteReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
