#include "net/sse_reader.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace zarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Strict UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs, 32 then 8 bytes at a time.
    while (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; cp = c & 0x07; }
    else return false;
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

bool is_event_stream(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto mime = content_type.substr(0, semi);
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  while (!mime.empty() && mime.front() == ' ') mime.remove_prefix(1);
  constexpr std::string_view want = "text/event-stream";
  if (mime.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mime[i])) != want[i]) return false;
  return true;
}

}  // namespace

// ---- parser ---------------------------------------------------------------------

// Where the line that starts `bytes` ends (its "\r" or "\n"), if it does.
static std::optional<std::size_t> line_end(std::string_view bytes) {
  const char* base = bytes.data();
  const void* lf = std::memchr(base, '\n', bytes.size());
  std::size_t lf_pos = lf ? static_cast<const char*>(lf) - base : bytes.size();
  const void* cr = std::memchr(base, '\r', lf_pos);
  std::size_t end = cr ? static_cast<const char*>(cr) - base : lf_pos;
  if (end == bytes.size()) return std::nullopt;
  return end;
}

void SseParser::feed(std::string_view bytes) {
  if (failure_) return;
  if (skip_lf_ && !bytes.empty()) {
    if (bytes.front() == '\n') bytes.remove_prefix(1);
    skip_lf_ = false;
  }
  if (!carry_.empty()) {
    // Finish the line begun in an earlier piece; only that line is copied.
    auto end = line_end(bytes);
    if (!end) {
      carry_.append(bytes);
      return;
    }
    carry_.append(bytes.substr(0, *end));
    parse_line(carry_);
    carry_.clear();
    if (bytes[*end] == '\r') skip_lf_ = true;
    bytes.remove_prefix(*end + 1);
    if (failure_) return;
    if (skip_lf_ && !bytes.empty()) {
      if (bytes.front() == '\n') bytes.remove_prefix(1);
      skip_lf_ = false;
    }
  }
  parse_lines(bytes);
}

// Parses the whole lines of `bytes` in place; the rest is carried.
void SseParser::parse_lines(std::string_view bytes) {
  // What is rare is looked for once per piece rather than once per line: a
  // piece without CR ends its lines at LF alone, and when its whole lines are
  // valid UTF-8 together they are each (a line break never sits inside a
  // character), so no line is checked again. Otherwise each line is checked,
  // and a bad line fails after the events before it.
  const char* base = bytes.data();
  bool has_cr = std::memchr(base, '\r', bytes.size()) != nullptr;
  if (!has_cr) {
    const void* last_lf = ::memrchr(base, '\n', bytes.size());
    std::size_t whole = last_lf ? static_cast<const char*>(last_lf) - base + 1 : 0;
    lines_valid_utf8_ = whole > 0 && valid_utf8(bytes.substr(0, whole));
  }
  while (!failure_ && !bytes.empty()) {
    std::optional<std::size_t> end;
    if (has_cr) {
      end = line_end(bytes);
    } else if (const void* lf = std::memchr(bytes.data(), '\n', bytes.size())) {
      end = static_cast<const char*>(lf) - bytes.data();
    }
    if (!end) {
      carry_.assign(bytes);
      break;
    }
    parse_line(bytes.substr(0, *end));
    bool cr = bytes[*end] == '\r';
    bytes.remove_prefix(*end + 1);
    if (cr) {
      if (bytes.empty()) skip_lf_ = true;
      else if (bytes.front() == '\n') bytes.remove_prefix(1);
    }
  }
  lines_valid_utf8_ = false;
}

void SseParser::parse_line(std::string_view line) {
  if (!lines_valid_utf8_ && !valid_utf8(line)) {
    failure_ = SseErrorKind::InvalidUtf8;
    return;
  }
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (line.starts_with("data:")) {  // nearly every line: no search for the colon
    field = line.substr(0, 4);
    value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') != std::string_view::npos) {
      failure_ = SseErrorKind::InvalidLastEventId;
      return;
    }
    last_id_.assign(value);
  }
  // "retry" and unknown fields are ignored: this reader never reconnects.
}

void SseParser::dispatch() {
  if (!has_data_) {
    event_.clear();
    return;
  }
  if (head_ == count_) head_ = count_ = 0;
  if (count_ == ready_.size()) ready_.emplace_back();
  SseMessage& message = ready_[count_++];
  data_.pop_back();  // the line feed after the last data line
  // Swapped, not copied: the slot's old buffer takes the next event's data.
  std::swap(message.data, data_);
  data_.clear();
  if (event_.empty()) message.event.assign("message");
  else message.event.swap(event_);
  message.id.assign(last_id_);
  event_.clear();
  has_data_ = false;
}

bool SseParser::take(SseMessage& out) {
  if (head_ == count_) return false;
  SseMessage& message = ready_[head_++];
  std::swap(out.data, message.data);
  std::swap(out.event, message.event);
  std::swap(out.id, message.id);
  return true;
}

