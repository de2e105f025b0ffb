/*
 * Runs HTTP transfers on libcurl, each on a multi handle of its own, driven by the thread that
 * reads the answer. `HttpClient::open` checks the headers and sets the transfer up without sending
 * anything; `wait_headers` and `next` then move it along through `pump`, whose callbacks fill the
 * response state. `read_all`, `read_up_to` and `HttpClient::send` build whole bodies and answers
 * on top of `next`. Closing a stream gives its multi handle back to a process-wide pool, where a
 * later transfer may find a connection still open. A cancel from another thread only sets a flag
 * and wakes the poll.
 */
#include "net/http_client.h"

#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace zarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// The casts matter: `std::tolower` is undefined for a negative `char`, which a byte above 0x7f
// becomes where `char` is signed.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- process-wide libcurl state ---------------------------------------------

// DNS answers and TLS sessions are shared by every transfer through one share
// object. Connections live in the connection cache of a multi handle; idle
// multi handles are pooled (last in, first out), so consecutive calls to a
// host find its connection still open, while concurrent calls each get their
// own handle.
class CurlGlobal {
 public:
  // Never destroyed: transfers may still run on other threads while static
  // objects are torn down, and pooled handles must stay reachable.
  static CurlGlobal& get() {
    // A function-local static is initialised once even when several threads arrive together, so
    // `curl_global_init` in the constructor runs a single time.
    static CurlGlobal* global = new CurlGlobal;
    return *global;
  }

  CURLSH* share() const { return share_; }

  // The caller owns the handle alone until it gives it back with `release_multi`. The result is
  // null when the pool is empty and libcurl cannot make a new one, so callers must check it.
  CURLM* acquire_multi() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  // The easy handle must already be removed from `multi`, or the next user would drive somebody
  // else's transfer. With 16 handles idle, a seventeenth is destroyed together with its cached
  // connections.
  void release_multi(CURLM* multi) {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < max_idle) {
      idle_.push_back(multi);
      return;
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr std::size_t max_idle = 16;

  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // The lock callbacks are set before anything is marked as shared, since transfers on several
    // threads use the share object at once.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Each kind of shared data maps to its own mutex (DNS is 3, TLS sessions 4), so a name lookup
  // does not wait for a session lookup. The access argument is ignored: readers exclude one
  // another too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlGlobal*>(self)->locks_[static_cast<std::size_t>(data) % lock_count].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlGlobal*>(self)->locks_[static_cast<std::size_t>(data) % lock_count].unlock();
  }

  static constexpr std::size_t lock_count = 8;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, lock_count> locks_;
  std::mutex pool_mutex_;
  std::vector<CURLM*> idle_;
};

// The cancel callback may run on another thread at any time; it reaches the
// multi handle only through this guard, which the transfer clears before it
// lets the handle go.
struct WakeGuard {
  std::mutex mutex;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  // The flag is set before the wakeup, so a poll that returns because of it finds the flag on the
  // next turn of `pump`. Holding the mutex during the wakeup keeps `close` from giving the handle
  // to another transfer meanwhile. A wakeup that comes just before the poll is not lost: libcurl
  // makes that poll return at once.
  void fire() {
    cancelled.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

// Fixed wording for the common connection failures keeps their text the same on every platform;
// the rest take the system's text in lower case.
std::string os_error_text(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED: return "connection refused";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "host is unreachable";
    case ETIMEDOUT: return "connection timed out";
    case ECONNRESET: return "connection reset by peer";
    case ENOTCONN: return "socket is not connected";
    default: break;
  }
  std::string text = std::strerror(static_cast<int>(os_errno));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The first match wins when a name is repeated. The view points into `headers` and is good only
// while that list stays unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// The registered status codes; unregistered ones (such as 529) have no phrase.
std::string_view standard_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Empty means "no phrase known", which `status_with_reason` replaces: 404 gives "404 Not
    // Found", 529 gives "529 <unknown status code>".
    default: return "";
  }
}

