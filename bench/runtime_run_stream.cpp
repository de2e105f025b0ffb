// Whole runs through a real `zarvo --headless` against a loopback
// chat-completion fake, as the page drives them: the interaction is started,
// the model's answer streams through the run (journal, flushes, page events)
// and the run completes. Reported beside curl reading the very same stream
// from the same fake in the same run, with the ratio. Then a reply of about
// six seconds on a followed thread of 1,000 rows: the thread projection
// events it causes, their rows and their bytes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/sqlite_connection.h"
#include "json/json.h"
#include "support/bridge_process.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "curl_reference.h"

namespace {

using zarvo::json::Json;
using zarvo::testing::BridgeProcess;
using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* MODEL_PATH = "/v1/chat/completions";

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "benchmark setup failed: {}\n", what);
    std::abort();
  }
}

std::string chunk(const Json& delta, const char* finish = nullptr) {
  Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? Json(finish) : Json()}};
  return Json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "fake-model"},
              {"choices", Json::array({choice})}}
      .dump();
}

// `count` deltas of `bytes` letters each, then the stop, usage and [DONE].
ScriptedResponse answer_stream(int count, std::size_t bytes, std::chrono::milliseconds gap = {}) {
  std::vector<std::string> events;
  events.reserve(static_cast<std::size_t>(count) + 3);
  for (int i = 0; i < count; ++i) {
    std::string text(bytes, static_cast<char>('a' + i % 26));
    if (bytes > 1) text.back() = ' ';
    events.push_back(chunk({{"role", "assistant"}, {"content", text}}));
  }
  events.push_back(chunk(Json::object(), "stop"));
  events.push_back(R"({"id":"c1","object":"chat.completion.chunk","choices":[],)"
                   R"("usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})");
  events.push_back("[DONE]");
  return ScriptedResponse::sse(events, gap);
}

// The run id and the projection's status of a run projection event's line,
// read only as far as that status: it stands before the run's long text
// (a megabyte answer's preview), which the page needs no parse of to know
// the run completed. The whole line is parsed once the clock has stopped.
class RunStatusProbe : public nlohmann::json_sax<Json> {
 public:
  static std::pair<std::string, std::string> read(const std::string& line) {
    RunStatusProbe probe;
    (void)Json::sax_parse(line.begin(), line.end(), &probe);
    return {probe.run_id_, probe.status_};
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& value) override {
    if (in({"payload"}) && key_ == "runId") run_id_ = value;
    if (in({"payload", "projection"}) && key_ == "status") {
      status_ = value;
      return false;  // all that is wanted
    }
    return true;
  }
  bool key(string_t& key) override {
    key_ = key;
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The keys the open containers stand under, the root's first (empty).
  std::vector<std::string> path_;
  std::string key_;
  std::string run_id_, status_;

  bool open() {
    path_.push_back(path_.empty() ? std::string() : key_);
    key_.clear();
    return true;
  }
  bool close() {
    path_.pop_back();
    key_.clear();
    return true;
  }
  bool in(std::initializer_list<std::string_view> keys) const {
    if (path_.size() != keys.size() + 1) return false;
    return std::equal(keys.begin(), keys.end(), path_.begin() + 1);
  }
};

// A data folder with the fake as the user's custom connection, and the bridge on it.
struct Bridge {
  zarvo::testing::TempDir home;
  std::unique_ptr<BridgeProcess> process;
  Json snapshot;  // the run configuration of every interaction

