#include "commands/renderer/token_stream.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <mutex>

#include "commands/renderer/markdown_streamer.h"

namespace zarvo::commands::renderer {

namespace {

constexpr std::string_view DEFAULT_THEME = "InspiredGitHub";
constexpr std::string_view STREAMING_FAILED = "<p class=\"error\">Internal error: Markdown streaming failed</p>";
constexpr std::string_view FLUSH_FAILED = "<p class=\"error\">Internal error: Markdown flush failed</p>";

struct KeyedStream {
  std::mutex mutex;  // one call of a stream at a time
  std::optional<MarkdownStreamer> streamer;
  std::uint64_t next_sequence = 0;
  std::map<std::uint64_t, std::string> early;  // pieces waiting for an earlier one
  std::size_t early_bytes = 0;
  std::optional<std::uint64_t> flush_at;  // a flush that came before its pieces
  std::uint64_t handled = 0;              // pieces handled, held or repeated ones too
  std::optional<std::uint64_t> flush_after;  // a flush waiting for this many pieces
  bool done = false;                      // flushed; a later call starts a new stream

  std::string render(std::string_view token) {
    auto out = streamer->process_chunk(token);
    if (!out) return error_paragraph("Error processing markdown: ", out.error());
    return std::move(out->html);
  }
  std::string finish() {
    done = true;
    auto out = streamer->flush();
    if (!out) return error_paragraph("Error flushing markdown: ", out.error());
    return std::move(*out);
  }
  // Renders the held pieces that are next in order, and the flush once its
  // place is reached; with `skip_gaps`, every held piece.
  std::string drain(bool skip_gaps) {
    std::string html;
    while (!early.empty() && (skip_gaps || early.begin()->first == next_sequence)) {
      auto first = early.begin();
      html += render(first->second);
      next_sequence = first->first + 1;
      early_bytes -= first->second.size();
      early.erase(first);
    }
    if (flush_at && (skip_gaps || next_sequence >= *flush_at)) html += finish();
    return html;
  }
  // Every held piece, then the end of the stream.
  std::string end() {
    std::string html = drain(true);
    return done ? html : html + finish();
  }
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

// Page-chosen ids and window labels live in separate key spaces.
std::string stream_key(const TokenStreamCall& call) {
  return call.stream_id ? "id:" + call.stream_id->substr(0, MAX_STREAM_ID_BYTES) : "window:" + call.window;
}

// Where each stream's arrivals stand: its current answer, how many piece
// calls of it came, which places came (a repeated piece, which the stream
// drops, is no new place) and the place the next piece without one takes. A
// flush that names more places than came leaves the answer open for the late
// ones. Bounded as the streams are, the least recently used forgotten.
class Arrivals {
 public:
  TokenStreamCall place(TokenStreamCall call, bool flush) {
    std::lock_guard lock(mutex_);
    const std::string key = stream_key(call);
    auto it = places_.find(key);
    if (it == places_.end()) {
      while (places_.size() >= MAX_KEYED_STREAMS && !order_.empty()) {
        places_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(key);
      it = places_.emplace(key, Place{.at = std::prev(order_.end())}).first;
    } else {
      order_.splice(order_.end(), order_, it->second.at);
    }
    Place& place = it->second;
    call.answer = place.answer;
    if (!call.sequence && !flush) call.sequence = place.next;
    if (flush && !call.sequence) {
      // The stream waits for the piece calls before it, then ends.
      call.pieces_before = place.calls;
      place.next_answer();
      return call;
    }
    if (flush) {
      place.closing_at = *call.sequence;
    } else {
      place.next = std::max(place.next, *call.sequence + 1);
      ++place.calls;
      place.came(*call.sequence);
    }
    if (place.closing_at && place.all_below >= *place.closing_at) place.next_answer();
    return call;
  }

 private:
  struct Place {
    std::uint64_t answer = 0, calls = 0, next = 0;
    std::uint64_t all_below = 0;         // every place below this came
    std::set<std::uint64_t> came_above;  // places past `all_below` that came
    std::optional<std::uint64_t> closing_at;
    std::list<std::string>::iterator at;

    void came(std::uint64_t sequence) {
      if (sequence < all_below) return;
      came_above.insert(sequence);
      while (!came_above.empty() && *came_above.begin() == all_below) {
        came_above.erase(came_above.begin());
        ++all_below;
      }
      // As the stream lets the gaps go once it holds too many early pieces.
      if (came_above.size() > MAX_EARLY_TOKENS) {
        all_below = *came_above.rbegin() + 1;
        came_above.clear();
      }
    }
    void next_answer() {
      ++answer;
      calls = next = all_below = 0;
      came_above.clear();
      closing_at.reset();
    }
  };
  std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, Place, std::less<>> places_;
};

// Runs `op` on the call's stream, created on first use; a stream that `op`
// finished is forgotten, so the same key starts afresh.
template <class Op>
std::string with_stream(const TokenStreamCall& call, Op op, std::string_view internal_error) {
  try {
    std::string key = stream_key(call);
    if (call.answer) key += "#" + std::to_string(*call.answer);
    while (true) {
      auto stream = keyed_streams().get(key);
      std::lock_guard lock(stream->mutex);
      if (stream->done) {
        // Finished by a call that has not taken it out of the table yet.
        keyed_streams().forget(key, stream);
        continue;
      }
      if (!stream->streamer) {
        auto created = MarkdownStreamer::create(DEFAULT_THEME);
        if (!created) return std::string(internal_error);
        stream->streamer.emplace(std::move(*created));
      }
      std::string html = op(*stream);
      if (stream->done) keyed_streams().forget(key, stream);
      return html;
    }
  } catch (...) {
    return std::string(internal_error);
  }
}

}  // namespace

TokenStreamCall in_arrival_order(TokenStreamCall call, bool flush) {
  static Arrivals arrivals;
  return arrivals.place(std::move(call), flush);
}

std::string stream_token_html(std::string_view token, const TokenStreamCall& call) {
  return with_stream(
      call,
      [&](KeyedStream& stream) -> std::string {
        auto handle = [&]() -> std::string {
          if (!call.sequence) return stream.render(token);
          std::uint64_t seq = *call.sequence;
          if (seq < stream.next_sequence || stream.early.contains(seq)) return {};  // a repeat
          if (seq > stream.next_sequence) {
            stream.early.emplace(seq, std::string(token));
            stream.early_bytes += token.size();
            bool overfull = stream.early.size() > MAX_EARLY_TOKENS || stream.early_bytes > MAX_EARLY_BYTES;
            return overfull ? stream.drain(true) : std::string();
          }
          std::string html = stream.render(token);
          stream.next_sequence = seq + 1;
          return html + stream.drain(false);
        };
        std::string html = handle();
        ++stream.handled;
        if (stream.flush_after && stream.handled >= *stream.flush_after && !stream.done) html += stream.end();
        return html;
      },
      STREAMING_FAILED);
}

std::string flush_thread_streamer(const TokenStreamCall& call) {
  return with_stream(
      call,
      [&](KeyedStream& stream) -> std::string {
        if (call.sequence && *call.sequence > stream.next_sequence) {
          stream.flush_at = *call.sequence;
          return {};
        }
        if (call.pieces_before && stream.handled < *call.pieces_before) {
          stream.flush_after = *call.pieces_before;
          return {};
        }
        return stream.end();
      },
      FLUSH_FAILED);
}

}  // namespace zarvo::commands::renderer
