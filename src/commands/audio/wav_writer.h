#pragma once
// Mono 16-bit PCM WAV files (the canonical 44-byte header), written as the
// samples arrive; the header's two sizes are filled in when the file is
// completed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zarvo::commands::audio {

// A float sample as a signed 16-bit one: clamped to [-1, 1], times 32767,
// truncated toward zero (1.0 gives 32767, -1.0 gives -32767; NaN gives 0).
std::int16_t pcm16_from_float(float sample);

class WavWriter {
 public:
  // Creates or truncates the file, never through a link, and only when it is
  // a regular file of this user (0600 when new).
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  ~WavWriter();

  void write_sample(std::int16_t sample);
  // Writes the sizes into the header, flushes and closes the file. Fails
  // when any sample could not be written: the file then holds only a part.
  std::expected<void, std::string> finalize();

 private:
  WavWriter(int fd, std::uint32_t sample_rate) : fd_(fd), sample_rate_(sample_rate) {}
  bool flush();

  int fd_ = -1;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::vector<char> buffer_;
  int write_error_ = 0;  // the errno of the first write that failed
};

// The RIFF/WAVE header of a mono 16-bit file of `data_bytes` sample bytes.
std::string wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes);

}  // namespace zarvo::commands::audio
