/*
 * Sends HTTP requests to a server under test in two ways. `http_call` runs a whole exchange
 * through libcurl, whose callbacks fill the reply while the transfer runs. `RawConnection` holds
 * one loopback socket and adds what most of its reads receive to a shared buffer, so those reads
 * answer everything so far, not just the new bytes. A descriptor of -1 marks a closed connection,
 * and the methods check for it before touching the socket.
 */
#include "http_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zarvo::testing {

namespace {

// libcurl may deliver the body in several pieces, so each is appended. Returning anything but the
// full byte count would abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line, such as `HTTP/1.1 200 OK`, has no colon and is
// skipped. The split is at the first colon, so a value like `localhost:80` stays whole; a repeated
// name keeps its last value.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The lambda takes an unsigned char because `tolower` is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

}  // namespace

HttpReply http_call(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this libcurl would wait for the body that a HEAD reply announces but does not carry.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (body) {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) reply.error = curl_easy_strerror(code);
  // Stays 0 when no response arrived, for example after a refused connection.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list has to outlive the transfer, because libcurl does not copy it.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

RawConnection::RawConnection(int port, const std::string& request, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to come before `connect`, since TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return;
  }
  (void)send(request);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // One call may take just part of the bytes, hence the loop. `MSG_NOSIGNAL` turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// These bytes go straight to the caller and are not added to `received_`, so later buffered reads
// do not include them.
std::optional<std::string> RawConnection::read_chunk(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
  char buffer[16384];
  auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The end of the connection shows up only after pending bytes have been read, so they are drained
// into `received_` first. A server that keeps sending past the deadline gives false.
bool RawConnection::peer_closed_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

RawConnection::~RawConnection() { close(); }

// Without a text to look for, this waits out the whole timeout even if bytes come early, unless
// the connection ends.
std::string RawConnection::read_some(std::chrono::milliseconds timeout) { return read_for(timeout, std::nullopt); }

std::string RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  return read_for(timeout, text);
}

std::string RawConnection::read_for(std::chrono::milliseconds timeout, std::optional<std::string_view> until) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The buffer is searched before the socket is read, so text that arrived earlier returns at
  // once. Searching all of it also finds text split across two reads.
  while (fd_ >= 0 && !(until && received_.find(*until) != std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

std::string RawConnection::read_all(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline may pass between the loop's check and this line; a negative timeout would make
    // `poll` wait forever, so it gets at least 1 ms.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    char buffer[16384];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

void RawConnection::widen_receive_buffer() {
  int size = 4 * 1024 * 1024;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing: the destructor closes again after an explicit `close`, when
  // the number may already belong to another descriptor.
  fd_ = -1;
}

}  // namespace zarvo::testing
