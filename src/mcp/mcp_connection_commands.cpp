#include "mcp/mcp_connection_commands.h"

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/dev_log_writers.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/managed_state.h"
#include "mcp/credential_store.h"
#include "mcp/env_secrets.h"
#include "mcp/client_handler.h"
#include "mcp/mcp_command_support.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_prompts_resources.h"
#include "mcp/mcp_server.h"
#include "mcp/oauth_flow.h"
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

void registry_log(dev_logger::DevLogLevel level, std::string title, json::Json metadata) {
  auto entry = dev_logger::new_dev_log_entry_owned(level, dev_logger::DevLogCategory::Mcp, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.metadata = std::move(metadata);
  dev_logger::push_dev_log_entry(std::move(entry));
}

void remove_server(Invocation& call, McpConnections& table, MCPServerState* registry, const std::string& id) {
  using dev_logger::DevLogLevel;
  registry_log(DevLogLevel::Info, fmt::format("[MCP] Removing server {}", id),
               {{"server_id", id}, {"event_type", "server_remove"}});
  auto record = stored_record(table, id);
  remove_mcp_server_connection(table, call.app, id);
  if (registry) forget_in_registry(*registry, id);
  // Also for an id that is not registered: credentials may outlive their record.
  if (auto forgotten = forget_server_oauth_credentials(id); !forgotten) {
    registry_log(DevLogLevel::Warn, fmt::format("[MCP] Failed to delete OAuth credentials for server {}: {}", id, forgotten.error()),
                 {{"server_id", id}, {"event_type", "oauth_delete_error"}, {"error", forgotten.error()}});
  }
  if (record && record->env && !record->env->empty()) {
    std::vector<std::string> keys;
    for (const auto& pair : *record->env) keys.push_back(pair.key);
    if (auto deleted = delete_all_env_secrets(id, keys); !deleted) {
      registry_log(DevLogLevel::Warn, fmt::format("[MCP] Failed to delete env secrets for server {}: {}", id, deleted.error()),
                   {{"server_id", id}, {"event_type", "env_secrets_delete_error"}, {"error", deleted.error()}});
    }
  }
  registry_log(DevLogLevel::Info, fmt::format("[MCP] Server {} removed", id),
               {{"server_id", id}, {"event_type", "server_removed"}});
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
  route_off_shared_pool(commands, "list_prompts", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_server_prompts(t, id)); });
  });
  route_off_shared_pool(commands, "get_prompt", [](Invocation& call) -> CommandResult {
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
  route_off_shared_pool(commands, "list_resources", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_mcp_resources(t, id)); });
  });
  route_off_shared_pool(commands, "list_resource_templates", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(list_mcp_resource_templates(t, id)); });
  });
  for (const char* command : {"read_resource", "subscribe_resource", "unsubscribe_resource"}) {
    const std::string name = command;
    route_off_shared_pool(commands, command, [name](Invocation& call) -> CommandResult {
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
  // It waits until the server took the answer.
  route_off_shared_pool(commands, "respond_to_sampling_request", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("requestId");
    // A malformed answer fails as the argument it is; the request waits on.
    auto response = a.required<SamplingResponse>("response");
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
    registry_log(dev_logger::DevLogLevel::Debug, fmt::format("[MCP] Adding server: {}", record->name),
                 {{"server_id", record->id}, {"server_name", record->name}, {"event_type", "server_add"},
                  {"transport", record->type}});
    if (record->id.empty()) record->id = util::new_uuid_v4();
    // Whether it is connected belongs to the back end, whatever the page sent.
    bool known = false;
    record->connected = false;
    {
      std::lock_guard lock(table->mutex);
      if (auto it = table->connections.find(record->id); it != table->connections.end()) {
        known = true;
        record->connected = it->second.server_record.connected;
      }
    }
    if (auto valid = validate_mcp_server(*record); !valid) {
      const auto text = fmt::format("Validation failed for {}: {}", record->id, valid.error());
      dev_logger::dev_log_mcp_error(record->id, text);
      return framework::fail(text);
    }
    {
      std::lock_guard lock(registry->servers_mutex);
      registry->servers[record->id] = *record;
    }
    put_server_record(*table, call.app, *record);
    if (known) {
      registry_log(dev_logger::DevLogLevel::Debug,
                   fmt::format("[MCP] Server {} config updated, state: {}", record->name,
                               record->connected ? "connected" : "disconnected"),
                   {{"server_id", record->id}, {"server_name", record->name}, {"event_type", "server_updated"},
                    {"connected", record->connected}});
    } else {
      registry_log(dev_logger::DevLogLevel::Info, fmt::format("[MCP] Server {} added", record->name),
                   {{"server_id", record->id}, {"server_name", record->name}, {"event_type", "server_added"}});
    }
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
  route_off_shared_pool(commands, "set_mcp_server_enabled", [](Invocation& call) -> CommandResult {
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
      end_mcp_server_connection(*table, call.app, id);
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
  route_off_shared_pool(commands, "remove_mcp_server", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) {
      remove_server(call, t, registry_of(call).get(), id);
      return framework::ok_null();
    });
  });
  route_off_shared_pool(commands, "remove_all_servers", [](Invocation& call) -> CommandResult {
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

void route_off_shared_pool(framework::CommandRouter& commands, std::string_view name, framework::Handler handler) {
  commands.route_deferred(name, [handler = std::move(handler)](Invocation& call, framework::Responder respond) {
    auto table = connections_of(call);
    if (!table) return respond(no_state());
    // The handler waits on servers and then uses the application: the exit
    // waits for it (having ended the servers first) before the application goes.
    auto counted = call.app->runtime().count_outside_work();
    if (!counted) return respond(framework::fail(kMcpWorkFull));
    const bool taken =
        table->work->try_post([handler, call, respond, counted]() mutable { respond(handler(call)); });
    if (!taken) respond(framework::fail(kMcpWorkFull));
  });
}

void register_connection_commands(framework::CommandRouter& commands) {
  register_registry_commands(commands);
  register_content_commands(commands);
  route_off_shared_pool(commands, "connect_server", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto allow = a.optional<bool>("allowDisabled");
    return with_state<McpConnections>(call, a, [&](const Table& t) {
      return answer(connect_mcp_server(t, call.app, id, allow.value_or(false)));
    });
  });
  route_off_shared_pool(commands, "disconnect_server", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    return with_table(call, a, [&](McpConnections& t) { return answer(disconnect_mcp_server(t, call.app, id)); });
  });
  route_off_shared_pool(commands, "disconnect_all_servers", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) {
      for (const auto& id : server_ids(t)) (void)disconnect_mcp_server(t, call.app, id);
      return framework::ok_null();
    });
  });
  route_off_shared_pool(commands, "reload_server", [](Invocation& call) -> CommandResult {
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
  route_off_shared_pool(commands, "list_tools", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto allow = a.optional<bool>("allowDisabled");
    return with_table(call, a, [&](McpConnections& t) { return tool_list(list_mcp_server_tools(t, id, allow.value_or(false))); });
  });
  route_off_shared_pool(commands, "list_all_tools", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    return with_table(call, a, [&](McpConnections& t) { return tool_list(list_all_mcp_tools(t)); });
  });
  // A call runs on its server's own threads (see kMaxCallsPerServer).
  commands.route_deferred("call_tool", [](Invocation& call, framework::Responder respond) {
    auto run = [](Invocation& call) -> CommandResult {
      ArgReader a(call);
      auto id = a.required<std::string>("serverId");
      auto tool = a.required<std::string>("toolName");
      auto parameters = a.optional<json::Json>("parameters");
      auto call_id = a.required<std::string>("callId");
      return with_table(call, a, [&](McpConnections& t) {
        return answer(call_mcp_tool(t, call.app, id, tool, parameters.value_or(nullptr), call_id));
      });
    };
    auto table = connections_of(call);
    if (!table) return respond(no_state());
    ArgReader a(call);
    auto id = a.required<std::string>("serverId");
    auto pool = a ? mcp_call_pool(*table, id) : nullptr;
    // Nothing to wait on: the answer (a bad argument, an unknown server) comes at once.
    if (!pool) return respond(run(call));
    const bool taken = pool->try_post([pool, run, call, respond]() mutable { respond(run(call)); });
    if (!taken) respond(framework::fail(fmt::format("Server {} has {} tool calls in progress; try again later", id, kMaxCallsPerServer)));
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

namespace {
constexpr std::chrono::milliseconds kExitSamplingGrace{200};
}  // namespace

void cleanup_mcp_servers_on_exit(framework::AppHandle& app) {
  // Waiting sampling requests answer their servers first, while the
  // connections still carry the answer.
  if (auto sampling = app.state().get<McpSamplingState>()) (void)close_sampling_channels(*sampling, kExitSamplingGrace);
  if (auto table = app.state().get<McpConnections>()) cleanup_mcp_connections(*table);
}

void cancel_mcp_calls_at_input_end(framework::AppHandle& app) {
  if (auto table = app.state().get<McpConnections>()) cancel_all_mcp_tool_calls(*table);
}

}  // namespace zarvo::mcp
