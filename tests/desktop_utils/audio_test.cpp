#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/audio/audio_commands.h"
#include "commands/audio/recorder.h"
#include "commands/audio/transcription.h"
#include "commands/audio/wav_writer.h"
#include "framework/application.h"
#include "framework/cancellation.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::commands::audio {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::BodyPiece;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::TempDir;
using namespace std::chrono_literals;

// Events sent to the page, waited for by name.
class EventLog {
 public:
  AudioEventSink sink() {
    return [this](std::string_view event, std::string_view payload) {
      auto parsed = json::parse(payload);
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), parsed ? *parsed : Json(std::string(payload))});
      changed_.notify_all();
    };
  }
  std::optional<Json> wait(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& [event, payload] : events_) {
        if (event == name) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // True once `n` events named `name` have come, waiting at most `timeout`.
  bool wait_count(const std::string& name, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                    [&](const auto& e) { return e.first == name; })) >= n;
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; });
  }
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A mono 16-bit 48 kHz WAV: `silence_s` seconds of silence, then `tone_s`
// seconds of a 440 Hz tone.
fs::path write_wav(const fs::path& path, double silence_s, double tone_s) {
  const std::uint32_t rate = 48000;
  std::string samples;
  auto put = [&](float v) {
    auto s = static_cast<std::uint16_t>(pcm16_from_float(v));
    samples.push_back(static_cast<char>(s & 0xff));
    samples.push_back(static_cast<char>(s >> 8));
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(silence_s * rate); ++i) put(0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(tone_s * rate); ++i) put(0.3f * std::sin(i * 2 * M_PI * 440 / rate));
  std::ofstream(path, std::ios::binary) << wav_header(rate, static_cast<std::uint32_t>(samples.size())) << samples;
  return path;
}

// Files of this process cannot grow past `bytes` while it lives, as on a full
// disk: a write past it fails with EFBIG (the signal it would raise is
// ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

const std::string kFileTooLarge = std::strerror(EFBIG);

TEST(WavWriter, SamplesThatCouldNotBeWrittenFailTheFile) {
  // The buffer goes out in 64 KiB pieces: one that fails on the way, and one
  // that fails only when the file is completed.
  struct Case {
    std::size_t samples;
    rlim_t limit;
  };
  const Case cases[] = {{3 * 32768, 44 + 65536 + 100}, {100, 44 + 10}};
  for (const auto& c : cases) {
    TempDir dir;
    auto writer = WavWriter::create(dir.path() / "w.wav", 16000);
    ASSERT_TRUE(writer) << writer.error();
    std::expected<void, std::string> done;
    {
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      for (std::size_t i = 0; i < c.samples; ++i) writer->write_sample(static_cast<std::int16_t>(i));
      done = writer->finalize();
    }
    EXPECT_FALSE(done) << c.samples;
    if (!done) {
      EXPECT_EQ(done.error(), kFileTooLarge) << c.samples;
    }
  }
}

TEST(WavWriter, SamplesAreClampedScaledAndTruncated) {
  const std::pair<float, std::int16_t> cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {1.5f, 32767},
                                                  {-7.0f, -32767}, {0.3f, 9830}, {-0.3f, -9830}, {NAN, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(pcm16_from_float(in), out) << in;

  TempDir dir;
  auto writer = WavWriter::create(dir.path() / "a.wav", 16000);
  ASSERT_TRUE(writer) << writer.error();
  writer->write_sample(1);
  writer->write_sample(-2);
  ASSERT_TRUE(writer->finalize());
  std::string bytes = testing::read_file(dir.path() / "a.wav");
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes.substr(0, 44), wav_header(16000, 4));
  EXPECT_EQ(bytes.substr(44), std::string("\x01\x00\xfe\xff", 4));
  // RIFF size, byte rate, data size.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x28\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(28, 4), std::string("\x00\x7d\x00\x00", 4));
}

