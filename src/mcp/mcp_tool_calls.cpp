// Tool calls through a connected server: the count of calls in flight that
// holds off a disconnect, cancellation by the caller's call id, and the
// conversion of what came back.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "dev_logger/dev_log_writers.h"
#include "json/members.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_tool_result.h"

namespace zarvo::mcp {

using json::Json;

namespace {

// The reason the server is given, and the error the cancelled call ends with.
constexpr const char* kCancelledByUser = "cancelled by user";
constexpr const char* kCancelledCallText = "Tool call was cancelled by the user.";

// What makes a result object unreadable as a tool's answer, if anything: an
// error flag that is not a boolean (a string "true" meant an error, and must
// not pass for a success) or content that is not a list of blocks. A null
// flag counts as absent.
std::optional<std::string> malformed_tool_result(const Json& result) {
  const Json* flag = json::find_member(result, "isError");
  if (flag && !flag->is_null() && !flag->is_boolean()) return std::string("\"isError\" is not true or false");
  const Json* content = json::find_member(result, "content");
  if (content && !content->is_array()) return std::string("\"content\" is not a list");
  return std::nullopt;
}

// Counts the call in; counting out finishes a disconnect asked for meanwhile.
class CallGuard {
 public:
  CallGuard(McpConnections& table, const framework::AppHandle* app, std::string server_id, std::string call_id)
      : table_(table), app_(app), server_id_(std::move(server_id)), call_id_(std::move(call_id)) {}
  ~CallGuard() {
    bool last = false;
    {
      std::lock_guard lock(table_.mutex);
      table_.calls.erase(call_id_);
      auto it = table_.active_calls.find(server_id_);
      if (it != table_.active_calls.end() && --it->second <= 0) {
        table_.active_calls.erase(it);
        last = true;
      }
    }
    if (last) finish_disconnect_when_idle(table_, app_, server_id_);
  }

 private:
  McpConnections& table_;
  const framework::AppHandle* app_;
  std::string server_id_;
  std::string call_id_;
};

}  // namespace

std::expected<Json, std::string> call_mcp_tool(McpConnections& table, const framework::AppHandle* app,
                                               const std::string& server_id, const std::string& tool_name,
                                               Json arguments, const std::string& call_id,
                                               std::optional<std::string> conversation_id) {
  if (!arguments.is_null() && !arguments.is_object()) return std::unexpected("Tool arguments must be a JSON object");
  std::shared_ptr<McpClientService> service;
  std::optional<Json> tool_meta;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard lock(table.mutex);
    auto it = table.connections.find(server_id);
    if (it == table.connections.end()) return std::unexpected(fmt::format("Server {} not found", server_id));
    auto& entry = it->second;
    if (!entry.server_record.enabled) return std::unexpected(fmt::format("Server {} is disabled", server_id));
    if (!mcp_entry_connected(entry))
      return std::unexpected(fmt::format("Server {} is not connected", server_id));
    if (table.calls.contains(call_id)) return std::unexpected(fmt::format("A tool call with id {} is already running", call_id));
    service = entry.client_service;
    timeout = table.tool_call_timeout;
    if (auto tool = entry.tool_table.find(tool_name); tool != entry.tool_table.end()) tool_meta = tool->second.meta;
    table.calls[call_id] = McpCallInFlight{server_id, std::move(conversation_id), std::nullopt, false};
    ++table.active_calls[server_id];
  }
  CallGuard guard(table, app, server_id, call_id);
  dev_logger::dev_log_mcp_tool_call(server_id, tool_name, call_id);

  Json params{{"name", tool_name}, {"arguments", arguments.is_null() ? Json::object() : arguments}};
  auto answer = service->session().request("tools/call", params, timeout, [&](std::int64_t id) {
    bool cancelled = false;
    {
      std::lock_guard lock(table.mutex);
      auto& call = table.calls[call_id];
      call.request_id = id;
      cancelled = call.cancelled;
    }
    // Cancelled before its id was known: the request ends as cancelled at once.
    if (cancelled) service->session().cancel(id, kCancelledByUser);
  });

