#pragma once
// The loopback HTTP server of the local API: its own I/O threads, a listener
// bound when the server starts, and connections that hand every request to
// the router. Requests are bounded where they enter: headers, body, the time
// to send them, idle keep-alive, the number of connections, and a stream
// reader that stops reading.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zarvo::api {

struct ApiRouterState;

// Where a client's requests are bounded. The defaults are the server's; a
// test gives shorter times.
struct ApiHttpLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds request_read_timeout{30'000};  // from a request's first byte to its last
  std::chrono::milliseconds header_timeout{10'000};        // from a request's first byte to the end of its head
  std::chrono::milliseconds idle_timeout{60'000};          // a kept-alive connection between requests
  std::chrono::milliseconds write_timeout{60'000};         // an answer or stream frame the client does not take
  std::chrono::milliseconds stream_keep_alive{15'000};     // silence before a stream's keep-alive comment
  // At the cap, the connection idle the longest (between requests, still in
  // its head, or serving a request without the key) is closed to make room;
  // with none of those a new one is refused.
  int max_connections = 256;
};

class ApiHttpServer : public std::enable_shared_from_this<ApiHttpServer> {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and serves; the error is
  // "Failed to bind API server to 127.0.0.1:P: <cause>". A port still in use
  // is tried again for up to `in_use_grace`: a listener just closed stays
  // open while a child process being spawned holds a copy of it.
  static std::expected<std::shared_ptr<ApiHttpServer>, std::string> start(
      std::shared_ptr<ApiRouterState> state, std::uint16_t port, ApiHttpLimits limits = {},
      std::chrono::milliseconds in_use_grace = std::chrono::milliseconds{0});
  ~ApiHttpServer();

  // Closes the listener and returns once it is closed; open connections end
  // on their own (a held chat or stream keeps its connection).
  void stop_accepting();
  // The server is stopped or its key changed: idle connections close at
  // once, an answer being prepared goes out with "Connection: close", no
  // further request is served, and a stream runs to its end.
  void close_connections();
  // Ends every connection and waits for the I/O threads (the process is ending).
  void shutdown();
  std::uint16_t port() const;

  // The open connections by what they do now, for a look from outside.
  struct ConnectionCounts {
    int idle = 0;     // between requests
    int heading = 0;  // reading a request's head
    int busy = 0;     // serving a request
  };
  ConnectionCounts connection_counts() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;

  ApiHttpServer();
};

}  // namespace zarvo::api