TEST(Recorder, AStereoBufferAfterCalibrationIsDownmixedRecordedAndReported) {
  TempDir dir;
  auto writer = WavWriter::create(dir.path() / "s.wav", 48000);
  ASSERT_TRUE(writer);
  CaptureState state(std::move(*writer), 2, 48000);
  EventLog log;
  // A second of quiet stereo in 20 ms buffers.
  const std::vector<float> quiet(2 * 960, 0.001f);
  for (int i = 0; i < 50; ++i) handle_input_buffer(state, quiet, log.sink());
  EXPECT_EQ(log.count("audio_volume"), 0u);  // calibration buffers are not reported
  EXPECT_EQ(state.detector.state, DetectorState::Listening);
  EXPECT_NEAR(state.detector.noise_floor, 0.001f, 1e-7);

  const float buffer[] = {0.2f, 0.4f, -0.6f, 0.0f, 0.1f};  // the trailing half frame is dropped
  handle_input_buffer(state, buffer, log.sink());
  EXPECT_EQ(state.valid_samples.load(), 2u);
  EXPECT_FLOAT_EQ(state.peak.load(), 0.3f);
  EXPECT_EQ(state.frame_total.load(), 50u * 960 + 2);
  EXPECT_EQ(log.wait("audio_volume")->at("value"), 1.0);
  ASSERT_TRUE(state.wav.finalize());
  std::string bytes = testing::read_file(dir.path() / "s.wav");
  ASSERT_EQ(bytes.size(), 48u);  // only the buffer after calibration is in the file
  EXPECT_EQ(bytes.substr(44), std::string("\x66\x26\x9a\xd9", 4));  // 9830, -9830
}

// A sound server may hand buffers far larger than the 20 ms asked for:
// calibration lasts a second of audio whatever their size, so that the user
// is heard (and the level reported) from the second second on.
TEST(Recorder, CalibrationTakesAboutASecondWhateverTheBufferSize) {
  struct Case {
    std::size_t frames;
    std::size_t calibrating;  // buffers taken before the first one reported
  };
  const Case cases[] = {{160, 100}, {320, 50}, {1600, 10}, {4096, 4}, {16000, 1}, {40000, 1}};
  for (const auto& c : cases) {
    TempDir dir;
    auto writer = WavWriter::create(dir.path() / "c.wav", 16000);
    ASSERT_TRUE(writer);
    CaptureState state(std::move(*writer), 1, 16000);
    EventLog log;
    // The first half of the quiet is quieter: the floor is the mean over all of it.
    std::size_t fed = 0;
    while (log.count("audio_volume") == 0 && fed < 1000) {
      const float value = fed * c.frames < 8000 ? 0.001f : 0.003f;
      handle_input_buffer(state, std::vector<float>(c.frames, value), log.sink());
      ++fed;
    }
    EXPECT_EQ(fed, c.calibrating + 1) << c.frames;
    if (c.frames <= 8000) {
      EXPECT_NEAR(state.detector.noise_floor, 0.002f, 1e-5) << c.frames;
    }
  }
}