  explicit Bridge(const FakeHttpServer& server) {
    ::setenv("ZARVO_BIN", ZARVO_BIN, 1);
    const auto data = data_dir();
    std::filesystem::create_directories(data);
    Json connections{{"state",
                      Json::array({{{"id", "conn-local"},
                                    {"name", "Local"},
                                    {"url", server.url("/v1")},
                                    {"headers", Json::array({{{"key", "Authorization"}, {"value", "Bearer k"}}})},
                                    {"models", Json::array({{{"value", "fake-model"}}})},
                                    {"isStreaming", true}}})}};
    std::ofstream(data / "customConnections.json") << connections.dump();
    process = std::make_unique<BridgeProcess>(home.path(), std::vector<std::string>{},
                                              std::map<std::string, std::string>{{"ZARVO_RUNTIME_WORKER_LANES", "2"}});
    snapshot = {{"model", "custom:fake-model"},
                {"providerKind", "custom"},
                {"system", "You are a terse assistant."},
                {"settings",
                 {{"baseUrl", server.url("/v1")},
                  {"connectionId", "conn-local"},
                  {"customHeaders", Json::array({{{"key", "Authorization"}, {"value", ""}}})}}},
                {"tools", Json::array()},
                {"assistantName", "Helper"}};
  }

  std::filesystem::path data_dir() const { return home.path() / "data" / ZARVO_APP_IDENTIFIER; }

  // Follows the thread as the page does (unless told not to) and sends the
  // interaction's start; `until_completed` reads its answer. The answer is
  // not waited for here: a short run can complete before the command answers,
  // and the events sent meanwhile are part of what is measured.
  void start(const std::string& thread, bool follow = true) {
    if (follow) {
      auto followed =
          process->call("runtime_start_thread_projection_stream", {{"threadId", thread}}, std::chrono::seconds(60));
      check(followed.contains("ok"), "follow: " + followed.dump());
    }
    const Json request = {{"id", ++start_id},
                          {"cmd", "runtime_start_interaction"},
                          {"args",
                           {{"input",
                             {{"conversationId", thread},
                              {"threadId", thread},
                              {"task", "Go."},
                              {"inputText", "Go."},
                              {"configSnapshot", snapshot}}}}}};
    process->send_line(request.dump());
  }
  // Ids of our own start requests, apart from those the process's `call` numbers from 1.
  long start_id = 1'000'000;