  if (!answer) {
    const auto& failure = answer.error();
    McpErrorContext context;
    context.server_id = server_id;
    context.operation = "tools/call";
    context.tool_name = tool_name;
    context.request_id = call_id;
    // A waiting call ends as cancelled only through cancel_mcp_tool_call or
    // the cancel at the id's arrival above: the user's cancellation.
    const bool cancelled = failure.kind == RpcFailure::Kind::Cancelled;
    const McpError error = cancelled ? new_mcp_error(McpErrorLayer::Service, McpErrorKind::Cancelled,
                                                     kCancelledCallText, "cancelled", context)
                                     : mcp_error_from_rpc_failure(failure, context);
    const std::string message = cancelled ? error.message : rpc_failure_text(failure);
    if (error.requires_reauth) emit_mcp_auth_required(app, server_id, error);
    dev_logger::dev_log_mcp_tool_result(server_id, tool_name, call_id, false, message);
    return mcp_tool_error_result(tool_name, server_id, call_id,
                                 ToolFailure{tool_failure_code(error.kind), message, mcp_error_to_json(error)});
  }
  Json& result = *answer;
  // Where the result enters: a server's thousands of blocks go no further.
  bound_tool_result_content(result);
  if (!result.is_object()) {
    dev_logger::dev_log_mcp_tool_result(server_id, tool_name, call_id, false, "unexpected result");
    return mcp_tool_error_result(tool_name, server_id, call_id,
                                 ToolFailure{"bad_response", "Unexpected answer to tools/call", nullptr});
  }
  if (const auto fault = malformed_tool_result(result)) {
    const std::string message = "Unexpected answer to tools/call: " + *fault;
    dev_logger::dev_log_mcp_tool_result(server_id, tool_name, call_id, false, message);
    return mcp_tool_error_result(tool_name, server_id, call_id, ToolFailure{"bad_response", message, nullptr});
  }
  if (result.contains("isError") && result["isError"] == true) {
    const auto text = tool_result_error_text(result).value_or("Tool reported an error");
    const Json* rm = result.contains("_meta") ? &result["_meta"] : nullptr;
    // A tool that reports a refused token asks for a sign-in like a refused request.
    McpErrorContext context;
    context.server_id = server_id;
    context.operation = "tools/call";
    context.tool_name = tool_name;
    context.request_id = call_id;
    const McpError reported = mcp_error_from_tool_failure(text, rm ? std::optional<Json>(*rm) : std::nullopt, context);
    if (reported.requires_reauth) {
      dev_logger::dev_log_mcp_event(server_id, McpEventType::Error,
                                    "Tool auth error detected, emitting re-auth event: " + text);
      emit_mcp_auth_required(app, server_id, reported);
    }
    dev_logger::dev_log_mcp_tool_result(server_id, tool_name, call_id, false, text);
    return mcp_tool_reported_error_result(tool_name, server_id, call_id, result,
                                          tool_result_meta(tool_meta, rm ? std::optional<Json>(*rm) : std::nullopt));
  }
  dev_logger::dev_log_mcp_tool_result(server_id, tool_name, call_id, true);
  return mcp_tool_success_result(tool_name, server_id, call_id, result, tool_meta);
}

void cancel_mcp_tool_call(McpConnections& table, const std::string& call_id) {
  std::shared_ptr<McpClientService> service;
  std::optional<std::int64_t> request_id;
  std::string server_of_cancel;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.calls.find(call_id);
    if (it == table.calls.end()) return;
    it->second.cancelled = true;
    server_of_cancel = it->second.server_id;
    request_id = it->second.request_id;
    // The request id is this server's and this direction's: ours, on its session.
    if (auto entry = table.connections.find(it->second.server_id); entry != table.connections.end())
      service = entry->second.client_service;
  }
  if (!service || !request_id) return;
  // The call ends here and now; telling the server is a send that may wait
  // on it, so it goes to the plugin's own pool and the canceller never waits.
  const std::int64_t id = *request_id;
  if (!service->session().cancel_waiting(id, kCancelledByUser)) return;
  if (!table.work->try_post([service, id] { service->session().notify_cancelled(id, kCancelledByUser); }))
    dev_logger::dev_log_mcp_error(server_of_cancel, "Could not tell the server of a cancelled call: too much work in progress");
}

namespace {

template <class Match>
void cancel_calls_where(McpConnections& table, Match&& match) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [id, call] : table.calls)
      if (match(call)) ids.push_back(id);
  }
  for (const auto& id : ids) cancel_mcp_tool_call(table, id);
}

}  // namespace

void cancel_mcp_requests(McpConnections& table, const std::string& conversation_id) {
  cancel_calls_where(table, [&](const McpCallInFlight& call) { return call.conversation_id == conversation_id; });
}

void cancel_all_mcp_tool_calls(McpConnections& table) {
  cancel_calls_where(table, [](const McpCallInFlight&) { return true; });
}

void cancel_mcp_server_calls(McpConnections& table, const std::string& server_id) {
  cancel_calls_where(table, [&](const McpCallInFlight& call) { return call.server_id == server_id; });
}

}  // namespace zarvo::mcp
