#include "database/app_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "database/app_schema.h"
#include "framework/app_handle.h"
#include "util/file_access.h"

namespace zarvo::database {

namespace {

// APP_DB_PATH: empty until the first open_app_db; held across each whole
// connection opening so that openings are serialised.
struct AppDbPath {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  // One connection held for the life of the process. Closing the last
  // connection to a database checkpoints the write-ahead log and syncs the
  // file, which would otherwise happen at the end of every operation (each
  // opens and closes its own connection): some 15 ms per write.
  std::optional<Connection> keeper;
  // Moves on with every open_app_db: a thread's kept connection of an older
  // generation is for another (or a re-created) database. Read without the
  // mutex: a thread that asks only whether its kept connection is still good
  // (every runtime operation does, the lane's claim among them) must not
  // wait for another thread's opening of a new connection, about a
  // millisecond.
  std::atomic<std::uint64_t> generation = 0;
};

AppDbPath& app_db_path_state() {
  static AppDbPath state;
  return state;
}

#define ZARVO_MMAP_SIZE "268435456"
constexpr const char* CONNECTION_PRAGMAS =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = 10000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = " ZARVO_MMAP_SIZE ";"
    "PRAGMA foreign_keys = ON;";
// Frees the cache's unused pages and drops the mapping: the limit set to
// none unmaps the file, and set back it maps it again only when next read.
constexpr const char* RELEASE_PRAGMAS =
    "PRAGMA shrink_memory;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA mmap_size = " ZARVO_MMAP_SIZE ";";
#undef ZARVO_MMAP_SIZE

// The database folder and files are the data folder's own: a link or
// anything but a regular file in their place is refused, never followed (nor
// is a FIFO opened, which would hold the opening forever). The database file
// is made before SQLite opens it, readable by its owner only; SQLite gives its
// journal files the database file's mode. Files of an older run keep their
// content and lose the access of others.
DbResult<void> prepare_database_files(const std::filesystem::path& app_data_dir) {
  auto refused = [](std::string text) { return std::unexpected(DbError::local(DbError::Kind::InvalidPath, std::move(text))); };
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return refused(ec.message());
  auto data = util::open_directory(app_data_dir);
  if (!data) return refused(fmt::format("cannot open the data folder: {}", data.error().text));
  auto folder = util::open_dirs_beneath(std::move(*data), {DB_FOLDER_NAME}, true);
  if (!folder) {
    const int e = folder.error().error ? folder.error().error : ENOENT;
    if (e == ELOOP || e == ENOTDIR) return refused("the database folder is a link or not a folder");
    return refused(fmt::format("cannot open the database folder: {}", std::strerror(e)));
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string(DB_FILE_NAME) + suffix;
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return refused(fmt::format("cannot read {}: {}", name, std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) return refused(fmt::format("{} in the database folder is not a regular file", name));
  }
  util::Fd db(::openat(folder->get(), DB_FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (db) ::fchmod(db.get(), 0600);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string name = std::string(DB_FILE_NAME) + suffix;
    util::Fd side(::openat(folder->get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (side) ::fchmod(side.get(), 0600);  // absent files are fine
  }
  return {};
}

}  // namespace

std::expected<void, std::string> initialize_app_database(const framework::AppHandle& app,
                                                         RuntimeSchemaHook runtime_schema) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  if (auto opened = open_app_db(*dir, runtime_schema); !opened) {
    return std::unexpected("Failed to initialize database: " + opened.error().text());
  }
  return {};
}

DbResult<void> open_app_db(const std::filesystem::path& app_data_dir, RuntimeSchemaHook runtime_schema) {
  if (auto prepared = prepare_database_files(app_data_dir); !prepared) return prepared;
  const auto folder = app_data_dir / DB_FOLDER_NAME;
  {
    auto& state = app_db_path_state();
    std::lock_guard lock(state.mutex);
    state.path = folder / DB_FILE_NAME;
    state.keeper.reset();
    state.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  if (auto ready = init_app_schema(runtime_schema); !ready) return ready;
  auto keeper = open_app_db_connection();
  if (!keeper) return std::unexpected(keeper.error());
  auto& state = app_db_path_state();
  std::lock_guard lock(state.mutex);
  state.keeper = std::move(*keeper);
  return {};
}

DbResult<Connection> open_app_db_connection() {
  auto& state = app_db_path_state();
  // Held for the whole opening: concurrent openings wait for each other.
  std::lock_guard lock(state.mutex);
  if (!state.path) return std::unexpected(DbError::misuse("Database path not set"));
  std::string path = state.path->string();
  auto connection = Connection::open(path, open_flags::READ_WRITE | open_flags::CREATE | open_flags::URI |
                                               open_flags::NO_MUTEX | open_flags::NO_FOLLOW);
  if (!connection) return std::unexpected(connection.error());
  if (auto timeout = connection->set_busy_timeout(BUSY_TIMEOUT_MS); !timeout) {
    return std::unexpected(timeout.error());
  }
  if (auto pragmas = connection->exec(CONNECTION_PRAGMAS); !pragmas) return std::unexpected(pragmas.error());
  return connection;
}

std::optional<std::filesystem::path> app_db_path() {
  auto& state = app_db_path_state();
  std::lock_guard lock(state.mutex);
  return state.path;
}

std::uint64_t app_db_generation() { return app_db_path_state().generation.load(std::memory_order_acquire); }

}  // namespace zarvo::database

namespace zarvo::database {

namespace detail {

// One kept connection of a thread. Its owner takes the mutex only to lend or
// take back the connection; the memory release holds it while it works on a
// connection nobody holds.
struct KeptSlot {
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
  std::uint64_t generation = 0;
  int lent = 0;
};

}  // namespace detail

namespace {

using detail::KeptSlot;

// Every thread's kept connections, for the memory release.
struct KeptSlots {
  std::mutex mutex;
  std::vector<std::weak_ptr<KeptSlot>> slots;
};
KeptSlots& kept_slots() {
  static auto* slots = new KeptSlots;  // never destroyed: threads that keep connections outlive statics
  return *slots;
}

struct ThreadKept {
  // Usually one. A caller further up the thread's stack may hold the first
  // inside its transaction: what is read or begun below it then gets a
  // connection of its own, and sees only committed rows, as a newly opened
  // one would. The list grows no longer than such nesting is deep.
  std::vector<std::shared_ptr<KeptSlot>> slots;
  ~ThreadKept() {
    for (auto& slot : slots) {
      std::lock_guard lock(slot->mutex);
      slot->connection.reset();
    }
  }
};

}  // namespace

KeptConnection::~KeptConnection() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  --slot_->lent;
}

Connection& KeptConnection::operator*() const { return *slot_->connection; }

DbResult<KeptConnection> thread_app_db_connection() {
  thread_local ThreadKept kept;
  const auto generation = app_db_generation();
  // A connection of an older generation is for another database: dropped
  // once no caller of the thread holds it.
  std::erase_if(kept.slots, [&](const std::shared_ptr<KeptSlot>& slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->generation == generation || slot->lent > 0) return false;
    slot->connection.reset();
    return true;
  });
  for (auto& slot : kept.slots) {
    std::lock_guard lock(slot->mutex);
    if (slot->generation == generation && slot->connection->is_autocommit()) {
      ++slot->lent;
      return KeptConnection(slot.get());
    }
  }
  auto opened = open_app_db_connection();
  if (!opened) return std::unexpected(opened.error());
  auto slot = std::make_shared<KeptSlot>();
  slot->connection = std::make_unique<Connection>(std::move(*opened));
  slot->generation = generation;
  slot->lent = 1;
  {
    auto& all = kept_slots();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.slots, [](const std::weak_ptr<KeptSlot>& s) { return s.expired(); });
    all.slots.push_back(slot);
  }
  kept.slots.push_back(slot);
  return KeptConnection(slot.get());
}

void release_kept_connections_memory() {
  std::vector<std::shared_ptr<KeptSlot>> slots;
  {
    auto& all = kept_slots();
    std::lock_guard lock(all.mutex);
    for (const auto& s : all.slots) {
      if (auto slot = s.lock()) slots.push_back(std::move(slot));
    }
  }
  for (auto& slot : slots) {
    std::lock_guard lock(slot->mutex);
    // A failure leaves the connection as it was; the next quiet spell tries again.
    if (slot->connection && slot->lent == 0) (void)slot->connection->exec(RELEASE_PRAGMAS);
  }
}

}  // namespace zarvo::database