  struct Seen {
    std::size_t lines = 0, bytes = 0;
    // Thread projection events of the thread, as they came: parsed only by
    // `thread_events`, once the clock has stopped, since the curl it is set
    // beside reads its bytes and nothing more.
    std::vector<std::string> thread_lines;
    // Each thread projection event's rows and bytes.
    std::vector<std::pair<std::size_t, std::size_t>> thread_events() const {
      std::vector<std::pair<std::size_t, std::size_t>> out;
      for (const auto& line : thread_lines) {
        auto parsed = zarvo::json::parse(line);
        if (parsed) out.emplace_back((*parsed)["payload"]["projection"]["rows"].size(), line.size());
      }
      return out;
    }
    // The line of the run's projection event that said it completed: parsed
    // whole by `check_completion` once the clock has stopped.
    std::string completion_line;
    std::map<std::string, std::size_t> names;  // event name (without its id) -> count
    std::size_t projection_bytes = 0;  // every projection event's line: thread, run, wait and summary views
    std::string run_id;
    Clock::time_point first_chunk{};  // when the model's first text chunk reached the page
    Clock::time_point last_chunk{};  // when the model's last text chunk reached the page
  };
  // Reads the bridge's lines until the last start has been answered and that
  // run's projection has said "completed" (in either order).
  Seen until_completed(const std::string& thread) {
    Seen seen;
    const std::string run_prefix = "\"runtime-run-projection:";
    const std::string thread_channel = "\"runtime-thread-projection:" + thread + "\"";
    std::map<std::string, std::string> completed;  // run id -> its completion event's line
    std::optional<std::string> run;
    for (;;) {
      auto line = process->read_line(std::chrono::seconds(120));
      // The process's standard error only when it failed: reading it waits
      // for the pipe to settle, which would be timed with every line.
      if (!line) check(false, "the run did not complete: " + process->stderr_text());
      ++seen.lines;
      seen.bytes += line->size();
      if (auto at = line->find("\"event\":\""); at != std::string::npos) {
        at += 9;
        auto end = line->find_first_of(":\"", at);
        if (end != std::string::npos) {
          auto name = line->substr(at, end - at);
          if (name == "text_stream_chunk") {
            seen.last_chunk = Clock::now();
            if (seen.first_chunk == Clock::time_point{}) seen.first_chunk = seen.last_chunk;
          }
          ++seen.names[name];
          if (name.starts_with("runtime-")) seen.projection_bytes += line->size();
        }
      } else if (line->find(fmt::format("\"id\":{}", start_id)) != std::string::npos) {
        auto parsed = zarvo::json::parse(*line);
        check(parsed && parsed->value("id", 0L) == start_id && parsed->contains("ok"), "start: " + *line);
        const Json& ok = (*parsed)["ok"];
        const Json result = ok.is_string() ? zarvo::json::parse(ok.get<std::string>()).value_or(Json()) : ok;
        run = result.value("runId", std::string());
        check(!run->empty(), "start gave no run id: " + *line);
      }
      if (line->find(thread_channel) != std::string::npos) {
        seen.thread_lines.push_back(std::move(*line));
        continue;
      }
      if (line->find(run_prefix) != std::string::npos && line->find("\"completed\"") != std::string::npos) {
        if (auto [id, status] = RunStatusProbe::read(*line); status == "completed") completed[id] = std::move(*line);
      }
      if (run) {
        if (auto done = completed.find(*run); done != completed.end()) {
          seen.completion_line = std::move(done->second);
          seen.run_id = *run;
          return seen;
        }
      }
    }
  }
};

// The completion event that ended `until_completed`, parsed whole: a line
// that is no JSON, or that says another run or status, fails the benchmark.
void check_completion(const Bridge::Seen& seen) {
  auto parsed = zarvo::json::parse(seen.completion_line);
  check(parsed && (*parsed)["payload"].value("runId", std::string()) == seen.run_id &&
            (*parsed)["payload"]["projection"].value("status", "") == "completed",
        "the completion event: " + seen.completion_line.substr(0, 2000));
}

// One answer of `count` deltas of `bytes` each, through a run and through curl,
// alternating; the best of each (a shared machine slows single runs of either).
void BM_RunStreamBesideCurl(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  FakeHttpServer server;
  server.on(MODEL_PATH, answer_stream(count, bytes));
  Bridge bridge(server);
  std::optional<double> run_best, curl_best;
  // Of the best run: until the first text chunk reached the page, from the
  // first to the last, and from the last to the run's completion.
  double before_ms = 0, streaming_ms = 0, after_ms = 0;
  Bridge::Seen seen;
  int round = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bridge.start(fmt::format("bench-{}", round));
    seen = bridge.until_completed(fmt::format("bench-{}", round++));
    const auto end = Clock::now();
    check_completion(seen);
    const double seconds = std::chrono::duration<double>(end - start).count();
    if (!run_best || seconds < *run_best) {
      using Ms = std::chrono::duration<double, std::milli>;
      before_ms = Ms(seen.first_chunk - start).count();
      streaming_ms = Ms(seen.last_chunk - seen.first_chunk).count();
      after_ms = Ms(end - seen.last_chunk).count();
    }
    run_best = std::min(run_best.value_or(seconds), seconds);
    state.PauseTiming();
    if (auto reference = zarvo::bench::curl_transfer_seconds(server.url(MODEL_PATH))) curl_best = std::min(curl_best.value_or(*reference), *reference);
    state.ResumeTiming();
  }
  std::vector<std::pair<std::size_t, std::string>> names;
  for (const auto& [name, n] : seen.names) names.emplace_back(n, name);
  std::sort(names.rbegin(), names.rend());
  std::string top;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) top += fmt::format(" {}={}", names[i].second, names[i].first);
  state.SetLabel(fmt::format("{} x {} B;{}", count, bytes, top));
  if (run_best && curl_best) {
    state.counters["run_ms"] = *run_best * 1e3;
    state.counters["curl_ms"] = *curl_best * 1e3;
    state.counters["run_over_curl"] = *run_best / *curl_best;
    state.counters["before_first_chunk_ms"] = before_ms;
    state.counters["first_to_last_chunk_ms"] = streaming_ms;
    state.counters["after_last_chunk_ms"] = after_ms;
  }
  state.counters["page_events_per_delta"] = static_cast<double>(seen.lines) / count;
  state.counters["page_MB"] = static_cast<double>(seen.bytes) / 1e6;
}
BENCHMARK(BM_RunStreamBesideCurl)
    ->Args({1, 10})          // the run's own cost: one short delta
    ->Args({256, 4096})      // 1 MB in 4 KB deltas
    ->Args({100000, 10})     // 1 MB in 10-byte deltas
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A followed thread of 1,000 rows (500 finished turns), and an empty one, and
// a reply of about 5 or 25 seconds: the thread projection events of the run,
// split into the streaming refreshes (at most 60 rows) and the whole
// projections, every projection event's bytes (the thread's, the run's, the
// summaries), and the reply's time beside curl's for the same paced stream.
// The bytes beyond the empty thread's for the same reply are what the
// thread's length costs: its whole projection at the start and at the end.
void BM_FollowedThreadReply(benchmark::State& state) {
  const bool follow = state.range(1) != 0;
  const int chunks = static_cast<int>(state.range(2)) * 20;  // one each 50 ms
  FakeHttpServer server;
  // 500 unobserved turns start the observer before the reply: its call (and
  // the reflector's) gets an answer at once, not the paced reply.
  server.check_requests([](const zarvo::testing::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    const Json body = request.json_body();
    if (!body.is_object() || !body.contains("response_format")) return std::nullopt;
    const Json content = {{"observations", Json::array({{{"text", "The user asks about the plan."}}})},
                          {"reflection", "A user who follows the plan."}};
    const Json reply{{"id", "m1"}, {"object", "chat.completion"}, {"model", "fake-model"},
                     {"choices", Json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", content.dump()}}},
                                               {"finish_reason", "stop"}}})}};
    return ScriptedResponse::json(200, reply.dump());
  });
  server.on(MODEL_PATH, answer_stream(chunks, 40, std::chrono::milliseconds(50)));
  Bridge bridge(server);
  {
    // Following the thread makes the process open its database; the old turns
    // go in beside it.
    auto followed = bridge.process->call("runtime_start_thread_projection_stream", {{"threadId", "big"}});
    check(followed.contains("ok"), "follow");
    if (!follow) {
      const Json& ok = followed["ok"];
      const Json sub = ok.is_string() ? zarvo::json::parse(ok.get<std::string>()).value_or(Json()) : ok;
      check(bridge.process->call("runtime_unsubscribe_thread_projection",
                                 {{"input", {{"subscriptionId", sub.value("subscriptionId", "")}}}})
                .contains("ok"),
            "unfollow");
    }
    auto db = zarvo::database::Connection::open((bridge.data_dir() / "db" / "app.db").string(),
                                                zarvo::database::open_flags::READ_WRITE);
    check(db.has_value(), "database");
    check(db->exec("PRAGMA busy_timeout = 5000").has_value(), "busy");
    const std::string turns = fmt::format(
        "WITH RECURSIVE t(n) AS (SELECT 0 WHERE {0} > 0 UNION ALL SELECT n + 1 FROM t WHERE n < {0} - 1) ",
        state.range(0) / 2);
    const std::string at = "printf('2026-01-01T%02d:%02d:%02d+00:00', n / 3600, n / 60 % 60, n % 60)";
    check(db->exec(turns +
                   "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
                   "config_snapshot_json, status, task, turn_count, completed_at, created_at, updated_at) SELECT "
                   "'old_' || n, 'old_' || n, 'big', 'big', 'old_' || n || '_u', 'assistant', '{}', 'completed', "
                   "'task', 1, " + at + ", " + at + ", " + at + " FROM t")
              .has_value(),
          "runs");
    for (const auto& [suffix, role, sequence, text] :
         {std::tuple{"_u", "user", 1, "Question about the plan and what changed since last week?"},
          std::tuple{"_a", "assistant", 2,
                     "Here is what changed:\\n\\n- revenue rose by 4%\\n- costs fell slightly\\n- the outlook holds."}}) {
      check(db->exec(turns + fmt::format("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, "
                                         "output_text, created_at) SELECT 'old_' || n || '{0}', 'old_' || n, {2}, "
                                         "'message', '{1}', json_array(json_object('type', 'text', 'text', '{3} ' || n)), "
                                         "'{3} ' || n, {4} FROM t",
                                         suffix, role, sequence, text, at))
                .has_value(),
            "items");
    }
  }
  Bridge::Seen seen;
  double seconds = 0, streamed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bridge.start("big", follow);
    seen = bridge.until_completed("big");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    check_completion(seen);
    streamed = std::chrono::duration<double>(seen.last_chunk - start).count();
  }
  std::size_t full = 0, newest = 0, bytes = 0, largest_refresh = 0;
  for (const auto& [rows, size] : seen.thread_events()) {
    bytes += size;
    if (rows > 60) ++full;
    else ++newest, largest_refresh = std::max(largest_refresh, rows);
  }
  state.counters["reply_s"] = seconds;
  state.counters["last_chunk_s"] = streamed;
  // The same paced stream read by curl: the reply's own length.
  if (auto reference = zarvo::bench::curl_transfer_seconds(server.url(MODEL_PATH))) state.counters["curl_s"] = *reference;
  state.counters["full_projections"] = static_cast<double>(full);
  state.counters["streaming_refreshes"] = static_cast<double>(newest);
  state.counters["largest_refresh_rows"] = static_cast<double>(largest_refresh);
  state.counters["thread_event_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["projection_MB"] = static_cast<double>(seen.projection_bytes) / 1e6;
}
BENCHMARK(BM_FollowedThreadReply)
    ->ArgNames({"rows", "followed", "reply_s"})
    ->Args({0, 1, 5})
    ->Args({1000, 1, 5})
    ->Args({0, 1, 25})
    ->Args({1000, 1, 25})
    ->Args({1000, 0, 5})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The resident memory of a process, from /proc: "VmRSS" now, "VmHWM" its peak.
