#pragma once
// Recording from the default input device into a mono 16-bit WAV file, with
// a level report, an end on request, on a time limit or after three seconds
// of silence, an audio check, and the hand-over to transcription. One
// recording runs at a time in the process, on threads the exit waits for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/audio/audio_input.h"
#include "commands/audio/transcription.h"
#include "commands/audio/wav_writer.h"

namespace zarvo::commands::audio {

inline constexpr std::string_view AUDIO_VOLUME_EVENT = "audio_volume";
inline constexpr std::string_view SILENCE_DETECTED_EVENT = "silence_detected";
inline constexpr std::string_view RECORDING_STOPPED_EVENT = "recording_stopped";
inline constexpr std::string_view RECORDING_ERROR_EVENT = "recording_error";

// Samples above this magnitude count as sound.
inline constexpr float VALID_SAMPLE_LEVEL = 0.005f;
// The noise floor is measured on this much audio, however the device cuts it
// into buffers (a sound server may hand far larger ones than asked for).
inline constexpr std::chrono::milliseconds CALIBRATION_TIME{1000};

enum class DetectorState { Calibrating, Listening, Silent };

struct SilenceDetector {
  // The sum of the calibration buffers' levels, each weighted by its frames.
  double calibration_level_sum = 0;
  std::uint64_t calibration_frames = 0;
  float noise_floor = 0;
  DetectorState state = DetectorState::Calibrating;
  // Audio since the last sound, in frames, counted from the set-up (the
  // calibration's audio included): silence is judged on the audio's own
  // time, so a sound server that hands its buffers late and in large blocks
  // never cuts a user who already spoke.
  std::uint64_t frames_since_sound = 0;
  std::uint64_t buffer_count = 0;
  float threshold() const;
};

// What the data callback and the recording thread share, each part behind
// its own lock.
struct CaptureState {
  CaptureState(WavWriter writer, std::uint16_t channels, std::uint32_t sample_rate)
      : wav(std::move(writer)), channels(channels), sample_rate(sample_rate) {}
  std::mutex wav_mutex;
  WavWriter wav;
  std::mutex detector_mutex;
  SilenceDetector detector;
  std::atomic<std::uint64_t> valid_samples{0};
  std::atomic<float> peak{0};
  std::atomic<std::uint64_t> frame_total{0};
  std::uint16_t channels;
  std::uint32_t sample_rate;
};

// The data callback: downmix, level, counts, silence state, file, level event.
void handle_input_buffer(CaptureState& state, std::span<const float> interleaved, const AudioEventSink& emit);

// The stop channel: a stop message from the command to the recording thread,
// which only polls it.
struct StopChannel {
  std::atomic<bool> stop_sent{false};
  std::atomic<bool> receiver_gone{false};
  // Set before `stop_sent` when the exit ends the recording.
  std::atomic<bool> for_exit{false};
};

struct RecordingRequest {
  TranscriptionRequest transcription;  // its path is filled in by the recorder
  std::string file_path;               // names the file only
  std::uint32_t duration_secs = 0;
};

// What a recording uses: the audio facility, the page's events, how a
// transcription is started (a task that nobody waits for), and where the
// recording's own work runs: on threads that the exit counts and waits for,
// since that work sends the page's events until it ends (false when refused).
struct RecorderServices {
  std::shared_ptr<AudioInput> input;
  AudioEventSink emit;
  std::function<void(TranscriptionRequest)> start_transcription;
  std::function<bool(std::move_only_function<void()>)> spawn;
};

// The recordings' folder: "zarvo/temp_audio" under $XDG_RUNTIME_DIR, else
// under $XDG_CACHE_HOME (~/.cache); private to this user.
std::expected<std::filesystem::path, std::string> recordings_folder_location();
// Creates the folder and its "zarvo" parent (0700) and checks both are
// folders of this user, not links.
std::expected<void, std::string> ensure_recordings_folder(const std::filesystem::path& folder);

// The file stem of "filePath" followed by ".wav"; none without a stem, or
// when "filePath" holds a control character.
std::optional<std::string> recording_file_name(std::string_view file_path);

// The recording thread's work, from the device to the hand-over.
std::expected<void, std::string> capture_audio(const RecorderServices& services, StopChannel& stop,
                                               const std::filesystem::path& wav_path, const RecordingRequest& request);

// The process-wide recorder slot.
class Recorder {
 public:
  static Recorder& global();

  // Answers the WAV file's path; the file is created by the recording's work.
  // The exit ends a recording as a stop does, without its transcription.
  std::expected<std::string, std::string> start(RecorderServices services, RecordingRequest request);
  std::expected<std::string, std::string> stop(const AudioEventSink& emit);

 private:
  std::mutex mutex_;
  std::shared_ptr<StopChannel> active_;
};

}  // namespace zarvo::commands::audio
