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
    // ASCII runs, eight bytes at a time.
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

void SseParser::feed(std::string_view bytes) {
  if (failure_) return;
  buffer_.append(bytes);
  const char* base = buffer_.data();
  std::size_t size = buffer_.size();
  while (!failure_) {
    if (skip_lf_ && consumed_ < size) {
      if (base[consumed_] == '\n') ++consumed_;
      skip_lf_ = false;
    }
    std::size_t from = std::max(consumed_, scanned_);
    if (from >= size) break;
    const void* lf = std::memchr(base + from, '\n', size - from);
    std::size_t lf_pos = lf ? static_cast<const char*>(lf) - base : size;
    const void* cr = std::memchr(base + from, '\r', lf_pos - from);
    std::size_t end = cr ? static_cast<const char*>(cr) - base : lf_pos;
    if (end == size) {
      scanned_ = size;  // no line end yet: wait for more bytes
      break;
    }
    parse_line(std::string_view(base + consumed_, end - consumed_));
    consumed_ = end + 1;
    scanned_ = consumed_;
    if (base[end] == '\r') skip_lf_ = true;
  }
  // Drop what was parsed once it is most of the buffer, so that appends stay
  // amortised and a long line is not copied again and again.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    scanned_ -= std::min(scanned_, consumed_);
    consumed_ = 0;
  }
}

void SseParser::parse_line(std::string_view line) {
  if (!valid_utf8(line)) {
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
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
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
  SseMessage message;
  data_.pop_back();  // the line feed after the last data line
  message.data = std::move(data_);
  message.event = event_.empty() ? std::string("message") : std::move(event_);
  message.id = last_id_;
  ready_.push_back(std::move(message));
  data_.clear();
  event_.clear();
  has_data_ = false;
}

std::optional<SseMessage> SseParser::take() {
  if (ready_.empty()) return std::nullopt;
  SseMessage message = std::move(ready_.front());
  ready_.pop_front();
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

  SseItem fail(SseError error) {
    state = State::Done;
    if (stream) stream->close();
    SseItem item;
    item.type = SseItem::Type::Error;
    item.error = std::move(error);
    return item;
  }

  SseItem transport_failure(HttpError error) {
    SseError e;
    e.kind = SseErrorKind::Transport;
    e.message = error.message;
    e.transport = std::move(error);
    return fail(std::move(e));
  }

  SseItem next(std::optional<Clock::time_point> deadline) {
    if (state == State::Done) return SseItem{SseItem::Type::End, {}, {}};
    if (state == State::NotStarted) {
      auto opened = client.open(std::move(request), cancel);
      if (!opened) return transport_failure(std::move(opened.error()));
      stream.emplace(std::move(*opened));
      state = State::Connecting;
    }
    if (state == State::Connecting) {
      auto wait = stream->wait_headers(deadline);
      if (!wait) return transport_failure(std::move(wait.error()));
      if (*wait == HttpStream::Wait::Pending) return SseItem{SseItem::Type::Pending, {}, {}};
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
      return SseItem{SseItem::Type::Open, {}, {}};
    }
    while (true) {
      if (auto message = parser.take()) return SseItem{SseItem::Type::Message, std::move(*message), {}};
      if (auto failure = parser.failure()) {
        SseError e;
        e.kind = *failure;
        e.message = *failure == SseErrorKind::InvalidUtf8 ? "invalid UTF-8 in the event stream"
                                                          : "invalid last event id";
        return fail(std::move(e));
      }
      auto chunk = stream->next(deadline);
      if (!chunk) return transport_failure(std::move(chunk.error()));
      switch (chunk->read) {
        case HttpStream::Read::Pending: return SseItem{SseItem::Type::Pending, {}, {}};
        case HttpStream::Read::End: {
          SseError e;
          e.kind = SseErrorKind::StreamEnded;
          e.message = "stream ended";
          return fail(std::move(e));
        }
        case HttpStream::Read::Data: parser.feed(chunk->data); break;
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

SseItem SseReader::next(std::optional<Clock::time_point> deadline) { return impl_->next(deadline); }

void SseReader::close() {
  impl_->state = Impl::State::Done;
  if (impl_->stream) impl_->stream->close();
}

}  // namespace zarvo::net