// Silence is judged on the audio's own time, whenever and in whatever blocks
// it arrives (here all at once): three seconds of quiet audio from the set-up,
// calibration included, and speech inside a large block is sound from where
// it begins, not silence by the block's average.
TEST(Recorder, SilenceIsJudgedOnTheAudiosOwnTime) {
  TempDir dir;
  auto feed = [](CaptureState& state, EventLog& log, std::vector<float> audio) { handle_input_buffer(state, audio, log.sink()); };
  auto quiet = [](std::size_t frames) { return std::vector<float>(frames, 0.001f); };
  {
    auto writer = WavWriter::create(dir.path() / "late.wav", 16000);
    ASSERT_TRUE(writer);
    CaptureState state(std::move(*writer), 1, 16000);
    EventLog log;
    feed(state, log, quiet(16000));  // the calibration's second
    ASSERT_EQ(state.detector.state, DetectorState::Listening);
    // One late block: 1.2 s of quiet, then soft speech from 2.2 s on.
    auto block = quiet(24000);
    std::fill(block.begin() + 19200, block.end(), 0.02f);
    feed(state, log, block);
    feed(state, log, quiet(9600));
    EXPECT_EQ(state.detector.state, DetectorState::Listening) << "cut 0.6 s after the user spoke";
    feed(state, log, quiet(40000));  // 3.1 s of quiet since the speech
    EXPECT_EQ(state.detector.state, DetectorState::Silent);
    feed(state, log, std::vector<float>(320, 0.2f));
    EXPECT_EQ(state.detector.state, DetectorState::Listening);
  }
  // A user who never speaks: three seconds of audio from the set-up.
  auto writer = WavWriter::create(dir.path() / "mute.wav", 16000);
  ASSERT_TRUE(writer);
  CaptureState state(std::move(*writer), 1, 16000);
  EventLog log;
  feed(state, log, quiet(16000));
  feed(state, log, quiet(30000));
  EXPECT_EQ(state.detector.state, DetectorState::Listening);
  feed(state, log, quiet(3000));
  EXPECT_EQ(state.detector.state, DetectorState::Silent);
}

// Every recording test runs with its own runtime folder and a fake
// transcription service.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : runtime_env_("XDG_RUNTIME_DIR", runtime_.path().string()),
                   openai_env_("ZARVO_OPENAI_BASE_URL", server_.base_url()) {}

  fs::path folder() const { return runtime_.path() / "zarvo" / "temp_audio"; }

  RecorderServices services(const fs::path& wav) {
    RecorderServices s;
    s.input = std::shared_ptr<AudioInput>(new_wav_file_audio_input(wav));
    s.emit = log_.sink();
    s.start_transcription = [emit = log_.sink()](TranscriptionRequest request) { transcribe_audio(request, emit); };
    s.spawn = [this](std::move_only_function<void()> work) { return work_.spawn_outsider(std::move(work)); };
    return s;
  }
  RecordingRequest request(std::uint32_t seconds, std::string name = "recording-17.webm") {
    RecordingRequest r;
    r.transcription.api_key = "sk-test";
    r.transcription.mode = "openai";
    r.file_path = std::move(name);
    r.duration_secs = seconds;
    return r;
  }

  TempDir runtime_, media_;
  testing::ScopedEnv runtime_env_;
  FakeHttpServer server_;
  testing::ScopedEnv openai_env_;
  EventLog log_;
  // Where the recordings run; it goes first, once they have ended.
  framework::AsyncRuntime work_{1, 1};
};

TEST_F(RecorderTest, SpeechIsRecordedTranscribedAndTheFileDeleted) {
  server_.on("/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hi"})"));
  auto wav = write_wav(media_.path() / "speech.wav", 1.2, 1.5);
  auto path = Recorder::global().start(services(wav), request(3));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder() / "recording-17.wav").string());
  auto result = log_.wait("transcription_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["text"], "hi");
  EXPECT_EQ((*result)["mimeType"], "audio/wav");
  EXPECT_EQ((*result)["audioSize"], (*result)["audioData"].size());
  EXPECT_GT((*result)["audioSize"].get<std::size_t>(), 44u + 2 * 48000);  // the tone is in the file
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_GT(log_.count("audio_volume"), 0u);
  auto sent = server_.last_request();
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
  EXPECT_NE(sent.body.find("[part model filename= type=]gpt-4o-mini-transcribe"), std::string::npos);
  EXPECT_NE(sent.body.find("[part file filename=audio.wav type=audio/wav]RIFF"), std::string::npos);
  EXPECT_EQ(sent.body.find("[part prompt"), std::string::npos);
  // The slot was left by a recording that ended by itself: stop says so.
  std::this_thread::sleep_for(300ms);  // the thread ends right after handing over
  auto stopped = Recorder::global().stop(log_.sink());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Failed to stop recording: sending on a closed channel");
}

