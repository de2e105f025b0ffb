#pragma once
// A plain HTTP client for the local API's tests: libcurl for whole
// exchanges, a raw socket where a test must control when it reads or leaves.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::testing {

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // libcurl's, when the exchange failed
};

HttpReply http_call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                    const std::optional<std::string>& body = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One request written on a fresh loopback connection; the caller reads (or
// not) and closes.
class RawConnection {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer before connecting.
  RawConnection(int port, const std::string& request, int receive_buffer = 0);
  ~RawConnection();
  // Everything until the server closes or `timeout` passes.
  std::string read_all(std::chrono::milliseconds timeout);
  // What arrives within `timeout`, appended to what was read before.
  std::string read_some(std::chrono::milliseconds timeout);
  // Reads until what was read holds `text`, the server ends the connection,
  // or `timeout` passes; answers everything read.
  std::string read_until(std::string_view text, std::chrono::milliseconds timeout);
  // The bytes of one read, as soon as any arrive: empty after `timeout`,
  // none once the server has ended the connection.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout);
  // More bytes on the same connection; false once the server has gone.
  bool send(const std::string& bytes);
  // True when the server ends the connection within `timeout` (what it
  // sends first is kept for `read_some`).
  bool peer_closed_within(std::chrono::milliseconds timeout);
  void close();
  // A reader that stalled with a small buffer reads at full speed again.
  void widen_receive_buffer();
  bool connected() const { return fd_ >= 0; }

 private:
  // Reads for `timeout`, or until what was read holds `until`.
  std::string read_for(std::chrono::milliseconds timeout, std::optional<std::string_view> until);
  int fd_ = -1;
  std::string received_;
};

}  // namespace zarvo::testing