std::string status_with_reason(int status) {
  auto reason = standard_reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// ---- one transfer -------------------------------------------------------------

struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  // libcurl reads the body from here while sending and makes no copy, so it must stay unchanged
  // until the easy handle is gone.
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // Response state, filled by the callbacks.
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  bool headers_done = false;
  std::string effective_url;
  std::string body;       // received, not yet handed out
  std::string delivered;  // handed out by the last `next`
  // The transfer waits while this much is received and not yet handed out:
  // a fast server cannot grow the buffer without bound, and the two buffers
  // keep one size for the whole transfer instead of growing (and being
  // copied) again and again.
  // Both small enough to stay in cache while the reader parses them; the
  // receive buffer (libcurl's, 16 KiB by default) lets one read take a whole
  // piece of a fast stream.
  static constexpr std::size_t max_buffered = 64 * 1024;
  static constexpr long receive_buffer = 64 * 1024;
  // Set when `on_body` refused bytes. Nothing more arrives until `next` has emptied the buffer and
  // resumed the transfer.
  bool paused = false;
  bool resuming = false;
  // Gets body bytes straight from the callback and returns how many it took; the rest is buffered
  // for `next`.
  std::function<std::size_t(std::string_view)> direct_consumer;

  bool started = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool closed = false;

  // Shared with the cancel callback, so one that runs late still finds a live guard, with a null
  // `multi`.
  std::shared_ptr<WakeGuard> wake = std::make_shared<WakeGuard>();
  std::optional<framework::CancellationToken> cancel;
  std::uint64_t cancel_callback = 0;
  bool follow_redirects = false;
  std::function<bool(const ::sockaddr*)> admit_address;

  // libcurl calls this for each address before connecting. `CURL_SOCKET_BAD` refuses that address,
  // and libcurl goes on to the next one if the host has more. When none is left the transfer ends
  // as a failed connect. `SOCK_CLOEXEC` keeps the socket out of child programs.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* impl = static_cast<Impl*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (impl->admit_address && !impl->admit_address(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  ~Impl() { close(); }

  // May be called repeatedly. The order matters: first the cancel callback loses its way to the
  // multi handle, then the easy handle leaves it, and only then may another transfer take it from
  // the pool. The status, headers, URL and received bytes stay readable afterwards.
  void close() {
    if (closed) return;
    closed = true;
    if (cancel && cancel_callback) cancel->remove_callback(cancel_callback);
    {
      std::lock_guard lock(wake->mutex);
      wake->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    // A transfer that ended cleanly leaves its connection in the multi's
    // cache for the next call; an aborted one closed it already.
    if (multi) CurlGlobal::get().release_multi(multi);
    // The easy handle refers to the header list and the form, so both are freed after it.
    if (header_list) curl_slist_free_all(header_list);
    if (mime) curl_mime_free(mime);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
    mime = nullptr;
  }

  // Returning the full count accepts the bytes; any count that differs, apart from the pause code,
  // makes libcurl abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view bytes(data, size * count);
    // The direct consumer is used only while nothing is buffered. Otherwise new bytes would
    // overtake older ones still waiting for `next`.
    if (impl->direct_consumer && impl->body.empty() && !impl->resuming) {
      // The `min` guards against a consumer that reports more than it was given, since removing
      // more than the view holds is undefined.
      bytes.remove_prefix(std::min(impl->direct_consumer(bytes), bytes.size()));
      if (bytes.empty()) return size * count;
    } else if (impl->body.size() >= max_buffered) {
      // libcurl keeps these bytes and offers them again once resumed.
      impl->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Room for the worst case: with 65,535 bytes waiting a piece is still accepted, and 65,536
    // more make 131,071, just under the 131,072 reserved.
    if (impl->body.capacity() < max_buffered) impl->body.reserve(max_buffered + receive_buffer);
    impl->body.append(bytes);
    return size * count;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after 1xx or a redirect): start over.
      impl->headers.clear();
      impl->reason.clear();
      // For "HTTP/1.1 404 Not Found" the rest after the first space is "404 Not Found": status
      // 404, reason from its fifth character on. HTTP/2 sends no phrase, so the reason stays empty
      // there.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        impl->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
        if (rest.size() > 4) impl->reason = std::string(rest.substr(4));
      }
    } else if (line.empty()) {
      // A redirect that will be followed is not the answer.
      bool redirect = impl->follow_redirects && impl->status >= 300 && impl->status < 400 &&
                      find_header(impl->headers, "Location").has_value();
      // An interim 1xx block ends with an empty line as well but is not the answer; the status
      // line that follows clears it. A 304 without a "Location" counts as the answer even when
      // redirects are followed.
      if (impl->status >= 200 && !redirect) impl->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Names keep the case they were sent in, and repeated headers stay separate entries in order
      // of arrival.
      impl->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
  }

  // Sorts a libcurl failure by the stage it happened in. `cause` holds the short reason and
  // `message` adds the URL, as in "error sending request for url (...): connection refused".
  HttpError error_for(CURLcode code) const {
    HttpError e;
    e.url = url;
    // The error buffer usually says more than the generic text for the code, but libcurl may leave
    // it empty.
    std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    long os_errno = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = HttpErrorKind::Timeout;
        e.cause = "operation timed out";
        e.message = fmt::format("error sending request for url ({}): operation timed out", url);
        return e;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        e.kind = HttpErrorKind::Connect;
        e.cause = fmt::format("dns error: failed to lookup address information: {}", detail);
        break;
      case CURLE_COULDNT_CONNECT:
        e.kind = HttpErrorKind::Connect;
        e.cause = os_errno ? os_error_text(os_errno) : detail;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        e.kind = HttpErrorKind::Connect;
        e.cause = detail;
        break;
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        e.kind = HttpErrorKind::Request;
        e.cause = os_errno ? os_error_text(os_errno) : detail;
        // "Got nothing" means the server closed the connection without sending a single byte of an
        // answer.
        e.closed_before_answer = code == CURLE_GOT_NOTHING;
        break;
      case CURLE_RECV_ERROR:
        // The same receive error counts against the body once the headers are in, and against the
        // request before that.
        e.kind = headers_done ? HttpErrorKind::Body : HttpErrorKind::Request;
        e.cause = os_errno ? os_error_text(os_errno) : detail;
        // A status of 0 means no status line has come. After a 1xx or a redirect the status is
        // set, so such a failure is not reported as closed before any answer.
        e.closed_before_answer = !headers_done && status == 0;
        break;
      case CURLE_PARTIAL_FILE:
        e.kind = HttpErrorKind::Body;
        e.cause = detail;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        e.kind = HttpErrorKind::Builder;
        e.cause = detail;
        e.message = fmt::format("builder error for url ({}): {}", url, detail);
        return e;
      default:
        e.kind = HttpErrorKind::Other;
        e.cause = detail;
        break;
    }
    const char* what = e.kind == HttpErrorKind::Body ? "error decoding response body" : "error sending request";
    e.message = fmt::format("{} for url ({}): {}", what, url, e.cause);
    return e;
  }

  HttpError cancelled_error() const {
    return HttpError{HttpErrorKind::Cancelled, fmt::format("request cancelled for url ({})", url), "cancelled", url};
  }

  enum class Pump { Progress, Pending };

  // Drives the transfer until `ready()` holds, the transfer ends, or the
  // deadline passes.
  template <class Ready>
  std::expected<Pump, HttpError> pump(Ready ready, std::optional<Clock::time_point> deadline) {
    while (true) {
      // Checked ahead of `ready()`, so a cancelled transfer hands out nothing more, not even bytes
      // already buffered.
      if (wake->cancelled.load(std::memory_order_acquire)) {
        close();
        return std::unexpected(cancelled_error());
      }
      // Answering from what is already there leaves the network alone. The transfer advances only
      // while a caller waits, which also holds back a server faster than its reader.
      if (ready() || finished) return Pump::Progress;
      int running = 0;
      // The header and body callbacks run inside this call, on this thread, so the response state
      // needs no lock.
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finished = true;
        result = CURLE_OUT_OF_MEMORY;
        return std::unexpected(HttpError{HttpErrorKind::Other, curl_multi_strerror(mc), curl_multi_strerror(mc), url});
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) {
        char* eff = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
        // Copied, because the string belongs to the easy handle and `url()` must still work after
        // that is cleaned up.
        if (eff) effective_url = eff;
        if (result != CURLE_OK) return std::unexpected(error_for(result));
        // A transfer that ended well has no more headers to wait for, so `wait_headers` must not
        // go on waiting.
        headers_done = true;
        return Pump::Progress;
      }
      if (ready()) return Pump::Progress;
      int timeout_ms = 1000;
      if (deadline) {
        // The deadline is looked at after the transfer had its turn, so even one already past
        // gives a single non-blocking try. Part milliseconds are cut: 0.4 ms left counts as 0 and
        // gives `Pending`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Pump::Pending;
        // With 2500 ms left and a quiet server the waits are at most 1000, 1000 and 500 ms.
        timeout_ms = static_cast<int>(std::min<long long>(left, timeout_ms));
      }
      curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

// `Pending` leaves the transfer running, so the caller may wait again with a new deadline.
std::expected<HttpStream::Wait, HttpError> HttpStream::wait_headers(std::optional<Clock::time_point> deadline) {
  if (impl_->closed) return std::unexpected(impl_->cancelled_error());
  auto r = impl_->pump([this] { return impl_->headers_done; }, deadline);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r == Impl::Pump::Pending) return Wait::Pending;
  // The transfer may still be running when its headers are complete, so the address reached after
  // redirects is fetched here rather than at its end.
  if (impl_->effective_url.empty()) {
    char* eff = nullptr;
    curl_easy_getinfo(impl_->easy, CURLINFO_EFFECTIVE_URL, &eff);
    impl_->effective_url = eff ? eff : impl_->url;
  }
  return Wait::Ready;
}