std::optional<SseMessage> SseParser::take() {
  SseMessage message;
  if (!take(message)) return std::nullopt;
  return message;
}

// ---- reader ---------------------------------------------------------------------

struct SseReader::Impl {
  enum class State { NotStarted, Connecting, Streaming, Done };
  HttpClient client;
  HttpRequest request;
  std::optional<framework::CancellationToken> cancel;
  State state = State::NotStarted;
  std::optional<HttpStream> stream;
  SseParser parser;
  // The part of the last received piece not yet given to the parser: it is
  // parsed a slice at a time, so the events waiting in the parser stay few
  // (and in cache) however large the pieces the transfer hands over.
  std::string_view unparsed;
  static constexpr std::size_t parse_slice = 16 * 1024;
  // The item handed out; its message buffers circulate through the parser.
  SseItem item;

  // Feeds the next slice of `unparsed`. A line cut by the slice's end waits
  // in the parser for the next slice, as it would between two pieces.
  void feed_slice() {
    auto slice = unparsed.substr(0, parse_slice);
    parser.feed(slice);
    unparsed.remove_prefix(slice.size());
  }

  const SseItem& answer(SseItem::Type type) {
    item.type = type;
    return item;
  }

  const SseItem& fail(SseError error) {
    state = State::Done;
    unparsed = {};
    if (stream) stream->close();
    item.error = std::move(error);
    return answer(SseItem::Type::Error);
  }

  const SseItem& transport_failure(HttpError error) {
    SseError e;
    e.kind = SseErrorKind::Transport;
    e.message = error.message;
    e.transport = std::move(error);
    return fail(std::move(e));
  }

  const SseItem& next(std::optional<Clock::time_point> deadline) {
    if (state == State::Done) return answer(SseItem::Type::End);
    if (state == State::NotStarted) {
      auto opened = client.open(std::move(request), cancel);
      if (!opened) return transport_failure(std::move(opened.error()));
      stream.emplace(std::move(*opened));
      state = State::Connecting;
    }
    if (state == State::Connecting) {
      auto wait = stream->wait_headers(deadline);
      if (!wait) return transport_failure(std::move(wait.error()));
      if (*wait == HttpStream::Wait::Pending) return answer(SseItem::Type::Pending);
      int status = stream->status();
      auto content_type = find_header(stream->headers(), "content-type").value_or("");
      if (status < 200 || status > 299 || !is_event_stream(content_type)) {
        SseError e;
        bool bad_status = status < 200 || status > 299;
        e.kind = bad_status ? SseErrorKind::InvalidStatusCode : SseErrorKind::InvalidContentType;
        e.status = status;
        e.reason = stream->reason();
        e.headers = stream->headers();
        e.url = stream->url();
        e.content_type = std::string(content_type);
        e.message = bad_status ? fmt::format("invalid status code: {}", status)
                               : fmt::format("invalid content type: {}", content_type);
        // The body of a refusal names its cause; reading it here spares a
        // second (billable) request. A failed or late read keeps what came.
        while (bad_status && e.body.size() < max_error_body_bytes) {
          auto chunk = stream->next(deadline);
          if (!chunk || chunk->read != HttpStream::Read::Data) break;
          e.body.append(chunk->data.substr(0, max_error_body_bytes - e.body.size()));
        }
        return fail(std::move(e));
      }
      state = State::Streaming;
      return answer(SseItem::Type::Open);
    }
    while (true) {
      if (parser.take(item.message)) return answer(SseItem::Type::Message);
      if (auto failure = parser.failure()) {
        SseError e;
        e.kind = *failure;
        e.message = *failure == SseErrorKind::InvalidUtf8 ? "invalid UTF-8 in the event stream"
                                                          : "invalid last event id";
        return fail(std::move(e));
      }
      if (!unparsed.empty()) {
        feed_slice();
        continue;
      }
      auto chunk = stream->next(deadline);
      if (!chunk) return transport_failure(std::move(chunk.error()));
      switch (chunk->read) {
        case HttpStream::Read::Pending: return answer(SseItem::Type::Pending);
        case HttpStream::Read::End: {
          SseError e;
          e.kind = SseErrorKind::StreamEnded;
          e.message = "stream ended";
          return fail(std::move(e));
        }
        case HttpStream::Read::Data: unparsed = chunk->data; break;
      }
    }
  }
};

SseReader::SseReader(HttpClient client, HttpRequest request, std::optional<framework::CancellationToken> cancel)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  impl_->request = std::move(request);
  impl_->cancel = std::move(cancel);
}
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;

const SseItem& SseReader::next(std::optional<Clock::time_point> deadline) { return impl_->next(deadline); }

void SseReader::close() {
  impl_->state = Impl::State::Done;
  impl_->unparsed = {};
  if (impl_->stream) impl_->stream->close();
}

}  // namespace zarvo::net
