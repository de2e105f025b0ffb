/*
 * Keeps one row for each thread with the version its view was given, and reads that row back. The
 * table has to exist before either of the other two functions runs its statement. The nested stamp
 * is spread over three columns, and the reader takes its columns by position, so the SELECT list,
 * the array indexes and the field order of both structs have to change together.
 */
#include "runtime/store/thread_view_versions.h"

#include <bit>

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

database::DbResult<void> create_thread_view_versions(database::Connection& connection) {
  return connection.exec(
      "CREATE TABLE IF NOT EXISTS thread_view_versions ("
      "thread_id TEXT PRIMARY KEY NOT NULL, format INTEGER NOT NULL, fingerprint INTEGER NOT NULL, "
      "version INTEGER NOT NULL, stamp INTEGER NOT NULL, runs_below INTEGER NOT NULL, "
      "with_runs_below INTEGER NOT NULL) WITHOUT ROWID");
}

database::DbResult<std::optional<KeptThreadViewVersion>> read_kept_thread_view_version(
    database::Connection& connection, std::string_view thread_id) {
  return query_optional<KeptThreadViewVersion>(
      connection,
      "SELECT format, fingerprint, version, stamp, runs_below, with_runs_below FROM thread_view_versions "
      "WHERE thread_id = ?1",
      [](const database::Statement& s) -> database::DbResult<KeptThreadViewVersion> {
        // A column that cannot be read ends the row with that error, so a partly filled record
        // never reaches the caller.
        std::int64_t columns[6];
        for (int i = 0; i < 6; ++i) {
          auto value = s.column_int64(i);
          if (!value) return std::unexpected(value.error());
          columns[i] = *value;
        }
        // SQLite holds 64-bit integers signed: the fingerprint's bits as they are.
        return KeptThreadViewVersion{columns[0], std::bit_cast<std::uint64_t>(columns[1]), columns[2],
                                     ThreadViewStamp{columns[3], columns[4], columns[5] != 0}};
      },
      thread_id);
}

database::DbResult<void> keep_thread_view_version(database::Connection& connection, std::string_view thread_id,
                                                  const KeptThreadViewVersion& kept) {
  // An equal version still overwrites, so that a newer stamp or fingerprint can replace the one
  // kept with the same version. With version 7 kept, a write of 6 changes no row and is still
  // answered as success, while a write of 7 replaces everything but the key.
  auto written = connection.execute(
      "INSERT INTO thread_view_versions (thread_id, format, fingerprint, version, stamp, runs_below, with_runs_below) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(thread_id) DO UPDATE SET format = excluded.format, "
      "fingerprint = excluded.fingerprint, version = excluded.version, stamp = excluded.stamp, "
      "runs_below = excluded.runs_below, with_runs_below = excluded.with_runs_below "
      "WHERE excluded.version >= thread_view_versions.version",
      thread_id, kept.format, std::bit_cast<std::int64_t>(kept.fingerprint), kept.version, kept.stamp.thread,
      kept.stamp.runs_below, static_cast<std::int64_t>(kept.stamp.with_runs_below));
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace zarvo::runtime::store
