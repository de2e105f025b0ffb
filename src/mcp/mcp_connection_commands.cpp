#include "mcp/mcp_connection_commands.h"

#include <fmt/format.h>

#include "framework/args.h"
#include "framework/managed_state.h"
#include "mcp/credential_store.h"
#include "mcp/env_secrets.h"
#include "mcp/client_handler.h"
#include "mcp/mcp_command_support.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_prompts_resources.h"
#include "mcp/mcp_server.h"
#include "util/ids.h"

namespace zarvo::mcp {

namespace {

using framework::ArgReader;
using framework::CommandKind;
using framework::CommandResult;
using framework::Invocation;

std::shared_ptr<McpConnections> connections_of(const Invocation& call) { return state_of<McpConnections>(call); }
std::shared_ptr<MCPServerState> registry_of(const Invocation& call) { return state_of<MCPServerState>(call); }
using Table = std::shared_ptr<McpConnections>;

std::optional<MCPServer> stored_record(McpConnections& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.connections.find(id);
  if (it == table.connections.end()) return std::nullopt;
  return it->second.server_record;
}

void forget_in_registry(MCPServerState& registry, const std::string& id) {
  {
    std::lock_guard lock(registry.servers_mutex);
    registry.servers.erase(id);
  }
  std::lock_guard lock(registry.oauth_states_mutex);
  registry.oauth_states.erase(id);
}

void remove_server(Invocation& call, McpConnections& table, MCPServerState* registry, const std::string& id) {
  auto record = stored_record(table, id);
  remove_mcp_server_connection(table, call.app, id);
  if (registry) forget_in_registry(*registry, id);
  if (!record) return;
  (void)remove_stored_oauth_credentials(id);
  if (record->env) {
    std::vector<std::string> keys;
    for (const auto& pair : *record->env) keys.push_back(pair.key);
    (void)delete_all_env_secrets(id, keys);
  }
}

std::vector<std::string> server_ids(McpConnections& table) {
  std::vector<std::string> ids;
  std::lock_guard lock(table.mutex);
  for (const auto& [id, entry] : table.connections) ids.push_back(id);
  return ids;
}

CommandResult tool_list(const std::expected<std::vector<McpToolInfo>, std::string>& tools) {
  if (!tools) return framework::fail(tools.error());
  return framework::RawJson{mcp_tool_list_text(*tools)};
}

// The arguments read, then the work on the connection table.
template <class Work>
CommandResult with_table(Invocation& call, ArgReader& a, Work&& work) {
  return with_state<McpConnections>(call, a, [&](const Table& t) { return work(*t); });
}

void register_content_commands(framework::CommandRouter& commands) {
  commands.route("list_prompts", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_server_prompts(t, id)); });
  });
  commands.route("get_prompt", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto name = a.required<std::string>("name");
    auto arguments = a.optional<json::Json>("arguments");
    if (a && arguments && !arguments->is_object() && !arguments->is_null())
      return framework::fail("invalid type for arguments: expected an object");
    return with_table(call, a, [&](McpConnections& t) {
      return answer(get_mcp_prompt(t, id, name, arguments.value_or(nullptr)));
    });
  });
  commands.route("list_resources", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_mcp_resources(t, id)); });
  });
  commands.route("list_resource_templates", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_mcp_resource_templates(t, id)); });
  });
  for (const char* command : {"read_resource", "subscribe_resource", "unsubscribe_resource"}) {
    const std::string name = command;
    commands.route(command, CommandKind::Async, [name](Invocation& call) -> CommandResult {
      ArgReader a(call);
      auto id = a.required<std::string>("serverId");
      auto uri = a.required<std::string>("uri");
      return with_table(call, a, [&](McpConnections& t) {
        if (name == "read_resource") return answer(read_mcp_resource(t, id, uri));
        return answer(subscribe_mcp_resource(t, id, uri, name == "subscribe_resource"));
      });
    });
  }
  commands.route("get_sampling_rate_limits", CommandKind::Async, [](Invocation& call) -> CommandResult {
    auto state = call.app ? call.app->state().get<McpSamplingState>() : nullptr;
    if (!state) return no_state();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::lock_guard lock(state->mutex);
    return framework::ok_json(state->limiter.status(static_cast<std::uint64_t>(now.count())));
  });
  commands.route("respond_to_sampling_request", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("requestId");
    auto response = a.required<json::Json>("response");
    if (!a) return a.failure();
    auto state = call.app ? call.app->state().get<McpSamplingState>() : nullptr;
    if (!state) return no_state();
    return answer(respond_to_sampling_request(*state, id, response));
  });
}

