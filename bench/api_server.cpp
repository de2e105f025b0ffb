// The local HTTP API of a real `zarvo --headless` under load, beside nginx
// in the same run:
// - "/api/status" by wrk at 8 and 64 keep-alive connections, and nginx (2
//   workers) serving the same body as a static file, alternating rounds;
// - 50 concurrent streamed chats of a 200-delta answer: every stream ends with
//   "complete" and the whole text; the delay from each thread projection event
//   (as the page's bridge line gets here) to the SSE frame that carries its
//   text; the time to "complete" beside the same runs started the page's way;
// - "/api/status" while 50 JSON chats are held (last: their runs stay busy).
// wrk and nginx are Debian's `wrk` and `nginx-light`, which `make bench`
// installs; without them the status benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/http_probe.h"
#include "api/runtime_bootstrap/api_run_bootstrap.h"
#include "runtime_headless/runtime_headless_fixture.h"
#include "support/bridge_process.h"
#include "support/fake_http_server.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo::json::Json;
namespace zt = zarvo::testing;

// The same key is given to api_server_set_config and sent by chat_request, so the two cannot drift
// apart.
constexpr const char* KEY = "bench-key-0123";
// Written into assistants.json and parsed again in runtime_seed, so that the API's chats and the
// page's runs use the same model.
constexpr const char* FAKE_ASSISTANT_MODEL = "custom-connection-local-model-fake-model";
// nginx sends this fixed text. If the fields of the real status answer change, this has to follow,
// or the two servers no longer send bodies of like size.
constexpr const char* STATUS_BODY = R"({"status":"running","version":"0.0.0","activeThreads":0})";
constexpr int CHATS = 50;
// 200 deltas with a gap of 5 ms make an answer last about one second, which is the floor for the
// completion times below.
constexpr int DELTAS = 200;
constexpr auto DELTA_GAP = 5ms;
constexpr int ROUNDS = 3;

// The result is negative when "to" is the earlier one; the frame delays rely on that.
double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the nearest rank, without interpolating, from a sorted copy. Three values at p = 0.5 give
// index 1, the middle one; an empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// For an even count this is the upper of the two middle values: with the two rounds of the
// streamed chats it returns the larger.
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Runs a program to its end; its standard output.
std::string run_program(const std::vector<std::string>& args) {
  // Only standard output goes through the pipe; what the program writes to standard error still
  // reaches the terminal.
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // execvp wants an array of pointers that ends in a null. The pointers lead into args, which
    // stays alive until the program is replaced.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if the program could not be started. The caller then gets an empty text, which
    // is how reference_error notices a missing wrk. _exit leaves without running the parent's exit
    // handlers in the child.
    _exit(127);
  }
  // The parent has to give up its own writing end, or the read below would never see the end of
  // the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The output is read to its end before the wait. The other way round, a program that fills the
  // pipe would block on writing while the parent waits for it to finish.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool ok = false;
};

// wrk picks the unit by size: "850.00us" becomes 0.85 and "1.20s" becomes 1200, while milliseconds
// pass through unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

