#pragma once
// The last thread projection sent for each followed thread. A newer build of
// a row that lost its streamed text (a tool block replaced it before the
// answer item was written) keeps the text the page already showed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/runtime/thread_projection.h"

namespace zarvo::commands::runtime::projection {

// The projection to send, with `carried` (when given) set to whether text
// was carried over into it (it then differs from `projection`).
ThreadProjection thread_projection_stream_cache(std::string_view thread_id, ThreadProjection projection,
                                                bool* carried = nullptr);
// Evicts the thread's rows as sent (below) too.
void evict_thread_projection_stream_cache(std::string_view thread_id);

// What a thread's followers hold of its rows: each row as it last went out
// on the thread's channel. A refresh while an answer streams sends the rows
// from the oldest that changed since (never fewer than the newest one): the
// rows before it are the followers' already, and a one-row change costs one
// row however long the thread. The rows sent stay the tail of the thread's
// rows, as the cut to the newest rows always made them.
//
// A send noted as what the followers hold, until `rows_send_ended`.
using RowsSend = std::uint64_t;
inline constexpr RowsSend kNoRowsSend = 0;

// Leaves in `rows` (the newest rows of a build, in order) those from the
// oldest one its followers do not hold as it stands, and notes them as sent.
RowsSend keep_rows_followers_lack(std::string_view thread_id, std::vector<UiMessageRowProjection>& rows);
// Notes `rows` as what the followers now hold of the thread: the newest
// rows of a whole projection sent, which every follower then has.
RowsSend note_rows_sent(std::string_view thread_id, std::span<const UiMessageRowProjection> rows);
// Once the send noted is out (or failed): the rows of a send that failed, or
// that was in flight beside another send of the thread (the two may reach
// the followers in either order), are taken as not held, and go out again.
void rows_send_ended(std::string_view thread_id, RowsSend send, bool delivered);

// Ends a noted send exactly once, however the sending code is left: one left
// in flight would count every later send of the thread as overlapped, and
// its rows would go out again each time. Left without `ended`, the send
// counts as failed.
class RowsSendEnding {
 public:
  RowsSendEnding(std::string_view thread_id, RowsSend send) : thread_id_(thread_id), send_(send) {}
  RowsSendEnding(const RowsSendEnding&) = delete;
  RowsSendEnding& operator=(const RowsSendEnding&) = delete;
  ~RowsSendEnding() { ended(false); }

  void ended(bool delivered) {
    rows_send_ended(thread_id_, std::exchange(send_, kNoRowsSend), delivered);
  }

 private:
  std::string thread_id_;
  RowsSend send_;
};

// The carrying over of text from the cached projection into the new one;
// true when `next` changed.
bool carry_over_row_text(const ThreadProjection& cached, ThreadProjection& next);

}  // namespace zarvo::commands::runtime::projection
