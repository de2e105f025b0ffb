/*
 * Answers the page's store commands by reading a whole JSON file, running one small step on the
 * object and, when that step reports a change, replacing the file. A command checks its key, where
 * it takes one, then passes a lambda to with_store, which finds the file, takes the process-wide
 * lock, reads, runs the lambda and writes. No store is cached between calls, so each command sees
 * what the last rewrite left.
 */
#include "framework/store_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "util/file_access.h"

namespace zarvo::framework {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxKeyBytes = 1024;

// Call it straight after the call that failed: it reads errno, which a later call may overwrite.
std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// A write may take only part of the data: if 4 of 10 bytes are written, the loop goes round with
// the other 6. An interrupted write is tried again.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One lock for every store of the process: a change is a read, an edit and a
// rewrite, which must not interleave with another change of the same file.
std::mutex& stores_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<std::filesystem::path, std::string> file_of(const Invocation& call) {
  if (!call.app) return std::unexpected(std::string("store: no application"));
  auto it = call.args.find("path");
  if (it == call.args.end() || !it->is_string()) return std::unexpected(std::string("missing required key path"));
  auto folder = call.app->app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  return store_file_path(*folder, it->get_ref<const std::string&>());
}

std::expected<std::string, std::string> key_of(const Invocation& call) {
  auto it = call.args.find("key");
  if (it == call.args.end() || !it->is_string()) return std::unexpected(std::string("missing required key key"));
  const auto& key = it->get_ref<const std::string&>();
  // Counts bytes, not characters: 1024 pass, 1025 do not. An empty key is accepted.
  if (key.size() > kMaxKeyBytes) return std::unexpected(std::string("store key is too long"));
  return key;
}

// Runs `body` on the store named by the call, under the stores' lock; `body`
// answers and says whether the store must be written back.
template <class Body>
CommandResult with_store(const Invocation& call, Body body) {
  auto file = file_of(call);
  if (!file) return fail(file.error());
  // Held from the read to the end of the rewrite, so two sets of different keys cannot start from
  // the same old object and lose one change. The mutex is not recursive: a body must not call
  // with_store.
  std::lock_guard lock(stores_mutex());
  auto store = read_store_file(*file);
  if (!store) return fail(store.error());
  bool changed = false;
  CommandResult result = body(*store, changed);
  // A failed body leaves the file as it was, even if it edited the object. A failed write replaces
  // the body's answer, so the page does not get a success for it.
  if (result && changed) {
    if (auto written = write_store_file_atomic(*file, *store); !written) return fail(written.error());
  }
  return result;
}

// On the loop thread, in call order: a page that sets and then reads a key
// without waiting in between must read what it set. The files are small.
void route(Plugin& plugin, std::string_view name, Handler handler) {
  plugin.commands.route(name, CommandKind::Sync, std::move(handler));
}

}  // namespace

std::expected<std::filesystem::path, std::string> store_file_path(const std::filesystem::path& folder,
                                                                  std::string_view name) {
  bool plain = !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != "..";
  for (char c : name) {
    // The cast matters where char is signed: byte 0xC3 of a UTF-8 name would be -61 there, below
    // 0x20, and the name would be refused.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
  }
  if (!plain) return std::unexpected(fmt::format("invalid store path: {}", json::quoted(name)));
  return folder / std::string(name);
}

