/*
 * Builds the plain responses and links the code that produces an answer to the connection that
 * writes it. ApiEventStream is a queue of frames: a push wakes a reader that found it empty, and a
 * read resumes a producer that was held back. ApiReply passes on the client's leaving. Callbacks
 * are taken out under the mutex and called after it is released, because they may come back into
 * the same object.
 */
#include "api/api_http.h"

#include "json/json.h"

namespace zarvo::api {

// Names are compared exactly, case included, and the first match wins. The pointer is into this
// request and lives no longer than its headers.
const std::string* ApiRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

ApiResponse json_response(unsigned status, std::string body) {
  return ApiResponse{status, std::string(JSON_CONTENT_TYPE), std::move(body), {}};
}

ApiResponse text_response(unsigned status, std::string body) {
  return ApiResponse{status, std::string(TEXT_CONTENT_TYPE), std::move(body), {}};
}

std::string api_error_body(std::string_view message, std::optional<std::string_view> code) {
  std::string out = "{\"error\":";
  json::append_quoted(out, message);
  if (code) {
    out += ",\"code\":";
    json::append_quoted(out, *code);
  }
  out += "}";
  return out;
}

// The capacity is not enforced here: one projection may add several frames after has_room() said
// yes. The waker is called once for each wait of the reader, not for each frame.
bool ApiEventStream::push(std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (reader_gone_ || closed_) return false;
    frames_.push_back(std::move(frame));
    if (reader_waiting_) {
      reader_waiting_ = false;
      wake = waker_;
    }
  }
  if (wake) wake();
  return true;
}

void ApiEventStream::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (reader_waiting_) {
      reader_waiting_ = false;
      wake = waker_;
    }
  }
  if (wake) wake();
}

bool ApiEventStream::has_room() {
  std::lock_guard lock(mutex_);
  return frames_.size() < CAPACITY;
}

// Runs `resume` at once if there is room or the reader has gone. One callback is kept, so a later
// one replaces it.
void ApiEventStream::when_room(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= CAPACITY && !reader_gone_) {
      resume_ = std::move(resume);
      return;
    }
  }
  resume();
}

ApiEventStream::Take ApiEventStream::take(std::string& out) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) {
      if (closed_) return Take::Closed;
      // Set under the lock that saw the queue empty, so no push can slip in between without waking
      // the reader.
      reader_waiting_ = true;
      return Take::Empty;
    }
    // Appends all waiting frames to `out` in order, so one read frees the whole queue.
    for (auto& frame : frames_) out += frame;
    frames_.clear();
    resume = std::exchange(resume_, {});
  }
  if (resume) resume();
  return Take::Frames;
}

void ApiEventStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void ApiEventStream::reader_left() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    frames_.clear();
    waker_ = {};
    resume = std::exchange(resume_, {});
  }
  // A producer held back for room learns at its next push that nobody reads.
  if (resume) resume();
}

// A client that has already left is reported at once, on the caller's thread.
void ApiReply::on_client_left(std::function<void()> left) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      left_ = std::move(left);
      return;
    }
  }
  left();
}

void ApiReply::client_left() {
  std::function<void()> left;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    left = std::exchange(left_, {});
  }
  if (left) left();
}

}  // namespace zarvo::api
