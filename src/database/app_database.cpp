#include "database/app_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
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

// Connections opened ahead of need, each for the database of its generation:
// a thread's first read takes one rather than opening the file and reading
// the schema on its caller's path (a start's or a claim's projections).
struct SpareConnections {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Connection>> connections;
  std::size_t wanted = 0;
  bool filling = false;  // a top-up is under way
  std::function<void(std::function<void()>)> spawn;
};
SpareConnections& spare_connections() {
  static auto* spares = new SpareConnections;  // never destroyed: threads take spares until the end
  return *spares;
}

// The kept connections no caller holds (defined with the kept connections).
void drop_idle_kept_connections();

void drop_spare_connections() {
  std::vector<std::pair<std::uint64_t, Connection>> dropped;
  auto& spares = spare_connections();
  {
    std::lock_guard lock(spares.mutex);
    dropped.swap(spares.connections);
  }
}  // closed outside the lock

// Opens spares one after the other until as many wait as are wanted. A
// failed opening ends the top-up: the threads then open their own and meet
// the error there.
void top_up_spare_connections() {
  auto& spares = spare_connections();
  for (;;) {
    const auto generation = app_db_generation();
    {
      std::lock_guard lock(spares.mutex);
      if (spares.connections.size() >= spares.wanted) {
        spares.filling = false;
        return;
      }
    }
    auto opened = open_app_db_connection();
    // Any table's name makes SQLite read the schema, which a fresh
    // connection otherwise does at its first statement.
    const bool ready = opened && opened->exec("SELECT 1 FROM sqlite_schema LIMIT 0");
    std::lock_guard lock(spares.mutex);
    if (!ready) {
      spares.filling = false;
      return;
    }
    // One for a database since opened anew is dropped; the next is for the new one.
    if (generation == app_db_generation()) spares.connections.emplace_back(generation, std::move(*opened));
  }
}

// Starts a top-up unless one runs or none is wanted; the caller holds the lock.
std::function<void()> top_up_to_start(SpareConnections& spares) {
  if (spares.filling || !spares.spawn || spares.connections.size() >= spares.wanted) return {};
  spares.filling = true;
  return [spawn = spares.spawn] { spawn(top_up_spare_connections); };
}

std::optional<Connection> take_spare_connection(std::uint64_t generation) {
  auto& spares = spare_connections();
  std::optional<Connection> taken;
  std::function<void()> top_up;
  {
    std::lock_guard lock(spares.mutex);
    while (!taken && !spares.connections.empty()) {
      auto [of, connection] = std::move(spares.connections.back());
      spares.connections.pop_back();
      if (of == generation) taken = std::move(connection);
    }
    top_up = top_up_to_start(spares);
  }
  if (top_up) top_up();
  return taken;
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
  drop_spare_connections();
  drop_idle_kept_connections();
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

void keep_spare_app_db_connections(std::size_t count, std::function<void(std::function<void()>)> spawn) {
  auto& spares = spare_connections();
  std::function<void()> top_up;
  {
    std::lock_guard lock(spares.mutex);
    spares.wanted = count;
    spares.spawn = std::move(spawn);
    top_up = top_up_to_start(spares);
  }
  if (top_up) top_up();
}

std::size_t spare_app_db_connection_count() {
  auto& spares = spare_connections();
  std::lock_guard lock(spares.mutex);
  return spares.connections.size();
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

// The kept connections no caller holds, the latest let go last. A thread's
// first ask takes the latest: its statements are prepared and its pages
// cached by the reads before, which a spare's are not (the pools' threads
// take turns at a start's and a follow's reads, so each would otherwise warm
// a connection of its own, at a run's start). Within a lease a connection
// stays on the thread that asked for it.
struct IdleKept {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Connection>>> connections;
};
IdleKept& idle_kept() {
  static auto* idle = new IdleKept;  // never destroyed, like the slots
  return *idle;
}

void drop_idle_kept_connections() {
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Connection>>> dropped;
  auto& idle = idle_kept();
  {
    std::lock_guard lock(idle.mutex);
    dropped.swap(idle.connections);
  }
}  // closed outside the lock

std::unique_ptr<Connection> take_idle_kept(std::uint64_t generation) {
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  std::unique_ptr<Connection> taken;
  {
    auto& idle = idle_kept();
    std::lock_guard lock(idle.mutex);
    while (!taken && !idle.connections.empty()) {
      auto [of, connection] = std::move(idle.connections.back());
      idle.connections.pop_back();
      if (of == generation) {
        taken = std::move(connection);
      } else {
        stale.push_back(std::move(connection));
      }
    }
  }
  return taken;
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
  std::unique_ptr<Connection> let_go;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot_->mutex);
    // One left inside a transaction stays with its thread, as it was.
    if (--slot_->lent == 0 && slot_->connection && slot_->connection->is_autocommit()) {
      let_go = std::move(slot_->connection);
      generation = slot_->generation;
    }
  }
  if (!let_go) return;
  auto& idle = idle_kept();
  std::lock_guard lock(idle.mutex);
  idle.connections.emplace_back(generation, std::move(let_go));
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
    if (slot->generation == generation && slot->connection && slot->connection->is_autocommit()) {
      ++slot->lent;
      return KeptConnection(slot.get());
    }
  }
  std::unique_ptr<Connection> connection = take_idle_kept(generation);
  if (!connection) {
    auto spare = take_spare_connection(generation);
    if (!spare) {
      auto opened = open_app_db_connection();
      if (!opened) return std::unexpected(opened.error());
      spare = std::move(*opened);
    }
    connection = std::make_unique<Connection>(std::move(*spare));
  }
  // A slot whose connection went idle takes the next one.
  for (auto& slot : kept.slots) {
    std::lock_guard lock(slot->mutex);
    if (!slot->connection && slot->lent == 0) {
      slot->connection = std::move(connection);
      slot->generation = generation;
      slot->lent = 1;
      return KeptConnection(slot.get());
    }
  }
  auto slot = std::make_shared<KeptSlot>();
  slot->connection = std::move(connection);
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
  // A failure leaves a connection as it was; the next quiet spell tries again.
  for (auto& slot : slots) {
    std::lock_guard lock(slot->mutex);
    if (slot->connection && slot->lent == 0) (void)slot->connection->exec(RELEASE_PRAGMAS);
  }
  // The idle ones are held while they give back, as a thread's own slot is:
  // a thread that asks meanwhile waits for it.
  auto& idle = idle_kept();
  std::lock_guard lock(idle.mutex);
  for (auto& [generation, connection] : idle.connections) (void)connection->exec(RELEASE_PRAGMAS);
}

}  // namespace zarvo::database