int HttpStream::status() const { return impl_->status; }
const std::string& HttpStream::reason() const { return impl_->reason; }
const HttpHeaders& HttpStream::headers() const { return impl_->headers; }
const std::string& HttpStream::url() const { return impl_->effective_url.empty() ? impl_->url : impl_->effective_url; }

std::expected<HttpStream::Chunk, HttpError> HttpStream::next(std::optional<Clock::time_point> deadline) {
  auto& impl = *impl_;
  if (impl.closed) {
    // A stream closed by a cancel keeps answering with that error; one closed by its owner reads
    // as ended.
    if (impl.wake->cancelled) return std::unexpected(impl.cancelled_error());
    return Chunk{Read::End, {}};
  }
  auto r = impl.pump([&impl] { return !impl.body.empty(); }, deadline);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r == Impl::Pump::Pending) return Chunk{Read::Pending, {}};
  // `pump` made progress though no bytes are waiting, so the transfer has finished.
  if (impl.body.empty()) return Chunk{Read::End, {}};
  // Swap rather than copy: the caller reads this piece while the next fills.
  impl.delivered.clear();
  // The buffers trade places with their capacity, so later pieces usually need no new allocation.
  std::swap(impl.delivered, impl.body);
  if (impl.paused) {
    // Cleared before resuming, because libcurl may call `on_body` from within `curl_easy_pause`
    // and fill the buffer again. Clearing it afterwards would wipe out that new pause, and the
    // transfer would never be resumed.
    impl.paused = false;
    // What libcurl hands over as it resumes comes after the piece handed out
    // here: it waits behind it, never going to the direct consumer.
    impl.resuming = true;
    curl_easy_pause(impl.easy, CURLPAUSE_CONT);
    impl.resuming = false;
  }
  return Chunk{Read::Data, impl.delivered};
}

