// The desktop utilities through a real `zarvo --headless`, recording from a
// private sound server whose default source is the monitor of a null sink
// that the test plays speech into.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "support/bridge_commands_test.h"
#include "support/fake_http_server.h"
#include "util/child_process.h"

extern char** environ;

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// A sound server of the test's own, on a private socket, stopped with the test.
class PrivateSoundServer {
 public:
  // A server that cannot be spawned, or does not answer within ten seconds, leaves ready_ false;
  // SetUp turns that into a test failure.
  PrivateSoundServer() {
    fs::create_directories(dir_.path() / "run");
    {
      // The inner block closes the stream, so the whole script is on disk before the server is
      // started on it.
      std::ofstream script(dir_.path() / "test.pa");
      // Anonymous access lets clients connect without a shared cookie. Making the sink and its
      // monitor the defaults joins them into a loop: what paplay sends without naming a device is
      // what a recorder of the default source hears.
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket().string() << "\n"
             << "load-module module-null-sink sink_name=zarvo_test rate=48000 channels=2\n"
             << "set-default-sink zarvo_test\n"
             << "set-default-source zarvo_test.monitor\n";
    }
    // -n keeps the system's startup script out, so only test.pa decides which modules load.
    // Without daemonizing, the server stays a direct child and pid_ is the process to signal and
    // reap; the idle time of -1 keeps it up while no client is connected.
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", (dir_.path() / "test.pa").string(),
                                     "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--disable-shm=yes", "--log-target=stderr", "--log-level=error"};
    std::vector<std::string> env = {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + dir_.path().string(),
                                    "PULSE_RUNTIME_PATH=" + (dir_.path() / "run").string(),
                                    "XDG_CONFIG_HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin"};
    // These arrays only point into the strings of args and env, so neither vector may change
    // before the spawn, and each array must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On failure the pid that posix_spawnp leaves behind is unspecified, so it is set back to -1
    // for the destructor's check.
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The socket file can exist before the server answers on it, so a real round trip through
      // pactl has to succeed as well.
      if (fs::exists(socket()) && pactl({"info"})) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~PrivateSoundServer() {
    // The check matters because kill with -1 would signal every process the user may signal.
    // Waiting for the exit also means dir_, destroyed after this body, is removed only when the
    // server no longer uses it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  fs::path socket() const { return dir_.path() / "native"; }
  std::string server() const { return "unix:" + socket().string(); }

  // The server address goes in front of the caller's words, so {"info"} runs as pactl
  // --server=unix:... info.
  bool pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + server()});
    auto run = util::run_child({args});
    return run && run->success();
  }
  // Plays a WAV file into the null sink and waits until it has played.
  bool play(const fs::path& wav) const {
    auto run = util::run_child({{"paplay", "--server=" + server(), wav.string()}, std::nullopt, 20s});
    return run && run->success();
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class DesktopUtilsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.ready()) << "the private pulseaudio did not start (scripts/install-deps.sh installs it)";
    // The transcript is canned: the tests check that audio reaches the endpoint and its answer
    // comes back, not what was recognised.
    fake_.on("/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hi"})"));
  }

  // A failed call is recorded as a test failure but does not stop the test, since a helper that
  // returns a value cannot use ASSERT. The caller then gets null, which the type assertions after
  // it catch.
  Json call_ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = zarvo_.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  Json start_args(std::uint32_t seconds) {
    return Json{{"sttKey", "sk-e2e"}, {"filePath", "take-1.webm"}, {"durationSecs", seconds}, {"mode", "openai"}};
  }

  PrivateSoundServer sound_;
  FakeHttpServer fake_;
  TempDir home_;
  // The process is declared last because its environment takes the addresses of the members above,
  // and so that it is destroyed before the servers it talks to. It starts even if the sound server
  // did not, as SetUp runs after the members are built.
  BridgeProcess zarvo_{home_.path(), {},
                       {{"PULSE_SERVER", sound_.server()},
                        {"ZARVO_OPENAI_BASE_URL", fake_.base_url()},
                        {"XDG_DOWNLOAD_DIR", (home_.path() / "Downloads").string()}}};
};

