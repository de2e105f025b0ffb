#include "commands/agent/core/app_adapters/dynamic_tools.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/tool_names.h"
#include "util/console.h"

namespace zarvo::commands::agent::core {

namespace {

// Heterogeneous look-ups: a hot path of every tool call must not build strings.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct ServerMap {
  std::shared_mutex mutex;
  TextMap<TextMap<std::string>> conversations;
};

struct TrustSet {
  std::shared_mutex mutex;
  // conversation -> server -> tool names
  TextMap<TextMap<std::set<std::string, std::less<>>>> conversations;
};

ServerMap& servers() {
  static auto* map = new ServerMap;
  return *map;
}

TrustSet& trust() {
  static auto* set = new TrustSet;
  return *set;
}

}  // namespace

void register_dynamic_tool_server(const std::string& conversation_id, const std::string& tool_name,
                                  const std::string& server_id, bool trusted) {
  {
    auto& map = servers();
    std::unique_lock lock(map.mutex);
    auto conversation = map.conversations.find(conversation_id);
    if (conversation == map.conversations.end()) conversation = map.conversations.try_emplace(conversation_id).first;
    conversation->second.insert_or_assign(tool_name, server_id);
  }
  // Written after the lock: every tool call's look-up takes it.
  util::print_console_line(fmt::format("[DynamicTools] Registered '{}' -> server '{}' trusted={} conv={}", tool_name,
                                       server_id, trusted, conversation_id));
}

std::optional<std::string> get_dynamic_tool_server(std::string_view conversation_id, std::string_view tool_name) {
  // Asked on every tool call: no diagnostic line per look-up.
  auto& map = servers();
  std::shared_lock lock(map.mutex);
  auto conversation = map.conversations.find(conversation_id);
  if (conversation == map.conversations.end()) return std::nullopt;
  auto tool = conversation->second.find(tool_name);
  if (tool == conversation->second.end()) return std::nullopt;
  return tool->second;
}

void update_runtime_tool_trust(const std::string& conversation_id, const std::string& server_id,
                               std::string_view tool_name, bool trusted) {
  const auto name = strip_server_prefix(tool_name);
  auto& set = trust();
  std::unique_lock lock(set.mutex);
  auto conversation = set.conversations.find(conversation_id);
  if (conversation == set.conversations.end()) conversation = set.conversations.try_emplace(conversation_id).first;
  if (trusted) {
    conversation->second[server_id].emplace(name);
  } else if (auto server = conversation->second.find(server_id); server != conversation->second.end()) {
    if (auto tool = server->second.find(name); tool != server->second.end()) server->second.erase(tool);
  }
}

bool is_runtime_tool_trusted(std::string_view conversation_id, std::string_view server_id, std::string_view tool_name) {
  const auto name = strip_server_prefix(tool_name);
  auto& set = trust();
  std::shared_lock lock(set.mutex);
  auto conversation = set.conversations.find(conversation_id);
  if (conversation == set.conversations.end()) return false;
  auto server = conversation->second.find(server_id);
  return server != conversation->second.end() && server->second.contains(name);
}

void clear_runtime_trust_for_conversation(std::string_view conversation_id) {
  auto& set = trust();
  std::unique_lock lock(set.mutex);
  if (auto conversation = set.conversations.find(conversation_id); conversation != set.conversations.end()) {
    set.conversations.erase(conversation);
  }
}

void clear_dynamic_tools_for_conversation(std::string_view conversation_id) {
  util::print_console_line(fmt::format("[Agent Command] Clearing dynamic tools for conversation: {}", conversation_id));
  {
    auto& map = servers();
    std::unique_lock lock(map.mutex);
    if (auto conversation = map.conversations.find(conversation_id); conversation != map.conversations.end()) {
      map.conversations.erase(conversation);
    }
  }
  clear_runtime_trust_for_conversation(conversation_id);
}

void clear_dynamic_tools() {
  util::print_console_line("[Agent Command] Clearing dynamic tool schemas");
  {
    auto& map = servers();
    std::unique_lock lock(map.mutex);
    map.conversations.clear();
  }
  auto& set = trust();
  std::unique_lock lock(set.mutex);
  set.conversations.clear();
}

}  // namespace zarvo::commands::agent::core
