#pragma once
// The audio input facility the recorder uses: input devices with their
// default configuration, and streams that hand interleaved 32-bit float
// samples to a callback on the facility's own capture thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::audio {

struct AudioStreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::string sample_format = "f32";
  // Frames per buffer the device delivers.
  std::uint32_t min_buffer_frames = 0;
  std::uint32_t max_buffer_frames = 0;
};

struct AudioDevice {
  std::string id;  // what a stream is opened on
  std::expected<std::string, std::string> name;
  std::expected<AudioStreamConfig, std::string> default_config;
  // Whether the device's supported configurations could be read and are not
  // empty (a device without them is not listed).
  bool has_supported_configs = true;
};

using AudioDataCallback = std::function<void(std::span<const float> interleaved)>;
using AudioErrorCallback = std::function<void(std::string_view error)>;

// Destroying the stream stops it; no callback runs after the destructor.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual std::expected<std::vector<AudioDevice>, std::string> input_devices() = 0;
  // The system's default input device; none when there is none (or no sound
  // server answers).
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual std::expected<std::unique_ptr<AudioInputStream>, std::string> open_stream(const AudioDevice& device,
                                                                                   const AudioStreamConfig& config,
                                                                                   AudioDataCallback on_data,
                                                                                   AudioErrorCallback on_error) = 0;
};

// The sound server's sources through libpulse (PulseAudio, or PipeWire's
// pulse server).
std::unique_ptr<AudioInput> new_pulse_audio_input();

// One device that plays a WAV file (16-bit PCM or 32-bit float, any channel
// count) in 20 ms buffers at `speed` times real time, then silence for as
// long as the stream lives: a microphone for tests.
std::unique_ptr<AudioInput> new_wav_file_audio_input(std::filesystem::path file, double speed = 1.0);

}  // namespace zarvo::commands::audio