double resident_mb(int pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;  // kB
    }
  }
  return -1;
}

// An answer that would pass every bound on its size (280 MB in 64 KB deltas):
// the run must fail with its clear error, and the process's memory stay
// within a small multiple of what the bounds let in. Beside curl reading the
// whole stream from the same fake.
void BM_AnswerPastItsBound(benchmark::State& state) {
  constexpr int COUNT = 4273;  // 64 KiB each: 280 MB
  FakeHttpServer server;
  server.on(MODEL_PATH, answer_stream(COUNT, 64 * 1024));
  Bridge bridge(server);
  auto followed =
      bridge.process->call("runtime_start_thread_projection_stream", {{"threadId", "warm"}}, std::chrono::seconds(60));
  check(followed.contains("ok"), "follow: " + followed.dump());
  const double before_mb = resident_mb(bridge.process->pid(), "VmRSS");
  double seconds = 0;
  std::string error;
  for (auto _ : state) {
    const auto start = Clock::now();
    bridge.start("past-bound");
    for (;;) {
      auto line = bridge.process->read_line(std::chrono::seconds(300));
      if (!line) check(false, "the run did not end: " + bridge.process->stderr_text());
      if (line->find("\"runtime-run-projection:") == std::string::npos || line->find("\"failed\"") == std::string::npos) {
        continue;
      }
      if (RunStatusProbe::read(*line).second != "failed") continue;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      auto parsed = zarvo::json::parse(*line);
      check(parsed.has_value(), "the failure event");
      error = (*parsed)["payload"]["projection"].value(Json::json_pointer("/error/message"), std::string());
      break;
    }
  }
  const double peak_mb = resident_mb(bridge.process->pid(), "VmHWM");
  check(error.find("too large") != std::string::npos, "the run failed for another reason: " + error);
  state.counters["run_s"] = seconds;
  if (auto reference = zarvo::bench::curl_transfer_seconds(server.url(MODEL_PATH))) state.counters["curl_s"] = *reference;
  state.counters["resident_before_MB"] = before_mb;
  state.counters["peak_resident_MB"] = peak_mb;
}
BENCHMARK(BM_AnswerPastItsBound)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