std::expected<json::Json, std::string> read_store_file(const std::filesystem::path& file) {
  // This runs on the loop thread: a pipe or device in a store's place is
  // refused before it is read (a pipe would freeze every command), a link is
  // not followed out of the data folder, and an oversized file is not read.
  auto text = util::read_regular_file(file, STORE_FILE_LIMIT, false);
  if (!text) {
    // So get on a store never written answers null, and the first set creates the file.
    if (text.error().missing()) return json::Json::object();
    return std::unexpected(fmt::format("failed to open store {}: {}", file.string(), text.error().text));
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(fmt::format("failed to parse store {}: {}", file.string(), value.error()));
  if (!value->is_object()) return std::unexpected(fmt::format("store {} does not hold an object", file.string()));
  return std::move(*value);
}

std::expected<void, std::string> write_store_file_atomic(const std::filesystem::path& file, const json::Json& object) {
  auto folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", folder.string(), ec.message()));
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error("failed to restrict", folder));

  // In the same folder, so that the rename stays within one file system and is atomic. mkstemp
  // fills in the X's in place, so temp then holds the real name.
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return std::unexpected(os_error("failed to create a temporary file in", folder));
  auto discard = [&](std::string error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  std::string text = json::dump(object);
  // Synced before the rename: otherwise a crash could leave the store's name on a file whose data
  // never reached the disk. The error text is built before discard runs, so its close and unlink
  // cannot change errno first.
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) {
    return discard(os_error("failed to write", temp));
  }
  // Does not go through discard, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error("failed to write", temp));
  }
  // A reader that opens the store sees the old file or the new one, each whole.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    auto error = os_error("failed to replace", file);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

Plugin build_store_plugin() {
  Plugin plugin;
  plugin.name = "store";
  route(plugin, "get", [](Invocation& call) -> CommandResult {
    auto key = key_of(call);
    if (!key) return fail(key.error());
    return with_store(call, [&](json::Json& store, bool&) -> CommandResult {
      // A missing key and a key that holds null get the same answer; has tells them apart.
      auto it = store.find(*key);
      return ok_json(it == store.end() ? json::Json(nullptr) : *it);
    });
  });
  route(plugin, "set", [](Invocation& call) -> CommandResult {
    auto key = key_of(call);
    if (!key) return fail(key.error());
    auto value = call.args.find("value");
    if (value == call.args.end()) return fail("missing required key value");
    return with_store(call, [&](json::Json& store, bool& changed) -> CommandResult {
      store[*key] = *value;
      changed = true;
      return ok_null();
    });
  });
  route(plugin, "has", [](Invocation& call) -> CommandResult {
    auto key = key_of(call);
    if (!key) return fail(key.error());
    return with_store(call, [&](json::Json& store, bool&) { return ok_json(store.contains(*key)); });
  });
  route(plugin, "delete", [](Invocation& call) -> CommandResult {
    auto key = key_of(call);
    if (!key) return fail(key.error());
    return with_store(call, [&](json::Json& store, bool& changed) {
      // Deleting an absent key answers false and leaves the file unwritten.
      changed = store.erase(*key) > 0;
      return ok_json(changed);
    });
  });
  route(plugin, "clear", [](Invocation& call) {
    return with_store(call, [](json::Json& store, bool& changed) {
      // Set even when the store is already empty, so clear creates the file if there was none.
      changed = true;
      store = json::Json::object();
      return ok_null();
    });
  });
  route(plugin, "keys", [](Invocation& call) {
    return with_store(call, [](json::Json& store, bool&) {
      json::Json out = json::Json::array();
      for (const auto& [k, v] : store.items()) out.push_back(k);
      return ok_json(out);
    });
  });
  route(plugin, "values", [](Invocation& call) {
    return with_store(call, [](json::Json& store, bool&) {
      json::Json out = json::Json::array();
      for (const auto& [k, v] : store.items()) out.push_back(v);
      return ok_json(out);
    });
  });
  route(plugin, "entries", [](Invocation& call) {
    return with_store(call, [](json::Json& store, bool&) {
      json::Json out = json::Json::array();
      // A store of {"a":1,"b":2} gives [["a",1],["b",2]].
      for (const auto& [k, v] : store.items()) out.push_back(json::Json::array({k, v}));
      return ok_json(out);
    });
  });
  route(plugin, "length", [](Invocation& call) {
    return with_store(call, [](json::Json& store, bool&) { return ok_json(store.size()); });
  });
  // Every change is already on disk; these only check that the store reads.
  for (auto name : {"load", "reload", "save"}) {
    route(plugin, name, [](Invocation& call) {
      return with_store(call, [](json::Json&, bool&) { return ok_null(); });
    });
  }
  return plugin;
}

}  // namespace zarvo::framework