// Bytes that came in together with the headers are already buffered and still go through `next`
// first. The consumer runs inside the calls that drive the transfer, on the reader's thread.
void HttpStream::set_direct_consumer(std::function<std::size_t(std::string_view)> consumer) {
  impl_->direct_consumer = std::move(consumer);
}

void HttpStream::close() { impl_->close(); }

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  // Sets libcurl up before the first transfer needs it.
  CurlGlobal::get();
  return HttpClient(options);
}

// Compares ASCII ranges directly, so the locale plays no part; spaces, colons, NUL and bytes above
// 0x7f are refused.
bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

namespace {

// A header line is sent as "name: value" CRLF: a CR or LF inside either would
// start a header of the caller's choosing, and NUL cuts the line short. Tab is
// the one control character a value may hold.
bool header_value_byte_ok(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }


// Gives the message for the first bad header, or nothing when every header may be sent.
std::optional<std::string> header_fault(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (!is_http_token(h.name)) {
      return "invalid HTTP header name: a name must be a token (letters, digits and !#$%&'*+-.^_`|~)";
    }
    if (!std::all_of(h.value.begin(), h.value.end(), [](unsigned char c) { return header_value_byte_ok(c); })) {
      // The value is not quoted: it is often a key.
      return fmt::format("invalid value for HTTP header `{}`: it holds a control character (such as a line break)",
                         h.name);
    }
  }
  return std::nullopt;
}

}  // namespace