TEST_F(RecorderTest, SilenceEndsTheRecordingWithNotEnoughAudio) {
  auto wav = write_wav(media_.path() / "silence.wav", 0.1, 0);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Recorder::global().start(services(wav), request(60)));
  auto silence = log_.wait("silence_detected", 8s);
  ASSERT_TRUE(silence);
  EXPECT_EQ(*silence, (Json{{"message", "Recording stopped due to silence"}, {"duration", 3}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  auto result = log_.wait("transcription_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Json{{"error", "Not enough audio detected"}, {"text", ""}}));
  EXPECT_TRUE(fs::exists(folder() / "recording-17.wav"));  // kept
  EXPECT_EQ(server_.request_count(), 0u);
  // The page stops on "silence_detected"; the thread may already be gone.
  (void)Recorder::global().stop(log_.sink());
}

TEST_F(RecorderTest, ARecordingThatEndedByItselfDoesNotHoldTheRecorder) {
  // The second recording is stopped at once; on a loaded machine it may
  // have taken in a buffer of tone by then and be transcribed rather than
  // found too short. Either way it ends with a result.
  server_.on("/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hi"})"));
  auto wav = write_wav(media_.path() / "tone.wav", 0, 0.5);
  ASSERT_TRUE(Recorder::global().start(services(wav), request(0)));
  ASSERT_TRUE(log_.wait("transcription_result"));  // ended at once by its time limit
  // Before the mend this failed with "Recording already in progress".
  auto again = Recorder::global().start(services(wav), request(30, "second.wav"));
  ASSERT_TRUE(again) << again.error();
  auto busy = Recorder::global().start(services(wav), request(30, "third.wav"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Recording already in progress");
  auto stopped = Recorder::global().stop(log_.sink());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "Recording stopped successfully");
  EXPECT_EQ(*log_.wait("recording_stopped"), (Json{{"message", "Recording stopped by user"}}));
  auto empty = Recorder::global().stop(log_.sink());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No active recording to stop");
  // The stopped recording still ends through the audio check, and once: a
  // recording started after its result has its own result as the third.
  EXPECT_TRUE(log_.wait_count("transcription_result", 2));
  auto later = services(wav);
  AudioEventSink marked = [sink = log_.sink()](std::string_view event, std::string_view payload) {
    sink(event, payload);
    if (event == "transcription_result") sink("later_result", "{}");
  };
  later.emit = marked;
  later.start_transcription = [marked](TranscriptionRequest request) { transcribe_audio(request, marked); };
  ASSERT_TRUE(Recorder::global().start(std::move(later), request(0, "fourth.wav")));
  ASSERT_TRUE(log_.wait("later_result"));
  EXPECT_EQ(log_.count("transcription_result"), 3u);
}

// The page stops reading while told of a stop: the next recording starts
// meanwhile, rather than waiting on the page with the recorder held.
TEST_F(RecorderTest, AStopThatThePageHasNotReadHoldsUpNoNewRecording) {
  // However much each recording took in before its stop, it ends with a result.
  server_.on("/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hi"})"));
  auto wav = write_wav(media_.path() / "tone.wav", 0, 0.5);
  ASSERT_TRUE(Recorder::global().start(services(wav), request(30)));
  std::promise<void> told, let_go;
  auto released = let_go.get_future().share();
  AudioEventSink unread = [&told, released](std::string_view event, std::string_view) {
    if (event != "recording_stopped") return;
    told.set_value();
    released.wait();
  };
  auto stopping = std::async(std::launch::async, [&] { return Recorder::global().stop(unread); });
  ASSERT_EQ(told.get_future().wait_for(10s), std::future_status::ready);
  auto next = std::async(std::launch::async, [&] { return Recorder::global().start(services(wav), request(30, "next.wav")); });
  const bool started_in_time = next.wait_for(5s) == std::future_status::ready;
  let_go.set_value();
  ASSERT_TRUE(stopping.get());
  ASSERT_TRUE(started_in_time) << "the start waited on the page";
  auto started = next.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(Recorder::global().stop(log_.sink()));
  // Both recordings end through the audio check before the log goes.
  EXPECT_TRUE(log_.wait_count("transcription_result", 2));
}

// On a full disk the file holds only part of what was said: it is reported
// as a failed recording, not transcribed as if it were all of it.
TEST_F(RecorderTest, ARecordingThatCouldNotBeWrittenWholeIsAnErrorAndNotTranscribed) {
  server_.on("/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hi"})"));
  auto wav = write_wav(media_.path() / "speech.wav", 1.2, 1.5);
  std::optional<Json> error;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(Recorder::global().start(services(wav), request(3)));
    error = log_.wait("recording_error");
  }
  ASSERT_TRUE(error) << "events: " << ::testing::PrintToString(log_.names());
  EXPECT_EQ(*error, (Json{{"error", "Failed to write WAV file: " + kFileTooLarge}}));
  EXPECT_EQ(log_.count("transcription_result"), 0u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_GT(log_.count("audio_volume"), 0u);  // the recording did run
}

TEST_F(RecorderTest, APlantedLinkOrAForeignFolderIsRefused) {
  auto wav = write_wav(media_.path() / "tone.wav", 0, 0.5);
  ASSERT_TRUE(ensure_recordings_folder(folder()));
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto target = media_.path() / "victim.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, folder() / "planted.wav");
  ASSERT_TRUE(Recorder::global().start(services(wav), request(5, "planted.ogg")));
  auto error = log_.wait("recording_error");
  ASSERT_TRUE(error);
  EXPECT_TRUE((*error)["error"].get<std::string>().starts_with("Failed to create WAV file: ")) << *error;
  EXPECT_EQ(testing::read_file(target), "keep me");

  // A "zarvo" folder that is a link somewhere else is not used.
  fs::remove_all(runtime_.path() / "zarvo");
  fs::create_directory_symlink(media_.path(), runtime_.path() / "zarvo");
  auto refused = Recorder::global().start(services(wav), request(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to create temp directory: ")) << refused.error();
}

// The application goes while a recording captures and a transcription waits
// on the service that holds its answer: both use the application as they
// end, so it waits for them, and their last events still reach it.
TEST_F(RecorderTest, TheApplicationOutlivesARecordingAndATranscriptionUnderWay) {
  ScriptedResponse held = ScriptedResponse::json(200, R"({"text":"late"})");
  held.delay_before_headers = 2s;
  server_.on("/v1/audio/transcriptions", held);
  auto quiet = write_wav(media_.path() / "quiet.wav", 0.1, 0);
  auto said = write_wav(media_.path() / "said.wav", 0, 0.01);
  {
    framework::Application app(framework::AppConfig{"test.audio.exit", "T", "0"}, 1, 1);
    app.handle().listen(log_.sink());
    // Silence ends the recording about three seconds in.
    auto started = Recorder::global().start(
        new_recorder_services(&app.handle(), std::shared_ptr<AudioInput>(new_wav_file_audio_input(quiet))),
        request(60));
    ASSERT_TRUE(started) << started.error();
    new_transcription_starter(&app.handle())({"key", said.string(), "openai", std::nullopt, std::nullopt});
    ASSERT_TRUE(server_.wait_for_requests(1, 10s));
    ASSERT_TRUE(log_.wait("audio_volume"));  // past its calibration
  }
  EXPECT_EQ(log_.count("silence_detected"), 1u);
  // The recording's audio check and the transcription's answer, in either order.
  std::multiset<std::string> outcomes;
  for (const Json& result : log_.payloads("transcription_result")) {
    outcomes.insert(result.value("error", result.value("text", std::string())));
  }
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"Not enough audio detected", "late"}))
      << ::testing::PrintToString(log_.names());
}

