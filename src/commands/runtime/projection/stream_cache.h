#pragma once
// The last thread projection sent for each followed thread. A newer build of
// a row that lost its streamed text (a tool block replaced it before the
// answer item was written) keeps the text the page already showed.
#include <string_view>

#include "commands/runtime/thread_projection.h"

namespace zarvo::commands::runtime::projection {

// The projection to send, with `carried` (when given) set to whether text
// was carried over into it (it then differs from `projection`).
ThreadProjection thread_projection_stream_cache(std::string_view thread_id, ThreadProjection projection,
                                                bool* carried = nullptr);
void evict_thread_projection_stream_cache(std::string_view thread_id);

// The carrying over of text from the cached projection into the new one;
// true when `next` changed.
bool carry_over_row_text(const ThreadProjection& cached, ThreadProjection& next);

}  // namespace zarvo::commands::runtime::projection
