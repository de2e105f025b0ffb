#include "commands/runtime/projection_version.h"

#include <limits>

#include "util/siphash.h"

namespace zarvo::commands::runtime {
namespace {

// Each text goes in with its length first, so that two fields can never run
// into each other and hash like one.
void feed_text(util::SipHasher13& hasher, std::string_view text) {
  hasher.write_u64(text.size());
  hasher.write(text);
}

}  // namespace

std::uint64_t thread_projection_fingerprint(const ThreadProjection& projection) {
  util::SipHasher13 hasher;
  json::JsonWriter writer(4096);
  auto feed_json = [&](const auto& value) {
    writer.clear();
    json::write(writer, value);
    feed_text(hasher, writer.str());
  };

  hasher.write_u64(projection.rows.size());
  for (const auto& row : projection.rows) feed_json(row);

  // Whole written records, as for rows: a summary or wait whose retry state,
  // title, actions or payload changed must move the version too.
  hasher.write_u64(projection.active_runs.size());
  for (const auto& run : projection.active_runs) feed_json(run);

  hasher.write_u64(projection.pending_waits.size());
  for (const auto& wait : projection.pending_waits) feed_json(wait);

  feed_json(projection.status);
  feed_json(projection.usage);
  feed_json(projection.compression);
  return hasher.finish();
}

std::int64_t ThreadProjectionVersions::next_version(std::string_view thread_id, std::uint64_t fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(thread_id));
  if (it == entries_.end()) {
    entries_.emplace(std::string(thread_id), Entry{fingerprint, 1});
    return 1;
  }
  Entry& entry = it->second;
  if (entry.fingerprint != fingerprint) {
    entry.fingerprint = fingerprint;
    if (entry.version < std::numeric_limits<std::int64_t>::max()) ++entry.version;
  }
  return entry.version;
}

ThreadProjectionVersions& thread_projection_versions() {
  static ThreadProjectionVersions versions;
  return versions;
}

std::int64_t next_thread_projection_version(std::string_view thread_id, std::uint64_t fingerprint) {
  return thread_projection_versions().next_version(thread_id, fingerprint);
}

}  // namespace zarvo::commands::runtime