WrkFigures wrk(int port, int connections, int seconds) {
  // --latency makes wrk print the percentile table from which the 99% line is read. The request
  // carries no API key.
  auto text = run_program({"wrk", "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                           "--latency", fmt::format("http://127.0.0.1:{}/api/status", port)});
  WrkFigures f;
  std::smatch m;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)");
  // wrk prints these lines only when something went wrong, so finding either one spoils the run
  // even if a rate was measured.
  static const std::regex errors(R"(Non-2xx or 3xx responses|Socket errors)");
  if (std::regex_search(text, m, rps)) f.requests_per_second = std::stod(m[1]);
  if (std::regex_search(text, m, p99)) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  f.ok = f.requests_per_second > 0 && !std::regex_search(text, errors);
  // The whole output is shown, because the benchmark itself reports no more than "wrk failed".
  if (!f.ok) fmt::print(stderr, "wrk on port {}:\n{}\n", port, text);
  return f;
}

// nginx with 2 workers serving the status body as a static file.
class Nginx {
 public:
  Nginx() : port_(zt::free_loopback_port()) {
    std::filesystem::create_directories(dir_.path() / "www" / "api");
    // Each file is closed at the end of its statement, so both are complete before nginx is
    // started. The body gets no trailing newline, which would make it longer than the API's.
    std::ofstream(dir_.path() / "www" / "api" / "status") << STATUS_BODY;
    // Doubled braces come out as single ones; {0} is the temporary directory and {1} the port.
    // "daemon off" keeps nginx as the direct child, so pid_ is the process to stop. The huge
    // keepalive_requests stops nginx from closing connections after its usual number of requests,
    // which would make wrk reconnect during the measurement.
    std::ofstream(dir_.path() / "nginx.conf") << fmt::format(
        "user root;\nworker_processes 2;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; keepalive_requests 100000000; keepalive_timeout 60s;\n"
        "  server {{ listen 127.0.0.1:{1}; location = /api/status {{ root {0}/www; default_type application/json; }} }}\n"
        "}}\n",
        dir_.path().string(), port_);
    pid_ = fork();
    if (pid_ == 0) {
      auto conf = (dir_.path() / "nginx.conf").string();
      auto prefix = dir_.path().string() + "/";
      execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Gives up quietly after five seconds, for instance when nginx is not installed; running()
    // tells the benchmarks afterwards.
    auto deadline = Clock::now() + 5s;
    while (!zt::loopback_port_listening(port_) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  ~Nginx() {
    // The check matters: after a failed fork pid_ is -1, and kill with -1 signals every process
    // that the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits until nginx has gone, because the temporary directory with its files is removed
      // right after this destructor body.
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  bool running() const { return zt::loopback_port_listening(port_); }

 private:
  zt::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

std::string chat_request(const std::string& body) {
  // A body without a "stream" field is answered as a stream; the held chats switch that off with
  // "stream":false. Content-Length is the body's size in bytes.
  return fmt::format(
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-API-Key: {}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      KEY, body.size(), body);
}

// One zarvo with the API on, the fake model, and a reader of the bridge's
// lines that stamps every event when it arrives.
class ApiBench {
 public:
  static ApiBench& get() {
    // All benchmarks share one zarvo, one nginx and one fake model, started by the first that
    // asks. What one benchmark leaves running is still there for the next, so their order counts.
    static ApiBench bench;
    return bench;
  }

  int port() const { return port_; }
  Nginx& nginx() { return nginx_; }
  zt::FakeHttpServer& model() { return model_; }
  // Empty when the API was switched on; every benchmark looks here before it measures.
  const std::string& error() const { return error_; }
  // Why the figures beside nginx cannot be taken, or empty.
  std::string reference_error() const {
    if (!nginx_.running()) return "nginx did not start (Debian's nginx-light)";
    if (run_program({"wrk", "--version"}).find("wrk") == std::string::npos) return "wrk is missing (Debian's wrk)";
    return "";
  }

  std::int64_t active_threads() {
    auto status = zt::http_call("GET", fmt::format("http://127.0.0.1:{}/api/status", port_));
    auto body = zarvo::json::parse(status.body);
    // Returns -1 when the answer is not JSON or lacks the field, so that a loop waiting for 0 does
    // not take a failure for an idle server.
    return body ? body->value("activeThreads", -1) : -1;
  }

  struct Stamped {
    Clock::time_point at;
    std::string event;
    Json payload;
  };
  // The events since the last call, parsed here rather than by the reader,
  // which only stamps the lines as they arrive.
  std::vector<Stamped> take_events() {
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    {
      std::lock_guard lock(mutex_);
      // The lines are moved out under the lock and parsed after it is released, so the reader is
      // held up only briefly. A call whose result is thrown away serves to drop older events.
      lines = std::exchange(lines_, {});
    }
    std::vector<Stamped> out;
    for (auto& [at, line] : lines) {
      auto parsed = zarvo::json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      if (parsed->contains("event")) {
        out.push_back({at, (*parsed)["event"].get<std::string>(), std::move((*parsed)["payload"])});
      } else if (parsed->contains("id")) {
        // Answers carry an id and no event name: the answer to command 1000001 becomes the event
        // "answer:1000001", with the whole object as its payload.
        out.push_back({at, "answer:" + parsed->at("id").dump(), std::move(*parsed)});
      }
    }
    return out;
  }
  // Sends a bridge command without waiting; its answer comes as an event
  // named "answer:<id>".
  void send_command(long id, const std::string& cmd, const Json& args) {
    zarvo_->send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // The seed an API chat of the assistant gives the runtime, made by the
  // API's own function, so that the page's runs are assembled the same way.
  static Json runtime_seed() {
    zarvo::api::ApiRunBootstrap bootstrap;
    bootstrap.assistant.uuid = "zarvo";
    // The reference is taken without a check, so FAKE_ASSISTANT_MODEL must stay a form that the
    // API can parse.
    bootstrap.model = *zarvo::api::parse_api_model_ref(FAKE_ASSISTANT_MODEL);
    bootstrap.connection.emplace();
    // The assistant's and the connection's ids must be those that the constructor writes into the
    // two JSON files.
    bootstrap.connection->id = "conn-local";
    return zarvo::api::bootstrap_api_runtime(bootstrap);
  }

 private:
  ApiBench() {
    // The final 0 keeps a ZARVO_BIN that is already set, so another binary can be measured without
    // rebuilding.
    setenv("ZARVO_BIN", ZARVO_BIN, 0);
    auto data = home_.path() / "data" / ZARVO_APP_IDENTIFIER;
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home_.path() / "config");
    // Sends every model request to the fake server. The model_ member already exists here, as
    // members are constructed before this body runs.
    Json connections{{"state", Json::array({{{"id", "conn-local"},
                                             {"name", "Local"},
                                             {"url", model_.url("/v1")},
                                             {"headers", Json::array({{{"key", "Authorization"}, {"value", "Bearer k"}}})},
                                             {"models", Json::array({{{"value", "fake-model"}}})},
                                             {"isStreaming", true}}})}};
    // This file, the assistants and the key file are all written before the process is started, so
    // they are there from its first moment.
    std::ofstream(data / "customConnections.json") << connections.dump();
    Json assistant{{"uuid", "zarvo"}, {"name", "Zarvo"}, {"model", FAKE_ASSISTANT_MODEL},
                   {"prompt", "Be terse."}};
    std::ofstream(data / "assistants.json") << Json{{"state", {{"zarvo", assistant}}}}.dump();
    auto key_file = home_.path() / "secret.key";
    std::ofstream(key_file, std::ios::binary) << std::string(32, '\x5a');
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The home and the configuration directory both lie in the temporary directory, which keeps
    // the user's own settings out of the measurement.
    zarvo_ = std::make_unique<zt::BridgeProcess>(
        home_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                           {"ZARVO_SECRET_BACKEND", "file"},
                                           {"ZARVO_SECRET_KEY_FILE", key_file.string()},
                                           {"ZARVO_RUNTIME_WORKER_LANES", "8"}});
    port_ = zt::free_loopback_port();
    // This call waits for its answer, so it comes before the reader thread starts. From then on
    // the reader takes the lines, and commands go out through send_command, whose answers come
    // back as events.
    auto set = zarvo_->call("api_server_set_config", {{"enabled", true}, {"port", port_}, {"apiKey", KEY}});
    if (!set.contains("ok")) error_ = "api_server_set_config: " + set.dump();
    reader_ = std::thread([this] { read_lines(); });
  }
  ~ApiBench() {
    stop_ = true;
    // The reader uses zarvo_, mutex_ and lines_, so it has to end before any member is destroyed;
    // a thread still joinable at its own destruction would also terminate the program.
    if (reader_.joinable()) reader_.join();
  }

  void read_lines() {
    while (!stop_) {
      // The child's standard error is drained by the process's own pump; a
      // look at it here (which waits for the pipe to settle) would hold each
      // line back by that wait, and fifty chats' events would queue for minutes.
      auto line = zarvo_->read_line(50ms);
      if (!line) continue;
      // Stamped before the lock is taken, so that waiting for take_events does not count as delay.
      auto at = Clock::now();
      std::lock_guard lock(mutex_);
      lines_.emplace_back(at, std::move(*line));
    }
  }

  // Members are destroyed in reverse order: zarvo goes first, then nginx and the fake model it
  // talked to, and the home directory last, when no process uses it any more.
  zt::TempDir home_;
  zt::FakeHttpServer model_;
  Nginx nginx_;
  std::unique_ptr<zt::BridgeProcess> zarvo_;
  int port_ = 0;
  std::string error_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

void BM_StatusBesideNginx(benchmark::State& state) {
  auto& bench = ApiBench::get();
  if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
  if (auto missing = bench.reference_error(); !missing.empty()) return state.SkipWithError(missing.c_str());
  const int connections = static_cast<int>(state.range(0));
  std::vector<double> ours_rps, ours_p99, nginx_rps, nginx_p99;
  for (auto _ : state) {
    // nginx and zarvo take turns within each round, so a slow spell of the machine is likely to
    // touch both. Three rounds of two 3-second runs take about 18 seconds.
    for (int round = 0; round < ROUNDS; ++round) {
      auto n = wrk(bench.nginx().port(), connections, 3);
      auto o = wrk(bench.port(), connections, 3);
      if (!n.ok || !o.ok) return state.SkipWithError("wrk failed");
      nginx_rps.push_back(n.requests_per_second);
      nginx_p99.push_back(n.p99_ms);
      ours_rps.push_back(o.requests_per_second);
      ours_p99.push_back(o.p99_ms);
    }
    // Manual timing needs some value, so the time column means nothing here; the results are in
    // the counters.
    state.SetIterationTime(1);
  }
  state.counters["ours_rps"] = median(ours_rps);
  state.counters["nginx_rps"] = median(nginx_rps);
  // A ratio of the two medians, not the median of the ratios per round.
  state.counters["rps_ratio"] = median(ours_rps) / median(nginx_rps);
  state.counters["ours_p99_ms"] = median(ours_p99);
  state.counters["nginx_p99_ms"] = median(nginx_p99);
}
BENCHMARK(BM_StatusBesideNginx)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string expected_answer() {
  std::string text;
  // Every delta is five bytes, "w000 " to "w199 ", so the full answer has 1,000 bytes, and a lost
  // or swapped piece shows up at its own number.
  for (int i = 0; i < DELTAS; ++i) text += fmt::format("w{:03} ", i);
  return text;
}

void enqueue_answers(zt::FakeHttpServer& model) {
  std::vector<std::string> pieces;
  for (int i = 0; i < DELTAS; ++i) pieces.push_back(fmt::format("w{:03} ", i));
  // Queues one answer per run. The API half and the page half of a round each start CHATS runs, so
  // each needs its own call first.
  for (int i = 0; i < CHATS; ++i) model.enqueue(zt::FAKE_MODEL_PATH, zt::streamed_answer(pieces, DELTA_GAP));
}

// One streamed chat as its client sees it: when each frame's text arrived.
struct StreamedChat {
  Clock::time_point sent;
  std::optional<Clock::time_point> completed;
  std::string thread_id;
  std::string text;
  std::vector<std::pair<std::size_t, Clock::time_point>> text_at;  // text length so far, arrival
};

void follow_stream(int port, StreamedChat& chat) {
  // Taken before the connection is opened, so the time to "complete" includes connecting.
  chat.sent = Clock::now();
  zt::RawConnection client(port, chat_request(R"({"message":"Count to two hundred."})"));
  std::string pending;
  auto deadline = Clock::now() + 120s;
  while (!chat.completed && Clock::now() < deadline) {
    auto chunk = client.read_chunk(1s);
    // Without a further chunk the loop ends and "completed" stays empty, which the caller reports
    // as a failed stream.
    if (!chunk) break;
    // One time for the whole chunk: frames that arrive together get the same stamp.
    auto at = Clock::now();
    pending += *chunk;
    // A chunk may hold several frames or only part of one. Whole frames end with a blank line and
    // are cut off the front; the rest waits in "pending" for the next chunk.
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      auto start = frame.find("data: ");
      if (start == std::string::npos) continue;
      // The 6 skips "data: ". The marker is looked for anywhere in the frame, so other lines may
      // stand before it.
      auto event = zarvo::json::parse(frame.substr(start + 6));
      if (!event) continue;
      const auto type = event->value("type", "");
      if (type == "thread_info") chat.thread_id = event->value("thread_id", "");
      if (type == "text") {
        chat.text += event->value("delta", "");
        // Keeps the running length in bytes, the same unit that assistant_text_length returns, so
        // the two can be compared.
        chat.text_at.emplace_back(chat.text.size(), at);
      }
      if (type == "complete") chat.completed = at;
    }
  }
}

// The text of the assistant rows of a thread projection payload.
std::size_t assistant_text_length(const Json& payload) {
  // Adds up all assistant rows; a payload without a projection, or without assistant text yet,
  // gives 0 and is left out of the delays.
  std::size_t length = 0;
  if (!payload.contains("projection")) return 0;
  for (const auto& row : payload["projection"].value("rows", Json::array())) {
    if (row.value("role", "") == "assistant") length += row.value("text", std::string()).size();
  }
  return length;
}

void BM_FiftyStreamedChats(benchmark::State& state) {
  auto& bench = ApiBench::get();
  if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
  const std::string expected = expected_answer();
  std::vector<double> delays, api_mean, api_last, page_mean, page_last;
  // The ids go on counting through both rounds, so a late answer from the first cannot be taken
  // for one of the second.
  long next_id = 1'000'000;
  std::size_t frames_first = 0;  // frames that came before the page's line
  int round_number = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      // Through the API: 50 clients at once.
      enqueue_answers(bench.model());
      (void)bench.take_events();
      // Made at full size at once, because each client thread holds a reference to its element;
      // growing the vector would move them.
      std::vector<StreamedChat> chats(CHATS);
      std::vector<std::thread> clients;
      auto started = Clock::now();
      for (auto& chat : chats) clients.emplace_back([&bench, &chat] { follow_stream(bench.port(), chat); });
      for (auto& c : clients) c.join();
      // Taken after all clients have finished, when every chat's frame times are complete and no
      // other thread writes to them.
      auto events = bench.take_events();
      std::vector<double> times;
      for (const auto& chat : chats) {
        // Incomplete or wrong text stops the benchmark, so the figures never describe broken
        // streams.
        if (!chat.completed) return state.SkipWithError("a stream ended without \"complete\"");
        if (chat.text != expected) {
          std::size_t at = 0;
          while (at < chat.text.size() && at < expected.size() && chat.text[at] == expected[at]) ++at;
          fmt::print(stderr, "stream text of {} bytes, answer {} bytes, first difference at {}: {:?}\n",
                     chat.text.size(), expected.size(), at, chat.text.substr(at > 20 ? at - 20 : 0, 80));
          return state.SkipWithError("a stream's text is not the answer");
        }
        times.push_back(ms_since(chat.sent, *chat.completed));
      }
      api_mean.push_back(std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size()));
      // From the common start to the last client's "complete"; the mean above counts each chat
      // from its own start.
      api_last.push_back(ms_since(started, *std::max_element(chats.begin(), chats.end(), [](auto& a, auto& b) {
                                    return *a.completed < *b.completed;
                                  })->completed));
      // Each thread projection event the page got, to the first frame that
      // carried at least its text.
      std::map<std::string, const StreamedChat*> by_thread;
      // Joins the two views of a run: the thread id from the stream's "thread_info" frame is also
      // the end of the projection event's name.
      for (const auto& chat : chats) by_thread[chat.thread_id] = &chat;
      const std::string prefix = "runtime-thread-projection:";
      for (const auto& e : events) {
        if (!e.event.starts_with(prefix)) continue;
        auto it = by_thread.find(e.event.substr(prefix.size()));
        if (it == by_thread.end()) continue;
        auto length = assistant_text_length(e.payload);
        if (length == 0) continue;
        for (const auto& [so_far, at] : it->second->text_at) {
          // If a projection shows 15 bytes and the frames had brought the text to 10 and then 20,
          // the frame at 20 is the one that counts.
          if (so_far >= length) {
            const double delay = ms_since(e.at, at);
            // A frame that got here before the page's event is counted and enters the delays as 0,
            // so it does not pull the percentiles below zero.
            if (delay < 0) ++frames_first;
            delays.push_back(std::max(0.0, delay));
            break;
          }
        }
      }

      // The same runs started the page's way, each on a followed thread.
      enqueue_answers(bench.model());
      std::map<std::string, Clock::time_point> sent;  // run id -> start
      std::map<long, Clock::time_point> asked;
      std::map<std::string, Clock::time_point> done;
      const Json seed = ApiBench::runtime_seed();
      auto page_started = Clock::now();
      ++round_number;
      for (int i = 0; i < CHATS; ++i) {
        // The round number keeps thread ids from repeating, since the same process serves both
        // rounds.
        const std::string thread = fmt::format("bench-{}-{}", round_number, i);
        // The projection stream is requested before the run is started, so that the thread is
        // already followed when its first text comes.
        bench.send_command(next_id++, "runtime_start_thread_projection_stream", {{"threadId", thread}});
        // Must stand before the next command, whose next_id++ uses this same id; its answer is
        // matched to this time.
        asked[next_id] = Clock::now();
        bench.send_command(next_id++, "runtime_start_interaction",
                           {{"input",
                             {{"conversationId", thread},
                              {"threadId", thread},
                              {"target", {{"kind", "assistant"}, {"assistantId", "zarvo"}}},
                              {"userInput", {{"task", "Count to two hundred."}, {"text", "Count to two hundred."}}},
                              {"runtimeSeed", seed}}}});
      }
      auto deadline = Clock::now() + 120s;
      std::map<std::string, Clock::time_point> run_started;
      while (done.size() < CHATS && Clock::now() < deadline) {
        for (auto& e : bench.take_events()) {
          if (e.event.starts_with("answer:")) {
            long id = std::stol(e.event.substr(7));
            // The answers to the projection commands also arrive here; their ids are not in
            // "asked" and are passed over.
            auto ask = asked.find(id);
            if (ask == asked.end()) continue;
            if (!e.payload.contains("ok")) {
              fmt::print(stderr, "runtime_start_interaction: {}\n", e.payload.dump());
              return state.SkipWithError("a run could not be started the page's way");
            }
            const Json& ok = e.payload["ok"];
            // The result is accepted as an object or as a string that holds JSON; a string that
            // does not parse becomes null.
            const Json result = ok.is_string() ? zarvo::json::parse(ok.get<std::string>()).value_or(Json()) : ok;
            run_started[result.value("runId", std::string())] = ask->second;
          } else if (e.event.starts_with("runtime-run-projection:") && e.payload.contains("projection") &&
                     e.payload["projection"].value("status", "") == "completed") {
            // The 23 is the length of "runtime-run-projection:". emplace keeps the first
            // completion time if a run reports "completed" more than once.
            done.emplace(e.event.substr(23), e.at);
          }
        }
        std::this_thread::sleep_for(5ms);
      }
      if (done.size() < CHATS) return state.SkipWithError("runs started the page's way did not all complete");
      std::vector<double> page_times;
      Clock::time_point last = page_started;
      // Starts and completions are joined only now, by run id, since a run's answer and its
      // completion are gathered separately.
      for (const auto& [run, at] : done) {
        auto from = run_started.find(run);
        if (from == run_started.end()) continue;
        page_times.push_back(ms_since(from->second, at));
        last = std::max(last, at);
      }
      // The maximum with 1 avoids dividing by zero when no completion could be matched to a start.
      page_mean.push_back(std::accumulate(page_times.begin(), page_times.end(), 0.0) /
                          static_cast<double>(std::max<std::size_t>(1, page_times.size())));
      page_last.push_back(ms_since(page_started, last));
    }
    state.SetIterationTime(1);
  }
  // The delays of all events from both rounds are pooled before the percentiles are taken.
  state.counters["frame_delay_p50_ms"] = percentile(delays, 0.5);
  state.counters["frame_delay_p99_ms"] = percentile(delays, 0.99);
  state.counters["frame_delays"] = static_cast<double>(delays.size());
  state.counters["frames_before_page"] = static_cast<double>(frames_first);
  state.counters["api_complete_mean_ms"] = median(api_mean);
  state.counters["page_complete_mean_ms"] = median(page_mean);
  // Above 1 means that the API's runs took longer on average than the same runs started the page's
  // way.
  state.counters["complete_mean_ratio"] = median(api_mean) / median(page_mean);
  state.counters["api_all_done_ms"] = median(api_last);
  state.counters["page_all_done_ms"] = median(page_last);
  state.counters["all_done_ratio"] = median(api_last) / median(page_last);
}
BENCHMARK(BM_FiftyStreamedChats)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Last: the held chats' runs stay busy on their stalled answers.
void BM_StatusWhileFiftyChatsAreHeld(benchmark::State& state) {
  auto& bench = ApiBench::get();
  if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
  if (auto missing = bench.reference_error(); !missing.empty()) return state.SkipWithError(missing.c_str());
  for (int i = 0; i < CHATS; ++i) bench.model().enqueue(zt::FAKE_MODEL_PATH, zt::stalled_answer("Thinking"));
  std::vector<std::unique_ptr<zt::RawConnection>> held;
  for (int i = 0; i < CHATS; ++i) {
    // The connections are opened and never read; keeping the objects in "held" keeps them open for
    // the whole measurement.
    held.push_back(std::make_unique<zt::RawConnection>(bench.port(),
                                                       chat_request(R"({"message":"Hold on","stream":false})")));
  }
  auto deadline = Clock::now() + 30s;
  while (bench.active_threads() != CHATS && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Asked once more after the wait, so that a timeout is told apart from success and no load is
  // measured with fewer chats held.
  if (bench.active_threads() != CHATS) return state.SkipWithError("the chats were not all held");
  std::vector<double> ours_p99, ours_rps, nginx_p99;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      // Eight connections, as in the smaller case of BM_StatusBesideNginx, so the two can be
      // compared.
      auto n = wrk(bench.nginx().port(), 8, 3);
      auto o = wrk(bench.port(), 8, 3);
      if (!n.ok || !o.ok) return state.SkipWithError("wrk failed");
      nginx_p99.push_back(n.p99_ms);
      ours_p99.push_back(o.p99_ms);
      ours_rps.push_back(o.requests_per_second);
    }
    state.SetIterationTime(1);
  }
  // Read after the load, this shows whether all 50 chats were still active while the figures were
  // taken.
  state.counters["held_chats"] = static_cast<double>(bench.active_threads());
  state.counters["ours_p99_ms"] = median(ours_p99);
  state.counters["ours_rps"] = median(ours_rps);
  state.counters["nginx_p99_ms"] = median(nginx_p99);
  // Destroying the objects drops the clients' side. The count then has five seconds to fall to 0,
  // and what remains is reported, not treated as an error.
  held.clear();
  deadline = Clock::now() + 5s;
  while (bench.active_threads() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  state.counters["active_after_leaving"] = static_cast<double>(bench.active_threads());
}
// Benchmarks run in the order of registration, so this one has to stay below the others.
BENCHMARK(BM_StatusWhileFiftyChatsAreHeld)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
