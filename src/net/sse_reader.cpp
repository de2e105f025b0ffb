#include "net/sse_reader.h"

#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "framework/held_wakes.h"
#include "util/utf8.h"

namespace zarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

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

// Where the line that starts `bytes` ends (its "\r" or "\n"), if it does,
// and whether the bytes before that are all ASCII (so need no UTF-8 check).
// One pass: a long data line is looked at once, not once per question. When
// `copy_to` is set, the bytes before the line end are also copied there as
// they are looked at.
struct LineScan {
  std::optional<std::size_t> end;
  bool ascii = true;
};
static LineScan scan_line(std::string_view bytes, char* copy_to = nullptr) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  auto is_break = [&](__m128i v) { return _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)); };
  // A line copied is the rest of a long data line: its bulk 64 bytes at a
  // time; the block holding its end is looked at again below, 16 bytes at a
  // time (as a short line is from its start).
  for (; copy_to && i + 64 <= n; i += 64) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
    auto breaks = _mm_or_si128(_mm_or_si128(is_break(v[0]), is_break(v[1])), _mm_or_si128(is_break(v[2]), is_break(v[3])));
    if (_mm_movemask_epi8(breaks)) break;
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + i + 16 * k), v[k]);
    high |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]))));
  }
  for (; i + 16 <= n; i += 16) {
    auto v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (copy_to) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + i), v);
    auto breaks = static_cast<unsigned>(_mm_movemask_epi8(is_break(v)));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (breaks) {
      unsigned at = static_cast<unsigned>(__builtin_ctz(breaks));
      high |= bits & ((1u << at) - 1);
      return {i + at, high == 0};
    }
    high |= bits;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return {i, high == 0};
    if (copy_to) copy_to[i] = p[i];
    high |= static_cast<unsigned char>(p[i]) & 0x80;
  }
  return {std::nullopt, high == 0};
}

// Appends `bytes` up to its first CR or LF to `out` and says where that line
// end is: the bulk of a long data line is read once.
static LineScan append_to_line_end(std::string& out, std::string_view bytes) {
  LineScan scan;
  std::size_t old = out.size();
  out.resize_and_overwrite(old + bytes.size(), [&](char* buffer, std::size_t) {
    scan = scan_line(bytes, buffer + old);
    return old + scan.end.value_or(bytes.size());
  });
  return scan;
}

void SseParser::start(std::string_view piece) {
  piece_ = piece;
  pos_ = 0;
}

void SseParser::feed(std::string_view bytes) {
  start(bytes);
  while (true) {
    if (head_ == count_) head_ = count_ = 0;
    if (count_ == ready_.size()) ready_.emplace_back();
    if (!next_event(ready_[count_])) break;
    ++count_;
  }
  start({});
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

bool SseParser::next_event(SseMessage& out) {
  while (!failure_ && pos_ < piece_.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (piece_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    if (data_line_open_ || !carry_.empty()) {
      if (finish_carried_line(out)) return true;
      continue;
    }
    const char* at = piece_.data() + pos_;
    auto [end, ascii] = scan_line(piece_.substr(pos_));
    if (!end) {
      carry_rest();
      return false;
    }
    std::string_view line(at, *end);
    bool cr = at[*end] == '\r';
    pos_ += *end + 1;
    if (cr) {
      if (pos_ == piece_.size()) skip_lf_ = true;
      else if (piece_[pos_] == '\n') ++pos_;
    }
    if (!ascii && !util::is_valid_utf8(line)) {
      failure_ = SseErrorKind::InvalidUtf8;
      return false;
    }
    if (line.size() > max_event_bytes_) {
      failure_ = SseErrorKind::Parser;
      return false;
    }
    if (parse_line(line, out)) return true;
  }
  return false;
}

// The rest of the piece starts a line that ends in a later piece. A data line
// goes straight into the event's data (a long one would otherwise be copied
// twice); anything else is carried.
void SseParser::carry_rest() {
  std::string_view rest = piece_.substr(pos_);
  pos_ = piece_.size();
  if (!first_line_ && rest.starts_with("data:")) {
    open_data_line(rest.substr(5));
    return;
  }
  carry_.append(rest);
  check_size();
}

void SseParser::check_size() {
  if (data_.size() + carry_.size() > max_event_bytes_) failure_ = SseErrorKind::Parser;
}

void SseParser::open_data_line(std::string_view value) {
  if (has_data_) data_.push_back('\n');
  has_data_ = true;
  data_line_open_ = true;
  data_value_started_ = false;
  data_checked_ = data_.size();
  append_data_value(value);
}

std::optional<std::size_t> SseParser::append_data_value(std::string_view bytes) {
  std::size_t skipped = 0;
  if (!data_value_started_ && !bytes.empty() && bytes.front() != '\n' && bytes.front() != '\r') {
    data_value_started_ = true;
    if (bytes.front() == ' ') skipped = 1;
  }
  bool all_checked = data_checked_ == data_.size();
  auto [end, ascii] = append_to_line_end(data_, bytes.substr(skipped));
  if (end) *end += skipped;
  check_size();
  if (failure_) return end;
  if (ascii && all_checked) {
    data_checked_ = data_.size();
    return end;
  }
  // A character cut by the piece's end is checked once its end has come.
  auto unfinished = util::utf8_unfinished_tail(std::string_view(data_).substr(data_checked_));
  if (!unfinished) failure_ = SseErrorKind::InvalidUtf8;
  else data_checked_ = data_.size() - *unfinished;
  return end;
}

std::size_t SseParser::absorb_open_line(std::string_view bytes) {
  if (!data_line_open_ || failure_ || pos_ < piece_.size()) return 0;
  start(bytes);
  SseMessage unused;  // a data line never completes an event
  finish_carried_line(unused);
  std::size_t taken = pos_;
  start({});
  // A failure is reported by the reader's next parse, which runs only when
  // bytes wait for it: these are left to wait (the failed parser ignores them).
  return failure_ ? 0 : taken;
}

// Continues the line begun in an earlier piece; true when finishing it
// completed an event.
bool SseParser::finish_carried_line(SseMessage& out) {
  std::string_view rest = piece_.substr(pos_);
  std::optional<std::size_t> end;
  if (data_line_open_) {
    end = append_data_value(rest);
  } else {
    end = scan_line(rest).end;
    carry_.append(end ? rest.substr(0, *end) : rest);
    check_size();
  }
  pos_ += end ? *end + 1 : rest.size();
  if (end && rest[*end] == '\r') {
    if (pos_ == piece_.size()) skip_lf_ = true;
    else if (piece_[pos_] == '\n') ++pos_;
  }
  if (failure_) return false;
  if (data_line_open_) {
    if (!end) return false;
    data_line_open_ = false;
    if (data_checked_ != data_.size()) failure_ = SseErrorKind::InvalidUtf8;  // it ends inside a character
    return false;
  }
  if (!end) {
    if (!first_line_ && carry_.starts_with("data:")) {
      std::string value = carry_.substr(5);
      carry_.clear();
      open_data_line(value);
    }
    return false;
  }
  bool dispatched = false;
  if (!util::is_valid_utf8(carry_)) failure_ = SseErrorKind::InvalidUtf8;
  else dispatched = parse_line(carry_, out);
  carry_.clear();
  return dispatched;
}

bool SseParser::parse_line(std::string_view line, SseMessage& out) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    if (!has_data_) {
      event_.clear();
      return false;
    }
    dispatch(out);
    return true;
  }
  if (line.front() == ':') return false;  // comment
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
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    // Not `check_size`: a line carried whole (the stream's first) is still in
    // `carry_` here, and would count twice.
    if (data_.size() > max_event_bytes_) failure_ = SseErrorKind::Parser;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') != std::string_view::npos) {
      failure_ = SseErrorKind::InvalidLastEventId;
      return false;
    }
    last_id_.assign(value);
  }
  // "retry" and unknown fields are ignored: this reader never reconnects.
  return false;
}