TEST_F(DesktopUtilsEndToEnd, SpeechFromTheDefaultSourceIsTranscribed) {
  auto speech = home_.path() / "speech.wav";
  auto spoken = util::run_child({{"espeak-ng", "-w", speech.string(), "hello there, this is a recording test"}});
  ASSERT_TRUE(spoken && spoken->success()) << (spoken ? spoken->err : spoken.error());

  auto sources = call_ok("list_audio_input_sources");
  ASSERT_TRUE(sources.is_array());
  EXPECT_FALSE(sources.empty());

  auto path = call_ok("start_recording", start_args(4));
  ASSERT_TRUE(path.is_string());
  // The page asked for take-1.webm, but the recording is written as WAV, so the extension is
  // replaced and the rest of the name kept.
  EXPECT_TRUE(path.get<std::string>().ends_with("/zarvo/temp_audio/take-1.wav")) << path;
  std::this_thread::sleep_for(1300ms);  // past the calibration on silence
  ASSERT_TRUE(sound_.play(speech));
  auto result = zarvo_.wait_event("transcription_result", 15s);
  ASSERT_TRUE(result);
  const Json& payload = (*result)["payload"];
  EXPECT_EQ(payload["text"], "hi");
  EXPECT_EQ(payload["audioSize"], payload["audioData"].size());
  // A recording that was transcribed is deleted; the silence test below expects its file to stay.
  EXPECT_FALSE(fs::exists(path.get<std::string>()));
  EXPECT_TRUE(zarvo_.wait_event("audio_volume", 1s));
  EXPECT_EQ(fake_.last_request().header("authorization"), "Bearer sk-e2e");
}

TEST_F(DesktopUtilsEndToEnd, SilenceIsDetectedAndGivesNotEnoughAudio) {
  auto path = call_ok("start_recording", start_args(30));
  auto silence = zarvo_.wait_event("silence_detected", 10s);
  ASSERT_TRUE(silence);
  // The recording may last 30 seconds and the event must come within 10, so only the silence
  // detection can have ended it, not the time limit.
  EXPECT_EQ((*silence)["payload"], (Json{{"message", "Recording stopped due to silence"}, {"duration", 3}}));
  auto result = zarvo_.wait_event("transcription_result", 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["payload"], (Json{{"error", "Not enough audio detected"}, {"text", ""}}));
  EXPECT_TRUE(fs::exists(path.get<std::string>()));
  // Too little audio is decided locally, and nothing is uploaded.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(DesktopUtilsEndToEnd, CompanionCommandsAnswerNullAndTheExportLandsInDownloads) {
  // The message may be an object or a plain string, and a size of zero is accepted; a width that
  // is not a number is an error.
  EXPECT_EQ(call_ok("send_to_companion", Json{{"message", Json{{"payload", 1}}}}), Json());
  EXPECT_EQ(call_ok("send_to_companion", Json{{"message", "text"}}), Json());
  EXPECT_EQ(call_ok("hide_companion_window"), Json());
  EXPECT_EQ(call_ok("resize_companion_window", Json{{"width", 0}, {"height", 0}}), Json());
  auto bad = zarvo_.call("resize_companion_window", Json{{"width", "wide"}, {"height", 1}});
  EXPECT_TRUE(bad.contains("error")) << bad;

  auto archive = call_ok("export_user_settings");
  ASSERT_TRUE(archive.is_string());
  fs::path file = archive.get<std::string>();
  // The folder is the one given to the process as XDG_DOWNLOAD_DIR, which keeps the export out of
  // the user's own downloads.
  EXPECT_EQ(file.parent_path(), home_.path() / "Downloads");
  EXPECT_TRUE(file.filename().string().starts_with("zarvo-settings-"));
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace zarvo::testing