// Only prepares the transfer; connecting and sending begin with the first `wait_headers` or
// `next`. On an early return the destructor of `impl` frees whatever was set up so far.
std::expected<HttpStream, HttpError> HttpClient::open(HttpRequest request,
                                                      std::optional<framework::CancellationToken> cancel) const {
  if (auto fault = header_fault(request.headers)) {
    return std::unexpected(HttpError{HttpErrorKind::Builder, std::move(*fault), "", request.url});
  }
  auto impl = std::make_unique<HttpStream::Impl>();
  auto& global = CurlGlobal::get();
  impl->url = request.url;
  impl->easy = curl_easy_init();
  if (!impl->easy) {
    return std::unexpected(HttpError{HttpErrorKind::Builder, "failed to create an HTTP transfer", "", request.url});
  }
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, impl->url.c_str());
  // Without this libcurl may use signals for its timeouts, which does not work in a program with
  // many threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, global.share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->error_buffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // libcurl takes 0 as no limit on the whole transfer.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, HttpStream::Impl::receive_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.follow_redirects) {
    impl->follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (options_.admit_address) {
    // The check judges the peer we connect to. Through a proxy that is the
    // proxy, and the real target would go unchecked: a client that checks
    // addresses never takes one from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    impl->admit_address = options_.admit_address;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpStream::Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, impl.get());
    // A reused connection opens no socket and would skip the address check, so each transfer
    // connects anew. The option after it closes the connection at the end rather than leaving it
    // in the pooled handle.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  for (const auto& h : request.headers) {
    // libcurl copies the line, so the temporary string may go.
    impl->header_list = curl_slist_append(impl->header_list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);
  if (request.multipart) {
    impl->mime = curl_mime_init(e);
    for (const auto& field : *request.multipart) {
      curl_mimepart* part = curl_mime_addpart(impl->mime);
      curl_mime_name(part, field.name.c_str());
      // Copies the data, unlike the plain body below, so the fields need not outlive this call.
      curl_mime_data(part, field.data.data(), field.data.size());
      if (field.filename) curl_mime_filename(part, field.filename->c_str());
      if (field.content_type) curl_mime_type(part, field.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, impl->mime);
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl that no body follows; with only the verb changed it would wait for the bytes a
    // "Content-Length" announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Moved into place before its address is taken. The explicit size lets the body hold NUL bytes
    // or be empty.
    impl->request_body = std::move(request.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, impl->request_body.data());
    // Replaces just the verb: a DELETE or PUT is sent the way a POST is.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  impl->multi = global.acquire_multi();
  if (!impl->multi) {
    return std::unexpected(HttpError{HttpErrorKind::Builder, "failed to create an HTTP transfer", "", request.url});
  }
  // Set before the callback is registered, so a cancel that comes right after finds a handle to
  // wake.
  impl->wake->multi = impl->multi;
  curl_multi_add_handle(impl->multi, e);
  if (cancel) {
    impl->cancel = std::move(cancel);
    // The callback holds the guard and not the stream, which may be destroyed before the token is.
    impl->cancel_callback = impl->cancel->on_cancel([wake = impl->wake] { wake->fire(); });
  }
  return HttpStream(std::move(impl));
}

HttpError body_too_large_error(std::size_t max_bytes, std::string url) {
  HttpError error{HttpErrorKind::Body, fmt::format("the response body exceeds {} bytes", max_bytes), "",
                  std::move(url)};
  // Lets a caller tell an oversized answer from other body failures without reading the message.
  error.past_size_bound = true;
  return error;
}

// A bound of 0 means none. An answer past the bound is an error, and the part already read is
// dropped.
std::expected<std::string, HttpError> HttpStream::read_all(std::size_t max_bytes,
                                                           std::optional<std::chrono::milliseconds> stall) {
  std::string body;
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Renewed for each piece: `stall` limits the silence between pieces, not the time for the
    // whole body.
    if (stall) deadline = std::chrono::steady_clock::now() + *stall;
    auto chunk = next(deadline);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->read == Read::End) return body;
    // Possible only with a deadline, so `stall` holds a value here.
    if (chunk->read == Read::Pending) {
      close();
      return std::unexpected(HttpError{HttpErrorKind::Timeout,
                                       fmt::format("no data received for {} ms", stall->count()), "", url()});
    }
    // `body` never exceeds the bound, so the subtraction cannot wrap. With a bound of 100 and 60
    // bytes read, a piece of 40 fits and one of 41 fails.
    if (max_bytes != 0 && chunk->data.size() > max_bytes - body.size()) {
      close();
      return std::unexpected(body_too_large_error(max_bytes, url()));
    }
    body.append(chunk->data);
  }
}

