#pragma once
// The application database: <app data>/db/app.db. Its path is learnt once at
// initialisation; every operation then opens its own connection through
// open_app_db_connection (no pool) and drops it when done.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "database/db_error.h"
#include "database/runtime_schema_hook.h"
#include "database/sqlite_connection.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::database {

inline constexpr const char* DB_FOLDER_NAME = "db";
inline constexpr const char* DB_FILE_NAME = "app.db";
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Resolves the application data folder and runs open_app_db on it. Runs on the
// blocking pool; the texts are the ones start-up and the page show.
std::expected<void, std::string> initialize_app_database(const framework::AppHandle& app,
                                                         RuntimeSchemaHook runtime_schema = nullptr);

// Creates <folder>/db, stores <folder>/db/app.db as the database path, then
// creates and migrates the schema. A schema failure leaves the path stored.
DbResult<void> open_app_db(const std::filesystem::path& app_data_dir, RuntimeSchemaHook runtime_schema = nullptr);

// A new, configured connection to the application database: read-write,
// created when missing, 5 s busy timeout, WAL, foreign keys on. Openings are
// serialised by the path lock. Fails with "Database path not set" before
// open_app_db has run.
DbResult<Connection> open_app_db_connection();

namespace detail {
struct KeptSlot;
}

// A kept connection lent to one of the thread's callers, for as long as the
// caller holds this. Never handed to another thread while it is held.
class KeptConnection {
 public:
  KeptConnection(KeptConnection&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  KeptConnection& operator=(KeptConnection&&) = delete;
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection();

  Connection& operator*() const;
  Connection* operator->() const { return &**this; }
  operator Connection*() const { return &**this; }

 private:
  friend DbResult<KeptConnection> thread_app_db_connection();
  explicit KeptConnection(detail::KeptSlot* slot) : slot_(slot) {}
  detail::KeptSlot* slot_;
};

// A kept connection for frequent reads: opened as open_app_db_connection
// does when none is idle, then kept while the database stays the one
// open_app_db last opened, so that a read does not pay again for opening the
// file, reading the schema and preparing its statements. Let go by its last
// caller on the thread, it waits for the next thread that asks (the latest
// let go is taken first). A caller leaves no transaction or statement open on
// it when it lets it go. Asked again while an earlier caller of the thread
// holds it, it answers the same one, unless that caller holds it inside a
// transaction: then another, not the one inside that transaction.
DbResult<KeptConnection> thread_app_db_connection();

// Keeps `count` connections (schema read) waiting for threads that find no
// kept connection idle: such a thread's thread_app_db_connection takes one, and
// `spawn` runs the opening of the next, off every call's path (one top-up at
// a time). Spares of a database since opened anew are dropped, and others
// opened once a thread asks again.
// A failed opening ends the top-up quietly: the threads then open their own
// and meet the error there.
void keep_spare_app_db_connections(std::size_t count, std::function<void(std::function<void()>)> spawn);
// The spares waiting now.
std::size_t spare_app_db_connection_count();

// Gives back what the kept connections of every thread hold beyond their
// schema: the pages in their caches and their mappings of the database file
// (the same pages, but every connection's mapping counts them again in the
// process's resident memory). Only connections no caller holds are touched,
// from the calling thread; they map the file again at their next read. For a
// point where the process has gone quiet, never a call's own path.
void release_kept_connections_memory();

// Opens a connection and runs `fn(connection)`, which answers a std::expected
// with a text error, on it; a failed open gives the connection error's text.
template <class F>
auto with_app_db_connection(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
  auto connection = open_app_db_connection();
  if (!connection) return std::unexpected(connection.error().text());
  return fn(*connection);
}

// The stored path, if any (for diagnostics and tests).
std::optional<std::filesystem::path> app_db_path();

// Moves on with every open_app_db: a connection kept from an older
// generation is for another (or a re-created) database.
std::uint64_t app_db_generation();

}  // namespace zarvo::database