void register_registry_commands(framework::CommandRouter& commands) {
  commands.route("add_mcp_server", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto value = a.required<json::Json>("server");
    if (!a) return a.failure();
    auto table = connections_of(call);
    auto registry = registry_of(call);
    if (!table || !registry) return no_state();
    auto record = mcp_server_from_json(value);
    if (!record) return framework::fail(record.error());
    if (auto valid = validate_mcp_server(*record); !valid) return framework::fail(valid.error());
    if (record->id.empty()) record->id = util::new_uuid_v4();
    // Live status belongs to the back end, whatever the page sent.
    record->connected = false;
    record->error.reset();
    {
      std::lock_guard lock(table->mutex);
      if (auto it = table->connections.find(record->id); it != table->connections.end())
        record->connected = it->second.server_record.connected;
    }
    {
      std::lock_guard lock(registry->servers_mutex);
      registry->servers[record->id] = *record;
    }
    put_server_record(*table, call.app, *record);
    return framework::RawJson{mcp_server_to_json_text(*record)};
  });
  commands.route("list_mcp_servers", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) {
      std::string out = "[";
      std::lock_guard lock(t.mutex);
      for (const auto& [id, entry] : t.connections) {
        if (out.size() > 1) out += ',';
        out += mcp_server_to_json_text(entry.server_record);
      }
      return framework::RawJson{out + "]"};
    });
  });
  commands.route("set_mcp_server_enabled", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto enabled = a.required<bool>("enabled");
    if (!a) return a.failure();
    auto table = connections_of(call);
    if (!table) return no_state();
    auto record = stored_record(*table, id);
    if (!record) return framework::fail(fmt::format("Server {} not found", id));
    if (enabled) {
      if (auto valid = validate_mcp_server(*record); !valid) return framework::fail(valid.error());
    } else {
      // Switching a server off ends its calls and its connection.
      cancel_mcp_server_calls(*table, id);
      (void)disconnect_mcp_server(*table, call.app, id);
    }
    std::string text;
    {
      std::lock_guard lock(table->mutex);
      auto it = table->connections.find(id);
      if (it == table->connections.end()) return framework::fail(fmt::format("Server {} not found", id));
      it->second.server_record.enabled = enabled;
      if (!enabled) it->second.server_record.error.reset();
      text = mcp_server_to_json_text(it->second.server_record);
    }
    emit_mcp_server_state(*table, call.app, id);
    return framework::RawJson{text};
  });
  commands.route("remove_mcp_server", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) {
      remove_server(call, t, registry_of(call).get(), id);
      return framework::ok_null();
    });
  });
  commands.route("remove_all_servers", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) {
      auto registry = registry_of(call);
      for (const auto& id : server_ids(t)) {
        remove_mcp_server_connection(t, call.app, id);
        if (registry) forget_in_registry(*registry, id);
      }
      return framework::ok_null();
    });
  });
}

}  // namespace

void register_connection_commands(framework::CommandRouter& commands) {
  register_registry_commands(commands);
  register_content_commands(commands);
  commands.route("connect_server", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto allow = a.optional<bool>("allowDisabled");
    return with_state<McpConnections>(call, a, [&](const Table& t) {
      return answer(connect_mcp_server(t, call.app, id, allow.value_or(false)));
    });
  });
  commands.route("disconnect_server", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(disconnect_mcp_server(t, call.app, id)); });
  });
  commands.route("disconnect_all_servers", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) {
      for (const auto& id : server_ids(t)) (void)disconnect_mcp_server(t, call.app, id);
      return framework::ok_null();
    });
  });
  commands.route("reload_server", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_state<McpConnections>(call, a, [&](const Table& t) -> CommandResult {
      if (auto done = disconnect_mcp_server(*t, call.app, id); !done) return framework::fail(done.error());
      return answer(connect_mcp_server(t, call.app, id, false));
    });
  });
  commands.route("get_server_states", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) { return framework::ok_json(server_states_json(t)); });
  });
  commands.route("is_server_ready", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return framework::ok_value(is_server_ready(t, id)); });
  });
  commands.route("list_tools", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto allow = a.optional<bool>("allowDisabled");
    return with_table(call, a, [&](McpConnections& t) { return tool_list(list_mcp_server_tools(t, id, allow.value_or(false))); });
  });
  commands.route("list_all_tools", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) { return tool_list(list_all_mcp_tools(t)); });
  });
  commands.route("call_tool", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto tool = a.required<std::string>("toolName");
    auto parameters = a.optional<json::Json>("parameters");
    auto call_id = a.required<std::string>("callId");
    return with_table(call, a, [&](McpConnections& t) {
      return answer(call_mcp_tool(t, call.app, id, tool, parameters.value_or(nullptr), call_id));
    });
  });
  commands.route("cancel_tool_call", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto call_id = a.required<std::string>("callId");
    return with_table(call, a, [&](McpConnections& t) {
      cancel_mcp_tool_call(t, call_id);
      return framework::ok_null();
    });
  });
  commands.route("cancel_mcp_requests", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto conversation = a.required<std::string>("conversationId");
    return with_table(call, a, [&](McpConnections& t) {
      cancel_mcp_requests(t, conversation);
      return framework::ok_null();
    });
  });
}

void cleanup_mcp_servers_on_exit(framework::AppHandle& app) {
  if (auto table = app.state().get<McpConnections>()) cleanup_mcp_connections(*table);
}

}  // namespace zarvo::mcp