// The exit as the program runs it: every token cancelled, then a grace for
// the runtime. A recording that was to last a minute ends as on a stop, its
// file complete and not transcribed, and a transfer that the service holds
// for two minutes ends at once: the runtime has nothing left within the grace.
// The exit's cancel is for good, so this runs in a process of its own.
TEST_F(RecorderTest, TheExitEndsARecordingAndATranscriptionAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto quit_while_under_way = [this] {
    ScriptedResponse held = ScriptedResponse::json(200, R"({"text":"late"})");
    held.delay_before_headers = 120s;
    server_.on("/v1/audio/transcriptions", held);
    // Calibrated on silence, the tone is sound to the end: nothing but the exit ends the recording.
    auto tone = write_wav(media_.path() / "tone.wav", 1.2, 60);
    auto said = write_wav(media_.path() / "said.wav", 0, 0.01);
    // Never destroyed: the process ends as the program's does, at once.
    auto* app = new framework::Application(framework::AppConfig{"test.audio.quit", "T", "0"}, 1, 1);
    app->handle().listen(log_.sink());
    auto path = Recorder::global().start(
        new_recorder_services(&app->handle(), std::shared_ptr<AudioInput>(new_wav_file_audio_input(tone))),
        request(60));
    std::vector<std::string> faults;
    if (!path) faults.push_back("start: " + path.error());
    new_transcription_starter(&app->handle())({"key", said.string(), "openai", std::nullopt, std::nullopt});
    // Calibration takes 50 buffers of 20 ms and the silence 10 more: then the
    // tone has been heard, enough to be transcribed.
    if (!log_.wait_count("audio_volume", 15)) faults.push_back("the recording never heard the tone");
    if (!server_.wait_for_requests(1, 10s)) faults.push_back("the transcription never reached the service");

    framework::CancellationToken::cancel_all_for_exit();
    if (!app->runtime().shutdown_within(20s)) faults.push_back("work still ran after the grace");
    const auto errors = log_.payloads("transcription_error");
    if (errors.size() != 1 ||
        !errors[0]["error"].get<std::string>().starts_with("Failed to send transcription request: ")) {
      faults.push_back("transcription errors: " + ::testing::PrintToString(errors));
    }
    if (log_.count("transcription_result") != 0 || server_.request_count() != 1) {
      faults.push_back("the stopped recording was handed over");
    }
    if (path) {
      // The header gives the data's size once the file is complete.
      const std::string bytes = testing::read_file(*path);
      if (bytes.size() <= 44 ||
          bytes.substr(0, 44) != wav_header(48000, static_cast<std::uint32_t>(bytes.size() - 44))) {
        faults.push_back(fmt::format("the recording's file is not complete ({} bytes)", bytes.size()));
      }
    }
    for (const auto& fault : faults) std::fprintf(stderr, "%s\n", fault.c_str());
    std::fflush(stderr);
    std::_Exit(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(quit_while_under_way(), ::testing::ExitedWithCode(0), "");
}

// With no thread to run it on, a recording is refused and holds no slot.
TEST_F(RecorderTest, ARecordingRefusedItsThreadLeavesTheRecorderFree) {
  auto wav = write_wav(media_.path() / "tone.wav", 0, 0.5);
  framework::AsyncRuntime stopped(1, 1);
  stopped.shutdown();
  auto refused_services = services(wav);
  refused_services.spawn = [&stopped](std::move_only_function<void()> work) {
    return stopped.spawn_outsider(std::move(work));
  };
  auto refused = Recorder::global().start(std::move(refused_services), request(30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command start_recording refused: too many calls are already waiting on outside services");
  auto next = Recorder::global().start(services(wav), request(0));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(log_.wait("transcription_result"));
}

TEST(RecorderNames, TheFileStemNamesTheRecording) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"recording-17.wav", "recording-17.wav"}, {"recording-17.webm", "recording-17.wav"},
      {"a/b/notes.tar.gz", "notes.tar.wav"},    {".hidden", ".hidden.wav"},
      {"plain", "plain.wav"},                   {"", std::nullopt},
      {"dir/..", std::nullopt},                 {"/", std::nullopt},
      // A NUL would end the name where the system reads it; no control
      // character names a file the user meant.
      {std::string("a\0b.webm", 8), std::nullopt}, {"a\nb.webm", std::nullopt},
      {"tab\there", std::nullopt},                 {"x\x7f.wav", std::nullopt},
      {"d\x01ir/ok.webm", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(recording_file_name(in), out) << in;
}

TEST(Transcription, AnswersAndFailuresReachThePage) {
  FakeHttpServer server;
  testing::ScopedEnv openai("ZARVO_OPENAI_BASE_URL", server.base_url());
  testing::ScopedEnv groq("ZARVO_GROQ_BASE_URL", server.base_url());
  TempDir dir;
  struct Case {
    std::string mode;
    std::string path;  // where the fake answers
    ScriptedResponse answer;
    std::string event;
    Json payload_part;  // "text" of a result, or the "error"
    bool file_kept;
  };
  const Case cases[] = {
      {"groq", "/openai/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":"hola"})"),
       "transcription_result", "hola", false},
      {"openai", "/v1/audio/transcriptions", ScriptedResponse::json(200, R"({"text":5})"), "transcription_result", "",
       false},
      {"openai", "/v1/audio/transcriptions",
       ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})"), "transcription_error",
       "Transcription failed (401): Incorrect API key provided", true},
      {"openai", "/v1/audio/transcriptions", ScriptedResponse::text(429, "text/plain", "slow down"),
       "transcription_error", "Transcription failed (429): slow down", true},
      {"openai", "/v1/audio/transcriptions", ScriptedResponse::text(200, "text/plain", "not json"),
       "transcription_error", "Failed to parse response JSON: ", true},
      {"openai", "/v1/audio/transcriptions",
       ScriptedResponse::json(200, R"({"text":"hi","words":)" + testing::zeros_array(json::MAX_PEER_JSON_VALUES) + "}"),
       "transcription_error", "Failed to parse response JSON: the text holds more than 2000000 JSON values", true},
      {"OpenAI", "/v1/audio/transcriptions", ScriptedResponse::json(200, "{}"), "transcription_error",
       "Invalid transcription mode", true},
  };
  for (const auto& c : cases) {
    server.enqueue(c.path, c.answer);
    auto wav = write_wav(dir.path() / "r.wav", 0, 0.01);
    std::string audio = testing::read_file(wav);
    EventLog log;
    std::size_t before = server.request_count();
    transcribe_audio({"key", wav.string(), c.mode, "Zarvo", std::nullopt}, log.sink());
    auto payload = log.wait(c.event, 1s);
    ASSERT_TRUE(payload) << c.mode << " " << c.answer.body.substr(0, 100);
    if (c.event == "transcription_result") {
      EXPECT_EQ((*payload)["text"], c.payload_part);
      EXPECT_EQ((*payload)["audioData"].size(), audio.size());
      EXPECT_EQ((*payload)["audioData"][0], static_cast<unsigned char>(audio[0]));
    } else {
      EXPECT_TRUE((*payload)["error"].get<std::string>().starts_with(c.payload_part.get<std::string>())) << *payload;
    }
    EXPECT_EQ(fs::exists(wav), c.file_kept) << c.answer.body.substr(0, 100);
    if (c.mode == "OpenAI") {
      EXPECT_EQ(server.request_count(), before);  // nothing sent
    } else {
      auto sent = server.last_request();
      EXPECT_NE(sent.body.find(c.mode == "groq" ? "]whisper-large-v3" : "]gpt-4o-mini-transcribe"), std::string::npos);
      EXPECT_NE(sent.body.find("[part prompt filename= type=]Zarvo"), std::string::npos);
      EXPECT_EQ(sent.body.find("[part language"), std::string::npos);
    }
  }
  EventLog log;
  transcribe_audio({"key", (dir.path() / "gone.wav").string(), "openai", std::nullopt, std::nullopt}, log.sink());
  auto missing = log.wait("transcription_error", 1s);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)["error"].get<std::string>().starts_with("Failed to open audio file: ")) << *missing;
}

