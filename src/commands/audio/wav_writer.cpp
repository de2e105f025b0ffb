/*
 * Streams mono 16-bit samples into a WAV file through a memory buffer. `create` opens and checks
 * the file and writes a header with a data size of zero; `write_sample` collects bytes and calls
 * `flush` once 64 KiB are waiting; `finalize` writes the rest, puts the real size into the header
 * at offset 0 and closes the descriptor. Blocks go to explicit offsets, so `data_bytes_` alone
 * decides where the next one lands.
 */
#include "commands/audio/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace zarvo::commands::audio {

namespace {

constexpr std::size_t kFlushBytes = 1 << 16;

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, as RIFF wants it on any host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // `pwrite` may take fewer bytes than asked, so pointer, size and offset move on together.
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::int16_t pcm16_from_float(float sample) {
  // Must come before the clamp, which lets NaN through; casting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::string wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // Counts what follows the first 8 bytes: 32000 data bytes give 32036.
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // integer PCM
  put_u16(h, 1);  // mono
  put_u32(h, sample_rate);
  put_u32(h, sample_rate * 2);  // byte rate
  put_u16(h, 2);                // block align
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  // No O_TRUNC yet: a file that is not ours must stay as it is.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file of this user"));
  }
  // The mode given to `open` applies only to a file it creates, so an existing one gets 0600 here.
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    // Saved first because `close` may change `errno`.
    int code = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(code)));
  }
  std::string header = wav_header(sample_rate, 0);
  if (!write_all_at(fd, header.data(), header.size(), 0)) {
    int code = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(code)));
  }
  WavWriter writer(fd, sample_rate);
  writer.buffer_.reserve(kFlushBytes);
  return writer;
}

// The source is left with -1, so only one of the two destructors closes the descriptor.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      sample_rate_(other.sample_rate_),
      data_bytes_(other.data_bytes_),
      buffer_(std::move(other.buffer_)),
      write_error_(other.write_error_) {}

// Closes without flushing: unless `finalize` ran, buffered samples are lost and the header keeps
// its zero size.
WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void WavWriter::write_sample(std::int16_t sample) {
  if (fd_ < 0) return;
  auto u = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<char>(u & 0xff));
  buffer_.push_back(static_cast<char>(u >> 8));
  if (buffer_.size() >= kFlushBytes) flush();
}

bool WavWriter::flush() {
  if (buffer_.empty()) return true;
  // A failed write is remembered; the samples after it are dropped too, so
  // the file never holds a gap.
  if (write_error_ == 0) {
    if (write_all_at(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(44 + data_bytes_))) {
      data_bytes_ += buffer_.size();
    } else {
      write_error_ = errno != 0 ? errno : EIO;
    }
  }
  buffer_.clear();
  return write_error_ == 0;
}

std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("the file is already complete"));
  // The result can be ignored: `write_error_` keeps a failure and is tested after the close.
  flush();
  // The sizes are 32-bit: a longer recording keeps the largest size they hold.
  auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, 0xffffffffu - 36));
  std::string header = wav_header(sample_rate_, data);
  bool ok = write_all_at(fd_, header.data(), header.size(), 0);
  int code = errno;
  // A delayed write error may show up only at `close`; an earlier error keeps precedence.
  if (::close(fd_) != 0 && ok) {
    ok = false;
    code = errno;
  }
  fd_ = -1;
  // The header still tells what the file holds; the lost samples fail it.
  if (write_error_ != 0) return std::unexpected(std::string(std::strerror(write_error_)));
  if (!ok) return std::unexpected(std::string(std::strerror(code)));
  return {};
}

}  // namespace zarvo::commands::audio
