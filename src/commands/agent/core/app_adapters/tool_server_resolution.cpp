/*
 * Places a tool call with a server and decides whether it can run without asking, first from maps
 * held in the executor and then from records kept per conversation. The definitions that
 * read_tool_definitions yields go through register_tool_definitions, which fills those maps; the
 * resolving and approving functions only read them, so they see nothing of the run's tools until
 * registration is done. Writes on the built-in server are judged instead by a process-wide lookup,
 * shared by all executors and guarded by its own mutex. The executor's maps have no lock here.
 */
#include "commands/agent/core/app_adapters/tool_server_resolution.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "commands/agent/core/app_adapters/tool_names.h"
#include "logger/logger.h"
#include "util/paths.h"
#include "util/text.h"

namespace zarvo::commands::agent::core {

namespace {

// The colon is tested first, so "zarvo_x:run" gives "zarvo_x" and not the built-in server. A name
// that starts with a colon gives an empty id.
std::string derived_server_id(std::string_view name) {
  if (auto colon = name.find(':'); colon != std::string_view::npos) return std::string(name.substr(0, colon));
  if (name.starts_with("zarvo_")) return std::string(BUILTIN_TOOL_SERVER);
  return std::string(UNKNOWN_TOOL_SERVER);
}

// `key` wins over `alias` whenever it is present, even if its value is null or of the wrong type;
// callers check the type themselves. The pointer reaches into `object` and is good only while that
// stays alive and unchanged.
const json::Json* member(const json::Json& object, const char* key, const char* alias) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  if (auto it = object.find(alias); it != object.end()) return &*it;
  return nullptr;
}

// Only a string with something besides white space counts: ["a", ""] loads bindings, while [" ",
// 3], an empty list or a value that is no list does not.
bool loads_bindings(const json::Json& arguments) {
  const auto* loaded = member(arguments, "loadedTools", "loaded_tools");
  if (!loaded || !loaded->is_array()) return false;
  for (const auto& name : *loaded) {
    if (name.is_string() && !util::trim_unicode(name.get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

struct WriteMountSlot {
  std::shared_mutex mutex;
  WriteMountLookup lookup;
};

// Allocated once and never deleted, so the slot can still be used while other statics are
// destroyed at exit. The language makes the first call's initialisation thread-safe.
WriteMountSlot& write_mount_slot() {
  static auto* slot = new WriteMountSlot;
  return *slot;
}

// A trusted entry names a folder by its mount name: the same pieces, ASCII
// case folded, as the write tool matches a path's leading pieces.
bool names_mount(std::string_view trusted, std::string_view mount) {
  const auto a = util::split_path_pieces(util::trim_unicode(trusted));
  const auto b = util::split_path_pieces(mount);
  // The sizes must be compared before std::equal runs, because its three-iterator form reads as
  // many pieces from `b` as `a` has. A blank trusted entry has no pieces and matches no mount.
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](auto x, auto y) { return util::equals_ignore_ascii_case(x, y); });
}

// Decided where the write lands, not on the text of the path: the built-in
// mounts come first and the longest folder name wins, so "uploads/…" never
// reaches a trusted folder named "uploads", and "projects/site/…" is not in
// "projects" when "projects/site" is a folder of its own.
bool write_into_trusted_folder(const AppToolExecutor& executor, const json::Json& arguments) {
  // This comes before the look at the trusted folders and the path, so a dry run passes even when
  // the run trusts no folder. Only a real boolean true counts; the string "true" goes on to the
  // folder check.
  const auto* dry_run = member(arguments, "dryRun", "dry_run");
  if (dry_run && dry_run->is_boolean() && dry_run->get<bool>()) {
    logger::log_info(logger::LogType::System, "[AppToolExecutor] zarvo_fs_write dry run - auto-approving");
    return true;
  }
  if (executor.trusted_folders.empty() || !arguments.is_object()) return false;
  auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_string()) return false;
  WriteMountLookup lookup;
  {
    auto& slot = write_mount_slot();
    // The function is copied under the shared lock and called after the lock is gone. A slow
    // lookup therefore does not hold up set_write_mount_lookup, and one that installs a new lookup
    // itself would not deadlock.
    std::shared_lock lock(slot.mutex);
    lookup = slot.lookup;
  }
  if (!lookup) return false;
  const auto mount = lookup(path->get_ref<const std::string&>());
  if (!mount) return false;
  for (const auto& folder : executor.trusted_folders) {
    if (names_mount(folder, *mount)) {
      logger::log_info(logger::LogType::System,
                       fmt::format("[AppToolExecutor] zarvo_fs_write to trusted folder {} - auto-approving", *mount));
      return true;
    }
  }
  return false;
}

}  // namespace

// The exclusive lock keeps a reader from copying a half-replaced function. A call that already
// took its copy finishes with the old lookup.
void set_write_mount_lookup(WriteMountLookup lookup) {
  auto& slot = write_mount_slot();
  std::unique_lock lock(slot.mutex);
  slot.lookup = std::move(lookup);
}

std::vector<ToolDefinition> read_tool_definitions(const json::Json& tools) {
  std::vector<ToolDefinition> out;
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    ToolDefinition definition{name->get<std::string>(), std::nullopt, std::nullopt, tool};
    // A "server_id" that is no string does not end the loop, so "serverId" still gets its turn;
    // when both are strings the first wins.
    for (const char* key : {"server_id", "serverId"}) {
      if (auto server = tool.find(key); server != tool.end() && server->is_string()) {
        definition.server_id = server->get<std::string>();
        break;
      }
    }
    // Anything but a boolean leaves `trusted` unset, which registration later reads as false
    // unless the server id decides otherwise.
    if (auto trusted = tool.find("trusted"); trusted != tool.end() && trusted->is_boolean()) {
      definition.trusted = trusted->get<bool>();
    }
    out.push_back(std::move(definition));
  }
  return out;
}