// A transcription waits up to 300 s on the service: it waits off the shared
// workers, so a slow service holds up no other command.
TEST(Transcription, ASlowServiceLeavesTheSharedWorkersFree) {
  FakeHttpServer server;
  ScriptedResponse slow = ScriptedResponse::json(200, R"({"text":"late"})");
  // Longer than any wait below: a transcription that held the worker would
  // keep the second request and the other work behind it past them.
  slow.delay_before_headers = 6s;
  server.on("/v1/audio/transcriptions", slow);
  testing::ScopedEnv openai("ZARVO_OPENAI_BASE_URL", server.base_url());
  TempDir dir;
  framework::Application app(framework::AppConfig{"test.audio", "T", "0"}, 1, 1);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t results = 0;
  app.handle().listen([&](std::string_view event, std::string_view) {
    std::lock_guard lock(mutex);
    if (event == "transcription_result") ++results;
    changed.notify_all();
  });
  auto start = new_transcription_starter(&app.handle());
  for (int i = 0; i < 2; ++i) {
    auto wav = write_wav(dir.path() / fmt::format("r{}.wav", i), 0, 0.01);
    start({"key", wav.string(), "openai", std::nullopt, std::nullopt});
  }
  // The application has one worker: both wait at the service at once, and
  // the worker is free for other work.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  std::promise<void> ran;
  app.runtime().spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return results == 2; }));
}