void SseParser::dispatch(SseMessage& out) {
  // Swapped, not copied: the caller's old buffer takes the next event's data.
  std::swap(out.data, data_);
  data_.clear();
  if (event_.empty()) out.event.assign("message");
  else out.event.swap(event_);
  out.id.assign(last_id_);
  event_.clear();
  has_data_ = false;
}

// ---- reader ---------------------------------------------------------------------

struct SseReader::Impl {
  enum class State { NotStarted, Connecting, Streaming, Done };
  HttpClient client;
  HttpRequest request;
  std::optional<framework::CancellationToken> cancel;
  State state = State::NotStarted;
  std::optional<HttpStream> stream;
  // Parses each received piece in place, an event at a time.
  SseParser parser;
  // The item handed out; its message buffers circulate through the parser.
  SseItem item;
  // Body bytes received so far, held to the client's body bound: each event
  // is bounded by the parser, and a stream that never ends by this.
  std::size_t received = 0;

  const SseItem& answer(SseItem::Type type) {
    item.type = type;
    return item;
  }

  const SseItem& fail(SseError error) {
    state = State::Done;
    parser.start({});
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
        // The body of a refusal names its cause, and so does a plain answer
        // to a request for a stream (an error object sent with status 200);
        // reading it here spares a second (billable) request. A failed or
        // late read keeps what came.
        while (e.body.size() < max_error_body_bytes) {
          auto chunk = stream->next(deadline);
          if (!chunk || chunk->read != HttpStream::Read::Data) break;
          e.body.append(chunk->data.substr(0, max_error_body_bytes - e.body.size()));
        }
        return fail(std::move(e));
      }
      state = State::Streaming;
      stream->set_direct_consumer([this](std::string_view bytes) {
        const std::size_t taken = parser.absorb_open_line(bytes);
        received += taken;
        return taken;
      });
      return answer(SseItem::Type::Open);
    }
    while (true) {
      if (parser.next_event(item.message)) return answer(SseItem::Type::Message);
      if (auto failure = parser.failure()) {
        SseError e;
        e.kind = *failure;
        e.message = *failure == SseErrorKind::InvalidUtf8 ? "invalid UTF-8 in the event stream"
                    : *failure == SseErrorKind::Parser    ? "an event of the stream is too large"
                                                          : "invalid last event id";
        return fail(std::move(e));
      }
      // The piece in hand is handed out: a caller holding its writers' wakes
      // over it (see drive_event_stream) lets them go before this thread may
      // wait on the network.
      framework::release_held_wakes();
      auto chunk = stream->next(deadline);
      if (!chunk) return transport_failure(std::move(chunk.error()));
      // Checked before the piece is parsed: no event past the bound is handed out.
      if (chunk->read == HttpStream::Read::Data) received += chunk->data.size();
      if (const std::size_t bound = client.options().max_body_bytes; bound != 0 && received > bound)
        return transport_failure(body_too_large_error(bound, stream->url()));
      switch (chunk->read) {
        case HttpStream::Read::Pending: return answer(SseItem::Type::Pending);
        case HttpStream::Read::End: {
          SseError e;
          e.kind = SseErrorKind::StreamEnded;
          e.message = "stream ended";
          return fail(std::move(e));
        }
        case HttpStream::Read::Data: parser.start(chunk->data); break;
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
  impl_->parser.start({});
  if (impl_->stream) impl_->stream->close();
}

}  // namespace zarvo::net