// Cuts the body short where `read_all` would fail: with a limit of 100 and 90 bytes read, a piece
// of 30 adds only its first 10.
std::expected<std::string, HttpError> HttpStream::read_up_to(std::size_t max_bytes) {
  std::string body;
  while (body.size() < max_bytes) {
    auto chunk = next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->read == Read::End) return body;
    body.append(chunk->data.substr(0, max_bytes - body.size()));
  }
  // Drops the rest of the answer instead of receiving it; a limit of 0 comes straight here and
  // gives an empty body.
  close();
  return body;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const framework::CancellationToken* cancel) const {
  auto stream = open(request, cancel ? std::optional(*cancel) : std::nullopt);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Without a deadline the wait cannot end as `Pending`, so checking for an error is enough.
  if (auto ready = stream->wait_headers(); !ready) return std::unexpected(std::move(ready.error()));
  HttpResponse response;
  const int status = stream->status();
  const std::size_t bound = options_.max_body_bytes;
  // Only a 2xx body must be complete. Any other is cut at the smaller of the two limits, even when
  // the client sets none, so a huge error page still yields its status and opening text.
  auto body = status >= 200 && status <= 299
                  ? stream->read_all(bound)
                  : stream->read_up_to(bound == 0 ? max_error_body_bytes : std::min(bound, max_error_body_bytes));
  if (!body) return std::unexpected(std::move(body.error()));
  response.body = std::move(*body);
  response.status = stream->status();
  response.reason = stream->reason();
  response.headers = stream->headers();
  response.url = stream->url();
  return response;
}

}  // namespace zarvo::net