// Twenty transcriptions at once at most: one more is refused at once, and
// each one that ends makes room again.
TEST(Transcription, PastTwentyUnderWayOneIsRefusedUntilOneEnds) {
  FakeHttpServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedResponse held = ScriptedResponse::json(200, "");
  held.pieces = std::vector<BodyPiece>{{0ms, R"({"text":"held"})"}};
  held.before_piece = [released](std::size_t) { (void)released.wait_for(30s); };
  server.on("/v1/audio/transcriptions", held);
  testing::ScopedEnv openai("ZARVO_OPENAI_BASE_URL", server.base_url());
  TempDir dir;
  EventLog log;
  framework::Application app(framework::AppConfig{"test.audio.bound", "T", "0"}, 1, 1);
  app.handle().listen(log.sink());
  auto start = new_transcription_starter(&app.handle());
  auto start_one = [&](int i) {
    start({"key", write_wav(dir.path() / fmt::format("r{}.wav", i), 0, 0.01).string(), "openai", std::nullopt,
           std::nullopt});
  };
  for (int i = 0; i < 21; ++i) start_one(i);
  auto refused = log.wait("transcription_error");
  release.set_value();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Failed to send transcription request: more than 20 transcriptions are waiting");
  ASSERT_TRUE(log.wait_count("transcription_result", 20, 30s));
  start_one(21);
  EXPECT_TRUE(log.wait_count("transcription_result", 21, 30s));
  EXPECT_EQ(log.count("transcription_error"), 1u);
}

TEST(AudioSources, DevicesWithoutANameOrConfigurationAreSkipped) {
  class FakeInput final : public AudioInput {
   public:
    std::vector<AudioDevice> devices;
    std::expected<std::vector<AudioDevice>, std::string> input_devices() override { return devices; }
    std::optional<AudioDevice> default_input_device() override { return std::nullopt; }
    std::expected<std::unique_ptr<AudioInputStream>, std::string> open_stream(const AudioDevice&,
                                                                             const AudioStreamConfig&,
                                                                             AudioDataCallback,
                                                                             AudioErrorCallback) override {
      return std::unexpected("no");
    }
  } input;
  input.devices.push_back({"a", std::unexpected("no name"), AudioStreamConfig{}, true});
  input.devices.push_back({"b", "Mic B", std::unexpected("no config"), true});
  input.devices.push_back({"c", "Mic C", AudioStreamConfig{}, false});
  auto none = list_audio_input_sources(input);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No audio input devices found");
  input.devices.push_back({"d", "Mic D", AudioStreamConfig{}, true});
  EXPECT_EQ(list_audio_input_sources(input), (std::vector<std::string>{"Mic D"}));
}

}  // namespace
}  // namespace zarvo::commands::audio
