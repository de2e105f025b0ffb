#include "commands/audio/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "framework/application.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "util/console.h"

namespace zarvo::commands::audio {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::int64_t kSilenceSeconds = 3;
constexpr std::uint64_t kMinValidSamples = 2000;

void console(std::string_view line) { util::print_console_line(line); }

std::int64_t whole_seconds_since(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - then).count();
}

void raise_peak(std::atomic<float>& peak, float value) {
  float seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

std::string event_with_message(std::string_view message) {
  std::string out = R"({"message":)";
  json::append_quoted(out, message);
  return out + "}";
}

// A folder of this user that is no link, left readable by it alone.
std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a folder of this user", dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace

float SilenceDetector::threshold() const { return std::max(3.0f * noise_floor, VALID_SAMPLE_LEVEL); }

void handle_input_buffer(CaptureState& state, std::span<const float> interleaved, const AudioEventSink& emit) {
  const std::size_t channels = std::max<std::size_t>(state.channels, 1);
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  float level = 0;
  float buffer_peak = 0;
  std::uint64_t valid = 0;
  for (float v : mono) {
    float m = std::fabs(v);
    level += m;
    buffer_peak = std::max(buffer_peak, m);
    if (m > VALID_SAMPLE_LEVEL) ++valid;
  }
  if (frames) level /= static_cast<float>(frames);

  std::uint64_t before_frames = state.frame_total.fetch_add(frames);
  std::uint64_t before_valid = state.valid_samples.fetch_add(valid);
  raise_peak(state.peak, buffer_peak);
  if (frames && (before_frames + frames) % 1000 == 0) {
    console(fmt::format("🎧 {} frames captured", before_frames + frames));
  }
  if (valid && (before_valid + valid) % 1000 == 0) console(fmt::format("🎧 {} valid samples", before_valid + valid));

  {
    std::lock_guard lock(state.detector_mutex);
    SilenceDetector& d = state.detector;
    ++d.buffer_count;
    if (d.buffer_count == 1 || d.buffer_count % 100 == 0) {
      console(fmt::format("🎧 Buffer {}: level {:.4f}, peak {:.4f}", d.buffer_count, level, buffer_peak));
    }
    if (d.state == DetectorState::Calibrating) {
      d.frames_since_sound += frames;
      d.calibration_level_sum += static_cast<double>(level) * static_cast<double>(frames);
      d.calibration_frames += frames;
      const std::uint64_t wanted =
          std::max<std::uint64_t>(1, std::uint64_t{state.sample_rate} * CALIBRATION_TIME.count() / 1000);
      if (d.calibration_frames >= wanted) {
        d.noise_floor = static_cast<float>(d.calibration_level_sum / static_cast<double>(d.calibration_frames));
        d.state = DetectorState::Listening;
        console(fmt::format("🎚️ Calibrated noise floor: {:.5f}", d.noise_floor));
      }
      // Calibration buffers are neither recorded nor reported.
      return;
    }
    // In 20 ms slices: a large buffer that ends in speech is sound from
    // where the speech begins, not silence by its average.
    const std::size_t slice = std::max<std::size_t>(1, state.sample_rate / 50);
    for (std::size_t start = 0; start < frames; start += slice) {
      const std::size_t n = std::min(slice, frames - start);
      float sum = 0;
      for (std::size_t f = start; f < start + n; ++f) sum += std::fabs(mono[f]);
      if (sum / static_cast<float>(n) < d.threshold()) d.frames_since_sound += n;
      else d.frames_since_sound = 0;
    }
    const bool silent = d.frames_since_sound >= std::uint64_t{state.sample_rate} * kSilenceSeconds;
    d.state = silent ? DetectorState::Silent : DetectorState::Listening;
  }
  {
    std::lock_guard lock(state.wav_mutex);
    for (float v : mono) state.wav.write_sample(pcm16_from_float(v));
  }
  std::string payload = R"({"value":)";
  payload += json::format_f64(std::min(20.0 * level, 1.0));
  payload += "}";
  emit(AUDIO_VOLUME_EVENT, payload);
}

std::expected<fs::path, std::string> recordings_folder_location() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return fs::path(runtime) / "zarvo" / "temp_audio";
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    return fs::path(cache) / "zarvo" / "temp_audio";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return fs::path(home) / ".cache" / "zarvo" / "temp_audio";
  }
  return std::unexpected(std::string("neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set"));
}

std::expected<void, std::string> ensure_recordings_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path().parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto made = ensure_private_folder(folder.parent_path()); !made) return made;
  return ensure_private_folder(folder);
}

