// A WAV file played as an input device, for tests of the recorder.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "commands/audio/audio_input.h"
#include "util/atomic_file.h"

namespace zarvo::commands::audio {

namespace {

// Held through a pointer to const once decoded, so the input and its streams can share it across
// threads without a lock.
struct DecodedWav {
  AudioStreamConfig config;
  std::vector<float> samples;  // interleaved
};

// Built byte by byte, so neither the host's byte order nor alignment matters: 80 BB 00 00 gives
// 48000. The caller must make sure that four bytes exist from `at`.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Walks the file's chunks and skips those it does not know. The "fmt " chunk must come before
// "data", since it decides how the samples are read.
std::expected<DecodedWav, std::string> decode_wav(const std::filesystem::path& file) {
  auto bytes = util::read_whole_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view b = *bytes;
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::unexpected("not a WAV file");
  DecodedWav out;
  std::uint16_t format = 0, bits = 0;
  bool have_format = false;
  // The bound keeps the 8-byte chunk header readable and the subtraction for `len` from wrapping
  // below zero.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::string_view id = b.substr(at, 4);
    std::size_t size = le32(b, at + 4);
    std::size_t body = at + 8;
    // A declared size past the end of the file is cut to what is there: in a 1000-byte file with
    // its data at 44, at most 956 bytes are used.
    std::size_t len = std::min(size, b.size() - body);
    if (id == "fmt " && len >= 16) {
      format = le16(b, body);
      out.config.channels = le16(b, body + 2);
      out.config.sample_rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      // The sub-format's tag takes bytes 24 and 25 of the chunk, hence the check for 26.
      if (format == 0xfffe && len >= 26) format = le16(b, body + 24);  // extensible: the sub-format's tag
      have_format = true;
    } else if (id == "data" && have_format) {
      std::string_view data = b.substr(body, len);
      if (format == 1 && bits == 16) {
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
          // The signed cast restores negative samples: 0x8000 becomes -32768 and then -1.0, while
          // 32767 ends just below 1.0.
          out.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(data, i))) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
          std::uint32_t u = le32(data, i);
          float f;
          // Copies the bit pattern into the float; a pointer cast would break the aliasing rules.
          std::memcpy(&f, &u, 4);
          out.samples.push_back(f);
        }
      } else {
        return std::unexpected(fmt::format("unsupported WAV format {} with {} bits", format, bits));
      }
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 6 bytes.
    at = body + size + (size & 1);
  }
  // A file with a format but no data chunk passes, and plays as silence.
  if (!have_format || out.config.channels == 0 || out.config.sample_rate == 0) return std::unexpected("no WAV format");
  out.config.min_buffer_frames = out.config.max_buffer_frames = out.config.sample_rate / 50;
  return out;
}

// Plays the decoded file on its own thread, calling on_data_ there every 20 ms of audio.
class WavFileStream final : public AudioInputStream {
 public:
  WavFileStream(std::shared_ptr<const DecodedWav> wav, double speed, AudioDataCallback on_data)
      : wav_(std::move(wav)), speed_(speed), on_data_(std::move(on_data)) {}
  ~WavFileStream() override {
    // Set before the join, because run() has no other end. After the join no callback can run,
    // which capture_audio relies on when it drops the stream before finalizing its file.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // To be called once per stream: assigning over a thread that is still joinable terminates the
  // process.
  std::expected<void, std::string> start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    const std::size_t frames = wav_->config.sample_rate / 50;
    const std::size_t step = frames * wav_->config.channels;
    // Speed shortens the wait, not the buffer: at 2.0 each 20 ms buffer is followed by a 10 ms
    // period. It must be above zero.
    const auto period = std::chrono::duration<double>(0.02 / speed_);
    std::vector<float> buffer(step);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; !stop_; at += step) {
      for (std::size_t i = 0; i < step; ++i) {
        // Past the end of the file the stream goes on with zeros, so a recorder can still meet its
        // silence limit.
        buffer[i] = at + i < wav_->samples.size() ? wav_->samples[at + i] : 0.0f;
      }
      on_data_(buffer);
      // Deadlines advance from the previous deadline, not from now, so the callback's own time
      // does not add up as drift.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<const DecodedWav> wav_;
  double speed_;
  AudioDataCallback on_data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WavFileInput final : public AudioInput {
 public:
  WavFileInput(std::filesystem::path file, double speed) : file_(std::move(file)), speed_(speed) {}

  std::expected<std::vector<AudioDevice>, std::string> input_devices() override {
    std::vector<AudioDevice> out;
    if (auto device = default_input_device()) out.push_back(std::move(*device));
    return out;
  }

  // Decodes the file anew on each call and keeps the result for open_stream, so it has to come
  // first. An unreadable file still yields a device, with the reason in default_config.
  std::optional<AudioDevice> default_input_device() override {
    AudioDevice device;
    device.id = file_.string();
    device.name = "WAV file " + file_.filename().string();
    auto wav = decode_wav(file_);
    if (wav) {
      device.default_config = wav->config;
      wav_ = std::make_shared<const DecodedWav>(std::move(*wav));
    } else {
      device.default_config = std::unexpected(wav.error());
    }
    return device;
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> open_stream(const AudioDevice& device,
                                                                           const AudioStreamConfig& config,
                                                                           AudioDataCallback on_data,
                                                                           AudioErrorCallback) override {
    // The stream follows the decoded file's own format, not the config passed in.
    if (!wav_) return std::unexpected("the WAV file could not be read");
    return std::make_unique<WavFileStream>(wav_, speed_, std::move(on_data));
  }

 private:
  std::filesystem::path file_;
  double speed_;
  std::shared_ptr<const DecodedWav> wav_;
};

}  // namespace

// The file is not read here; a bad path shows up when the device is asked for.
std::unique_ptr<AudioInput> new_wav_file_audio_input(std::filesystem::path file, double speed) {
  return std::make_unique<WavFileInput>(std::move(file), speed);
}

}  // namespace zarvo::commands::audio