void register_tool_definitions(AppToolExecutor& executor, std::vector<ToolDefinition> tools) {
  // The parameter is empty of use after this move, so the loop below walks executor.tools. Both
  // maps are cleared first so that no name from an earlier registration keeps its server or trust.
  executor.tools = std::move(tools);
  executor.tool_servers.clear();
  executor.tool_trust.clear();
  for (const auto& tool : executor.tools) {
    const auto server = tool.server_id ? *tool.server_id : derived_server_id(tool.name);
    // An explicit built-in server id outweighs even "trusted": false. A server id derived from the
    // name does not have this effect: there the flag decides, and a missing flag is stored as
    // false.
    const bool trusted = tool.server_id && *tool.server_id == BUILTIN_TOOL_SERVER ? true : tool.trusted.value_or(false);
    // When two definitions share a name, the later one wins in both maps.
    executor.tool_servers.insert_or_assign(tool.name, server);
    executor.tool_trust.insert_or_assign(tool.name, trusted);
    const auto canonical = canonical_tool_name(tool.name);
    if (server == BUILTIN_TOOL_SERVER && canonical != tool.name) {
      // The canonical name is only an alias, so try_emplace leaves an entry that already stands
      // under it alone. A later definition that really bears that name still replaces the alias
      // through insert_or_assign above.
      executor.tool_servers.try_emplace(std::string(canonical), server);
      executor.tool_trust.try_emplace(std::string(canonical), trusted);
    }
  }
}

// Names are tried from the most exact to the most general: as sent, without the server prefix,
// then canonical. The run's own definitions go before the conversation's tools, which are asked
// only for the last two forms.
std::optional<std::string> resolve_tool_server_id(const AppToolExecutor& executor, std::string_view name) {
  const auto stripped = strip_server_prefix(name);
  const auto canonical = canonical_tool_name(stripped);
  if (!executor.tool_servers.empty()) {
    // Every tool call asks: no diagnostic line per look-up.
    for (auto key : {name, stripped, canonical}) {
      if (auto it = executor.tool_servers.find(key); it != executor.tool_servers.end()) return it->second;
    }
  }
  if (!executor.conversation_id) return std::nullopt;
  if (auto server = get_dynamic_tool_server(*executor.conversation_id, stripped)) return server;
  return get_dynamic_tool_server(*executor.conversation_id, canonical);
}

bool is_tool_call_auto_approved(const AppToolExecutor& executor, std::string_view server_id,
                                std::string_view tool_name, const json::Json& arguments) {
  const auto stripped = strip_server_prefix(tool_name);
  const auto canonical = canonical_tool_name(stripped);
  // For the built-in server the trust map is not consulted; the tool name and the arguments
  // decide. "execute" has to ask as soon as it names a tool to load, and a write has to pass the
  // folder check.
  if (server_id == BUILTIN_TOOL_SERVER) {
    if (canonical == "execute") return !loads_bindings(arguments);
    if (canonical == "zarvo_fs_write") return write_into_trusted_folder(executor, arguments);
    return true;
  }
  if (!executor.tool_trust.empty()) {
    for (auto key : {tool_name, stripped, canonical}) {
      if (auto it = executor.tool_trust.find(key); it != executor.tool_trust.end()) {
        if (it->second) return true;
        // The first name found settles what the map says, so a trusted canonical entry cannot
        // override an untrusted exact one. The break is no refusal: trust given in the
        // conversation is still looked at below.
        break;
      }
    }
  }
  if (executor.conversation_id) {
    return is_runtime_tool_trusted(*executor.conversation_id, server_id, stripped) ||
           is_runtime_tool_trusted(*executor.conversation_id, server_id, canonical);
  }
  return false;
}

}  // namespace zarvo::commands::agent::core
