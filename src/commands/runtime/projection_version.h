#pragma once
// The content version of thread projections: a fingerprint of what the page
// sees, and a per-process table that moves a thread's version on only when
// that fingerprint changes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/runtime/thread_projection.h"

namespace zarvo::commands::runtime {

// 64-bit hash of the written status, rows, active runs, pending waits, usage
// and compression: the bytes of those members as they stand in the
// projection's own text. Ids, kind, updatedAt, source and warnings are left
// out so a rebuild that differs only in them keeps its version.
std::uint64_t thread_projection_fingerprint(const ThreadProjection& projection);

// The fingerprint with the length of the text it was taken over, for a
// caller that keeps the projection and bounds what it keeps.
struct ThreadProjectionContent {
  std::uint64_t fingerprint = 0;
  std::size_t bytes = 0;
};
ThreadProjectionContent thread_projection_content(const ThreadProjection& projection);

// Writes `projection` as `json::write` would, after stamping its version from
// the fingerprint of the very members being written: each row is written once
// for both the text and its version.
void write_stamped_thread_projection(json::JsonWriter& out, ThreadProjection& projection);

// Thread id -> (fingerprint, version). Versions start at 1 for the first
// build of a thread in this process and rise by one, saturating, for each
// build whose fingerprint differs from the previous one.
class ThreadProjectionVersions {
 public:
  std::int64_t next_version(std::string_view thread_id, std::uint64_t fingerprint);

 private:
  struct Entry {
    std::uint64_t fingerprint;
    std::int64_t version;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide table shared by every build.
ThreadProjectionVersions& thread_projection_versions();

std::int64_t next_thread_projection_version(std::string_view thread_id, std::uint64_t fingerprint);

}  // namespace zarvo::commands::runtime
