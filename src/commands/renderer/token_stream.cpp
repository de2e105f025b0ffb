#include "commands/renderer/token_stream.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "commands/renderer/markdown_streamer.h"

namespace zarvo::commands::renderer {

namespace {

constexpr std::string_view DEFAULT_THEME = "InspiredGitHub";

struct KeyedStream {
  std::mutex mutex;  // one call of a stream at a time
  std::optional<MarkdownStreamer> streamer;
};

class KeyedStreams {
 public:
  std::shared_ptr<KeyedStream> get(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      order_.splice(order_.end(), order_, it->second.second);
      return it->second.first;
    }
    while (streams_.size() >= MAX_KEYED_STREAMS && !order_.empty()) {
      streams_.erase(order_.front());
      order_.pop_front();
    }
    auto stream = std::make_shared<KeyedStream>();
    order_.push_back(id);
    streams_.emplace(id, std::make_pair(stream, std::prev(order_.end())));
    return stream;
  }
  void forget(const std::string& id, const std::shared_ptr<KeyedStream>& stream) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.first != stream) return;
    order_.erase(it->second.second);
    streams_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::pair<std::shared_ptr<KeyedStream>, std::list<std::string>::iterator>> streams_;
};

KeyedStreams& keyed_streams() {
  static KeyedStreams streams;
  return streams;
}

thread_local std::optional<MarkdownStreamer> thread_streamer;
thread_local bool thread_streamer_borrowed = false;

struct Borrow {
  bool& flag;
  explicit Borrow(bool& f) : flag(f) { flag = true; }
  ~Borrow() { flag = false; }
};

template <class Op>
std::string with_streamer(const std::optional<std::string>& stream_id, bool forget_after, Op op,
                          std::string_view internal_error) {
  try {
    if (stream_id) {
      std::string id = stream_id->substr(0, MAX_STREAM_ID_BYTES);
      auto stream = keyed_streams().get(id);
      std::lock_guard lock(stream->mutex);
      if (!stream->streamer) {
        auto created = MarkdownStreamer::create(DEFAULT_THEME);
        if (!created) return std::string(internal_error);
        stream->streamer.emplace(std::move(*created));
      }
      std::string html = op(*stream->streamer);
      if (forget_after) keyed_streams().forget(id, stream);
      return html;
    }
    if (thread_streamer_borrowed) return std::string(internal_error);
    if (!thread_streamer) {
      auto created = MarkdownStreamer::create(DEFAULT_THEME);
      if (!created) return std::string(internal_error);
      thread_streamer.emplace(std::move(*created));
    }
    Borrow borrow(thread_streamer_borrowed);
    return op(*thread_streamer);
  } catch (...) {
    return std::string(internal_error);
  }
}

}  // namespace

std::string stream_token_html(std::string_view token, const std::optional<std::string>& stream_id) {
  return with_streamer(
      stream_id, false,
      [&](MarkdownStreamer& streamer) {
        auto out = streamer.process_chunk(token);
        if (!out) return "<p class=\"error\">Error processing markdown: " + out.error().text() + "</p>";
        return std::move(out->html);
      },
      "<p class=\"error\">Internal error: Markdown streaming failed</p>");
}

std::string flush_thread_streamer(const std::optional<std::string>& stream_id) {
  return with_streamer(
      stream_id, true,
      [&](MarkdownStreamer& streamer) {
        auto out = streamer.flush();
        if (!out) return "<p class=\"error\">Error flushing markdown: " + out.error().text() + "</p>";
        return std::move(*out);
      },
      "<p class=\"error\">Internal error: Markdown flush failed</p>");
}

}  // namespace zarvo::commands::renderer