std::optional<std::string> recording_file_name(std::string_view file_path) {
  // A NUL would cut the name where the system reads it.
  for (unsigned char c : file_path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string name = fs::path(std::string(file_path)).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  std::string stem = dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
  return stem + ".wav";
}

std::expected<void, std::string> capture_audio(const RecorderServices& services, StopChannel& stop,
                                               const fs::path& wav_path, const RecordingRequest& request) {
  auto device = services.input->default_input_device();
  if (!device) return std::unexpected(std::string("No input device available"));
  if (!device->default_config) return std::unexpected("Failed to get default input config: " + device->default_config.error());
  const AudioStreamConfig config = *device->default_config;
  console(fmt::format("🎤 Device {}: {} channels, {} Hz, {}, frame size {}", device->name.value_or(device->id),
                      config.channels, config.sample_rate, config.sample_format,
                      static_cast<std::uint32_t>(config.sample_rate * 0.02)));

  auto writer = WavWriter::create(wav_path, config.sample_rate);
  if (!writer) return std::unexpected("Failed to create WAV file: " + writer.error());
  auto state = std::make_shared<CaptureState>(std::move(*writer), config.channels, config.sample_rate);
  const auto started = Clock::now();

  const AudioEventSink emit = services.emit;
  auto stream = services.input->open_stream(
      *device, config, [state, emit](std::span<const float> samples) { handle_input_buffer(*state, samples, emit); },
      [](std::string_view error) { console(fmt::format("⚠️ Audio stream error: {}", error)); });
  if (!stream) return std::unexpected("Failed to build input stream: " + stream.error());
  if (auto begun = (*stream)->start(); !begun) return std::unexpected("Failed to start audio stream: " + begun.error());

  for (;;) {
    if (whole_seconds_since(started) >= static_cast<std::int64_t>(request.duration_secs)) break;
    if (stop.stop_sent.load()) break;
    bool silent = false;
    {
      std::lock_guard lock(state->detector_mutex);
      const SilenceDetector& d = state->detector;
      silent = d.state == DetectorState::Silent;
      if (silent) console(fmt::format("🔇 Silence below {:.5f}", d.threshold()));
    }
    // Sent without the detector: the stream's buffers wait on it.
    if (silent) {
      emit(SILENCE_DETECTED_EVENT, R"({"message":"Recording stopped due to silence","duration":3})");
      break;
    }
    std::this_thread::sleep_for(kTick);
  }

  // No callback runs once the stream is gone: the counts are final.
  stream->reset();
  auto done = state->wav.finalize();
  // The device and the file are let go: the recorder is free before the page
  // hears the outcome, so a recording started on that event is not refused.
  stop.receiver_gone = true;
  // A file cut short (a full disk) is not what was said: it is a failed
  // recording, never transcribed.
  if (!done) return std::unexpected("Failed to write WAV file: " + done.error());
  // Ended by the exit: no transcription is started for a page that is going
  // (it could only be refused or cancelled); the file stays, as after any
  // failed transcription.
  if (stop.for_exit.load()) return {};
  std::uint64_t valid = state->valid_samples.load();
  float peak = state->peak.load();
  console(fmt::format("📊 {} valid samples, peak {:.4f}, {} frames", valid, peak, state->frame_total.load()));
  if (valid >= kMinValidSamples && peak >= VALID_SAMPLE_LEVEL) {
    TranscriptionRequest transcription = request.transcription;
    transcription.wav_path = wav_path.string();
    services.start_transcription(std::move(transcription));
  } else {
    emit(TRANSCRIPTION_RESULT_EVENT, R"({"error":"Not enough audio detected","text":""})");
  }
  return {};
}

Recorder& Recorder::global() {
  static Recorder recorder;
  return recorder;
}

std::expected<std::string, std::string> Recorder::start(RecorderServices services, RecordingRequest request) {
  auto folder = recordings_folder_location();
  if (!folder) return std::unexpected("Failed to get temp directory: " + folder.error());
  if (auto made = ensure_recordings_folder(*folder); !made) {
    return std::unexpected("Failed to create temp directory: " + made.error());
  }
  auto name = recording_file_name(request.file_path);
  if (!name) return std::unexpected(fmt::format("Invalid file path: {}", request.file_path));
  fs::path wav_path = *folder / *name;

  std::lock_guard lock(mutex_);
  // A recording that ended by itself no longer holds the recorder.
  if (active_ && !active_->receiver_gone.load()) return std::unexpected(std::string("Recording already in progress"));
  auto channel = std::make_shared<StopChannel>();
  // The recorder is free again however the work ends: run, or dropped unrun
  // by a runtime that is shutting down.
  struct ReleaseOnEnd {
    std::shared_ptr<StopChannel> channel;
    ~ReleaseOnEnd() { channel->receiver_gone = true; }
  };
  // The exit cancels every token: a recording in progress then ends at its
  // next tick, as on a stop, rather than holding the exit for its duration.
  framework::CancellationToken exit_cancel;
  const auto spawn = services.spawn;
  const bool taken = spawn && spawn([services = std::move(services), request = std::move(request), wav_path,
                                     exit_cancel, release = std::make_unique<ReleaseOnEnd>(channel)] {
    // The callback may still be running as this scope ends: it holds the channel itself.
    framework::ScopedCancelCallback at_exit(&exit_cancel, [channel = release->channel] {
      channel->for_exit = true;
      channel->stop_sent = true;
    });
    auto captured = capture_audio(services, *release->channel, wav_path, request);
    if (!captured) {
      console("Error: Recording error: " + captured.error());
      std::string payload = R"({"error":)";
      json::append_quoted(payload, captured.error());
      services.emit(RECORDING_ERROR_EVENT, payload + "}");
    }
  });
  if (!taken) return std::unexpected(framework::busy_message("start_recording"));
  active_ = std::move(channel);
  return wav_path.string();
}

std::expected<std::string, std::string> Recorder::stop(const AudioEventSink& emit) {
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<StopChannel> channel = std::move(active_);
    active_.reset();
    if (!channel) return std::unexpected(std::string("No active recording to stop"));
    if (channel->receiver_gone.load()) {
      return std::unexpected(std::string("Failed to stop recording: sending on a closed channel"));
    }
    channel->stop_sent = true;
  }
  // Sent with the recorder free: sending waits on a page that stops reading,
  // and the next start must not wait with it.
  emit(RECORDING_STOPPED_EVENT, event_with_message("Recording stopped by user"));
  return std::string("Recording stopped successfully");
}

}  // namespace zarvo::commands::audio
