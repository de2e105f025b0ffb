#include "commands/renderer/token_stream.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "commands/renderer/markdown_streamer.h"
#include "framework/serial_queue.h"

namespace zarvo::commands::renderer {

namespace {

constexpr std::string_view DEFAULT_THEME = "InspiredGitHub";
constexpr std::string_view STREAMING_FAILED = "<p class=\"error\">Internal error: Markdown streaming failed</p>";
constexpr std::string_view FLUSH_FAILED = "<p class=\"error\">Internal error: Markdown flush failed</p>";
static_assert(STREAM_DROPPED.find(std::string_view("than 256 ")) != std::string_view::npos && MAX_KEYED_STREAMS == 256);

// The streamer of one answer and the pieces it holds back for their turn.
struct AnswerStream {
  explicit AnswerStream(std::uint64_t answer) : answer(answer) {}
  std::uint64_t answer;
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

// Where a stream's arrivals stand: its current answer, how many piece calls
// of it came, which places came (a repeated piece, which the stream drops, is
// no new place) and the place the next piece without one takes. A flush that
// names more places than came leaves the answer open for the late ones.
struct Arrivals {
  std::uint64_t answer = 0, calls = 0, next = 0;
  std::uint64_t all_below = 0;         // every place below this came
  std::set<std::uint64_t> came_above;  // places past `all_below` that came
  std::optional<std::uint64_t> closing_at;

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
  // A call of the current answer came: dropping the stream now loses text.
  bool open() const { return calls > 0 || next > 0 || closing_at.has_value(); }
};

}  // namespace

// One stream: where its arrivals stand, the queue its calls are handled in,
// and its answer's streamer. Kept as one, so that its place and what it holds
// can never part.
struct KeyedStream {
  // Touched as calls arrive, under the table's lock.
  Arrivals arrivals;
  std::list<std::string>::iterator used;  // its place in the table's use order
  // The commands' calls, one at a time in arrival order.
  framework::SerialQueue queue;
  // Held while a call is handled; only callers outside the queue ever wait on it.
  std::mutex mutex;
  std::optional<AnswerStream> current;
};

namespace {

// Page-chosen ids and window labels live in separate key spaces.
std::string stream_key(const TokenStreamCall& call) {
  return call.stream_id ? "id:" + call.stream_id->substr(0, MAX_STREAM_ID_BYTES) : "window:" + call.window;
}

class StreamTable {
 public:
  TokenStreamCall place(TokenStreamCall call, bool flush) {
    std::lock_guard lock(mutex_);
    const std::string key = stream_key(call);
    if (auto d = dropped_.find(key); d != dropped_.end()) {
      call.refusal = d->second.told ? std::string_view() : STREAM_DROPPED;
      d->second.told = true;
      // The page has ended the lost answer: the next one starts afresh.
      if (flush) forget_dropped(d);
      return call;
    }
    call.stream = find_or_add(key);
    Arrivals& place = call.stream->arrivals;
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
  struct Dropped {
    bool told = false;  // a call of it was refused already
    std::list<std::string>::iterator at;
  };

  std::shared_ptr<KeyedStream> find_or_add(const std::string& key) {
    auto it = streams_.find(key);
    if (it != streams_.end()) {
      order_.splice(order_.end(), order_, it->second->used);
      return it->second;
    }
    if (streams_.size() >= MAX_KEYED_STREAMS) drop_one();
    auto stream = std::make_shared<KeyedStream>();
    order_.push_back(key);
    stream->used = std::prev(order_.end());
    streams_.emplace(key, stream);
    return stream;
  }

  // The least recently used stream without an open answer goes, which loses
  // nothing; failing that, the least recently used of all, remembered so
  // that its later calls are refused rather than begin a stream that lacks
  // their answer's start. Calls already placed in it are still handled.
  void drop_one() {
    auto victim = std::find_if(order_.begin(), order_.end(),
                               [&](const std::string& key) { return !streams_.at(key)->arrivals.open(); });
    if (victim == order_.end()) {
      victim = order_.begin();
      remember_dropped(*victim);
    }
    streams_.erase(*victim);
    order_.erase(victim);
  }

  void remember_dropped(const std::string& key) {
    if (dropped_.size() >= MAX_DROPPED_STREAMS) forget_dropped(dropped_.find(dropped_order_.front()));
    dropped_order_.push_back(key);
    dropped_.emplace(key, Dropped{.at = std::prev(dropped_order_.end())});
  }

  void forget_dropped(std::map<std::string, Dropped>::iterator it) {
    dropped_order_.erase(it->second.at);
    dropped_.erase(it);
  }

  std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::shared_ptr<KeyedStream>> streams_;
  std::list<std::string> dropped_order_;  // oldest first
  std::map<std::string, Dropped> dropped_;
};

StreamTable& stream_table() {
  static StreamTable table;
  return table;
}

TokenStreamCall placed(const TokenStreamCall& call, bool flush) {
  return call.stream || call.refusal ? call : in_arrival_order(call, flush);
}

// Runs `op` on the current answer of the call's stream, begun on first use;
// an answer that `op` finished is let go, so the next starts afresh.
template <class Op>
std::string with_stream(const TokenStreamCall& call, Op op, std::string_view internal_error) {
  if (call.refusal) return std::string(*call.refusal);
  try {
    KeyedStream& stream = *call.stream;
    std::lock_guard lock(stream.mutex);
    auto& current = stream.current;
    // Calls are handled in the order they took their places, so a call of a
    // later answer means the earlier one has had all its calls.
    if (!current || current->done || current->answer != *call.answer) current.emplace(*call.answer);
    if (!current->streamer) {
      auto created = MarkdownStreamer::create(DEFAULT_THEME);
      if (!created) return std::string(internal_error);
      current->streamer.emplace(std::move(*created));
    }
    std::string html = op(*current);
    if (current->done) current.reset();
    return html;
  } catch (...) {
    return std::string(internal_error);
  }
}

}  // namespace

TokenStreamCall in_arrival_order(TokenStreamCall call, bool flush) {
  return stream_table().place(std::move(call), flush);
}

std::string stream_token_html(std::string_view token, const TokenStreamCall& unplaced) {
  const TokenStreamCall call = placed(unplaced, false);
  return with_stream(
      call,
      [&](AnswerStream& stream) -> std::string {
        auto handle = [&]() -> std::string {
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

std::string flush_thread_streamer(const TokenStreamCall& unplaced) {
  const TokenStreamCall call = placed(unplaced, true);
  return with_stream(
      call,
      [&](AnswerStream& stream) -> std::string {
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

void queue_token_stream_call(framework::AsyncRuntime& runtime, TokenStreamCall call, std::optional<std::string> token,
                             std::move_only_function<void(std::string html)> answer) {
  TokenStreamCall placed = in_arrival_order(std::move(call), !token);
  if (placed.refusal) return answer(std::string(*placed.refusal));
  std::shared_ptr<KeyedStream> stream = placed.stream;
  stream->queue.post(runtime, [placed = std::move(placed), token = std::move(token), answer = std::move(answer)]() mutable {
    answer(token ? stream_token_html(*token, placed) : flush_thread_streamer(placed));
  });
}

}  // namespace zarvo::commands::renderer
