#pragma once
// The server-sent-events reader: opens a request, checks status and content
// type, and parses the event stream as it arrives. Each failure kind is
// reported apart, because callers word them differently.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace zarvo::net {

struct SseMessage {
  std::string event = "message";  // the "event" field, "message" when none
  std::string data;               // data lines joined with "\n"
  std::string id;                 // the last event id seen
};

enum class SseErrorKind {
  InvalidUtf8,         // event bytes are not valid UTF-8
  Parser,              // the event stream cannot be parsed
  Transport,           // the HTTP transfer failed while streaming
  InvalidContentType,  // the response is not text/event-stream
  InvalidStatusCode,   // the response status is not a success
  InvalidLastEventId,  // the server sent an id holding a NUL
  StreamEnded,         // the stream ended
};

struct SseError {
  SseErrorKind kind = SseErrorKind::StreamEnded;
  std::string message;  // a diagnostic text of the reader
  // For Transport: the client's failure.
  std::optional<HttpError> transport;
  // For InvalidStatusCode and InvalidContentType: the response.
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string url;
  std::string content_type;
  // For InvalidStatusCode and InvalidContentType: the answer's body (at
  // most `max_error_body_bytes`), so callers learn why without asking again.
  std::string body;
};

struct SseItem {
  enum class Type {
    Open,     // the response is a 2xx event stream
    Message,  // one event
    Error,    // a failure; nothing follows it but End
    End,      // no more items
    Pending,  // the wait deadline passed; the stream lives on
  };
  Type type = Type::End;
  SseMessage message;
  SseError error;
};

// A body longer than the client's `max_body_bytes` fails the stream as a
// transport error holding a `Body` error.
class SseReader {
 public:
  // Nothing is sent until the first `next`.
  SseReader(HttpClient client, HttpRequest request, std::optional<framework::CancellationToken> cancel = std::nullopt);
  SseReader(SseReader&&) noexcept;
  ~SseReader();

  // The item stays valid until the next call: the reader reuses its buffers
  // from one event to the next, so a stream of small events allocates nothing.
  const SseItem& next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Stops the transfer; later calls answer End.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The event-stream parser on its own: feed bytes, take events. Kept apart so
// that it can be tested and measured without a network.
//
// It is used one of two ways. `feed` parses a piece whole and queues its
// events for `take`. `start` and `next_event` parse a piece in place as its
// events are asked for, queueing nothing: the reader's way, which keeps only
// the event at hand in cache however large the pieces.
class SseParser {
 public:
  // A line or an event's data longer than this fails the stream as
  // unparsable: a server cannot make us hold an endless line or event. Far
  // above any answer a provider streams, images included.
  static constexpr std::size_t default_max_event_bytes = 64 * 1024 * 1024;
  explicit SseParser(std::size_t max_event_bytes = default_max_event_bytes) : max_event_bytes_(max_event_bytes) {}

  // Parses every complete line of `bytes`; a partial last line waits for the
  // next call. The bytes are not kept.
  void feed(std::string_view bytes);
  // The next complete event, if one is ready.
  std::optional<SseMessage> take();
  // The same into `out`, whose buffers the parser keeps for later events:
  // no allocation once the buffers have grown.
  bool take(SseMessage& out);

  // Hands over the next piece; it must stay valid until `next_event` answers
  // false (the unfinished end of a line is kept by the parser).
  void start(std::string_view piece);
  // Parses the piece up to its next complete event and puts it in `out` (its
  // buffers are reused as with `take`); false when the piece is used up or
  // parsing has failed.
  bool next_event(SseMessage& out);

  // Between pieces (the last one used up): takes from the front of `bytes`
  // what continues a data line left open, up to and with its end, straight
  // into the event's data, and answers how many bytes it took (none when no
  // data line is open). The reader lets the transfer hand bytes over this
  // way, so the bulk of a long event is copied once.
  std::size_t absorb_open_line(std::string_view bytes);

  // The failure met while parsing, if any; parsing stops at it.
  std::optional<SseErrorKind> failure() const { return failure_; }
  const std::string& last_event_id() const { return last_id_; }

 private:
  bool finish_carried_line(SseMessage& out);
  void carry_rest();
  void open_data_line(std::string_view value);
  // Appends the open data line's bytes up to its end, which it returns if
  // `bytes` holds it.
  std::optional<std::size_t> append_data_value(std::string_view bytes);
  bool parse_line(std::string_view line, SseMessage& out);
  void dispatch(SseMessage& out);
  void check_size();

  // The piece at hand; `pos_` is where parsing stands in it.
  std::string_view piece_;
  std::size_t pos_ = 0;

  std::string carry_;       // the start of a line whose end has not come yet
  // A long data line is not carried but appended to the event's data as it
  // comes; these say where it stands.
  bool data_line_open_ = false;
  bool data_value_started_ = false;  // its value's optional leading space is behind
  std::size_t data_checked_ = 0;     // bytes of `data_` known to be whole valid characters
  bool skip_lf_ = false;    // the last line ended with "\r": a "\n" next belongs to it
  bool first_line_ = true;  // a BOM may lead the first line
  std::string data_;        // data lines joined with "\n"
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  // Events parsed by `feed`, taken from `head_`; their strings are reused.
  std::vector<SseMessage> ready_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::optional<SseErrorKind> failure_;
  std::size_t max_event_bytes_;
};

}  // namespace zarvo::net
