#pragma once
// What the local HTTP API's routes see of HTTP: a request read whole, an
// answer, and the two ways an answer can come later (once, or as an event
// stream). The server behind them is api_http_server.cpp; nothing else here
// knows it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::api {

struct ApiRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string path;    // the target without its query
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

struct ApiResponse {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the cross-origin ones
};

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

ApiResponse json_response(unsigned status, std::string body);
ApiResponse text_response(unsigned status, std::string body);
// {"error": message, "code": code} ("code" left out when none).
std::string api_error_body(std::string_view message, std::optional<std::string_view> code = std::nullopt);

// The events of one streamed answer, already written as frames: a bounded
// queue with any number of producers and the connection as its one reader.
class ApiEventStream {
 public:
  static constexpr std::size_t CAPACITY = 100;

  // Producers. False when the reader has gone (the frame is dropped).
  bool push(std::string frame);
  // No more frames; the reader ends the answer once it has written the rest.
  void close();
  bool has_room();
  // Runs `resume` once there is room again (at once when there is room now).
  void when_room(std::function<void()> resume);

  // The reader.
  enum class Take { Frames, Empty, Closed };
  // Moves every queued frame into `out`. Empty arms the waker: the next push
  // or close calls it once.
  Take take(std::string& out);
  void set_waker(std::function<void()> waker);
  // The client went away: later pushes fail.
  void reader_left();

 private:
  std::mutex mutex_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  bool reader_gone_ = false;
  bool reader_waiting_ = false;
  std::function<void()> waker_;
  std::function<void()> resume_;
};

// The later answer to one request, given by whichever thread has it. Exactly
// one of `send` and `stream` is called, once.
class ApiReply {
 public:
  virtual ~ApiReply() = default;
  virtual void send(ApiResponse response) = 0;
  // Answers 200 with an event stream fed by `events`.
  virtual void stream(std::shared_ptr<ApiEventStream> events) = 0;
  // `left` runs once if the client goes away before the answer has been
  // written whole (at once when it already has).
  void on_client_left(std::function<void()> left);

 protected:
  void client_left();

 private:
  std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> left_;
};

}  // namespace zarvo::api
