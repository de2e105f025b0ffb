#pragma once
// The HTTP client every provider, MCP and image client uses: libcurl under a
// small blocking interface. A transfer is driven by the calling thread; a
// cancellation token aborts it at once (the token's callback wakes the wait).
// Connections, TLS sessions and DNS answers are shared process-wide, so calls
// to one host reuse them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cancellation.h"

struct sockaddr;

namespace zarvo::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (case-insensitive).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// An HTTP token (a method or a header name): one or more of the letters,
// digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

// One part of a multipart/form-data body.
struct MultipartField {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this form instead of `body` (and curl writes the
  // Content-Type with its boundary).
  std::optional<std::vector<MultipartField>> multipart{};
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{300'000};  // the whole exchange, a streamed body included
  // Redirects followed (at most 10) instead of answered.
  bool follow_redirects = false;
  // When set, the peer address of every connection the transfer opens (each
  // redirect's too) must pass; a refused one fails it as a connect error.
  // Such a transfer never reuses a connection.
  std::function<bool(const ::sockaddr* address)> admit_address{};
  // `send` and the event-stream reader: a longer body fails as a `Body`
  // error (0: no limit).
  std::size_t max_body_bytes = 0;
};

enum class HttpErrorKind {
  Builder,      // the client or the request could not be set up
  Connect,      // resolving, connecting or the TLS handshake failed
  Request,      // sending the request failed
  Timeout,      // the connect or the total time limit passed
  Body,         // the response body could not be received completely
  Cancelled,    // the cancellation token fired
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // the client's own text
  std::string cause;    // the underlying cause (libcurl's detail), may be empty
  std::optional<std::string> url;
  // The connection ended before any answer came (an empty reply, a reset
  // before the status line): the server closed it, nothing was refused.
  bool closed_before_answer = false;
  // A `Body` error of our own bound on the body's size, not of the connection.
  bool past_size_bound = false;
  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
  bool is_request() const { return kind == HttpErrorKind::Request; }
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase; empty over HTTP/2
  HttpHeaders headers;
  std::string body;
  std::string url;  // the effective URL
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The most of a refused answer's body (its status outside 2xx) that is read:
// it is read for the cause it names, which never takes more, and a server
// must not make us hold more.
inline constexpr std::size_t max_error_body_bytes = 1 << 20;

// The failure of a body longer than `max_bytes`, the client's bound.
HttpError body_too_large_error(std::size_t max_bytes, std::string url);

// The standard reason phrase of a status ("Not Found"), or "" when none.
std::string_view standard_reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_with_reason(int status);

// A response whose body is read piece by piece as it arrives.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  // Waits until the status line and headers are in. `deadline` bounds the wait
  // only: when it passes, the answer is `Pending` and the transfer lives on.
  enum class Wait { Ready, Pending };
  std::expected<Wait, HttpError> wait_headers(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  int status() const;
  const std::string& reason() const;
  const HttpHeaders& headers() const;
  const std::string& url() const;

  // The next piece of the body. The view stays valid until the next call.
  // An empty view means the body has ended. Same deadline rule as above:
  // a passed deadline gives `Pending`.
  enum class Read { Data, End, Pending };
  struct Chunk {
    Read read = Read::End;
    std::string_view data;
  };
  std::expected<Chunk, HttpError> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Lets `consumer` take received bytes straight from the transfer, before
  // they are copied for `next`: it answers how many of them (from the front)
  // it took, and the rest is handed out by `next` as usual. It is offered
  // bytes only while nothing waits for `next`, so their order is kept. It
  // runs inside `next` and `wait_headers`, on the calling thread.
  void set_direct_consumer(std::function<std::size_t(std::string_view)> consumer);

  // The rest of the body. Longer than `max_bytes` (0: no limit) fails as a
  // `Body` error; no byte for `stall` fails as a `Timeout`; both abort the
  // transfer.
  std::expected<std::string, HttpError> read_all(std::size_t max_bytes = 0,
                                                 std::optional<std::chrono::milliseconds> stall = std::nullopt);

  // At most `max_bytes` of the rest of the body: the transfer is closed once
  // they are in, and what follows them is never read.
  std::expected<std::string, HttpError> read_up_to(std::size_t max_bytes);

  // Aborts the transfer (also done by the destructor).
  void close();

  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}) : options_(options) {}
  // Kept for the callers' "client cannot be built" path: checks libcurl is usable.
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer. A non-2xx status is an
  // answer, not an error; its body is cut at `max_error_body_bytes` (or the
  // client's bound, when smaller).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const framework::CancellationToken* cancel = nullptr) const;

  // Starts the request; the transfer runs as the stream is read.
  std::expected<HttpStream, HttpError> open(HttpRequest request,
                                            std::optional<framework::CancellationToken> cancel = std::nullopt) const;

 private:
  HttpClientOptions options_;
};

}  // namespace zarvo::net
