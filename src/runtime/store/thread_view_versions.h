#pragma once
// What a process learnt of a thread's view, kept for a later one: the version
// it gave the view, the fingerprint of the text it gave it to, and the
// thread's stamp (thread_view_stamps.h) as it stood when the rows were read.
// While that stamp stands, a later process may give the view the same version
// without building the whole of it to learn it again.
#include <cstdint>
#include <optional>
#include <string_view>

#include "database/sqlite.h"
#include "runtime/store/thread_view_stamps.h"

namespace zarvo::runtime::store {

struct KeptThreadViewVersion {
  // The key of the format the fingerprint was taken in, which the reader
  // compares with its own.
  std::int64_t format = 0;
  std::uint64_t fingerprint = 0;
  std::int64_t version = 0;
  ThreadViewStamp stamp;
  bool operator==(const KeptThreadViewVersion&) const = default;
};

database::DbResult<void> create_thread_view_versions(database::Connection& connection);

// None where nothing is kept for the thread.
database::DbResult<std::optional<KeptThreadViewVersion>> read_kept_thread_view_version(
    database::Connection& connection, std::string_view thread_id);

// Keeps `kept` for the thread, unless a higher version is kept already (of a
// writer that read the rows later and wrote first).
database::DbResult<void> keep_thread_view_version(database::Connection& connection, std::string_view thread_id,
                                                  const KeptThreadViewVersion& kept);

}  // namespace zarvo::runtime::store
