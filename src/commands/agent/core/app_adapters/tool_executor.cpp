#include "commands/agent/core/app_adapters/tool_executor.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/app_adapters/tool_names.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/cancellation.h"
#include "mcp/mcp_tool_result.h"
#include "runtime/cancellation_managers.h"
#include "database/app_database.h"
#include "runtime/store/tool_executions.h"
#include "util/ids.h"
#include "util/work_pool.h"

namespace zarvo::commands::agent::core {

namespace {

NativeToolResult failed(const NativeToolCall& call, std::string text) {
  return {call.call_id, call.tool_name, json::Json{{"error", std::move(text)}}, true};
}

// The registration of a native call id, removed however the call ends.
class NativeCallToken {
 public:
  explicit NativeCallToken(std::string key)
      : key_(std::move(key)), token_(runtime::runtime_cancellation_manager().get_or_create(key_)) {}
  ~NativeCallToken() { runtime::runtime_cancellation_manager().remove(key_); }
  NativeCallToken(const NativeCallToken&) = delete;
  NativeCallToken& operator=(const NativeCallToken&) = delete;
  const framework::CancellationToken& token() const { return token_; }

 private:
  std::string key_;
  framework::CancellationToken token_;
};

bool cancellation_aware(std::string_view canonical) {
  return canonical == "execute" || canonical == "zarvo_bash" || canonical == "zarvo_tool_search" ||
         canonical == "zarvo_python_execute" || canonical == "zarvo_image_generate";
}

// The threads built-in handlers run on while their callers wait for the
// answer or the cancel: more than the worker lanes, so that every lane's
// call finds one; past that a call runs on its caller's thread.
util::WorkPool& native_tool_pool() {
  static util::WorkPool pool(32, 0);
  return pool;
}

// The handler's answer, or the cancel if it comes first: the call then ends
// at once, whatever the handler is waiting on. The handler runs on a pool
// thread with copies of all it reads; it sees the same token, stops soon
// after, and its late answer is dropped.
NativeToolResult race_against_cancellation(const AppToolExecutor& executor, const std::string& stripped,
                                           json::Json arguments, const std::string& call_id,
                                           const ToolCallContext& context, const framework::CancellationToken& token,
                                           const std::string& native_call_id) {
  struct Race {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<NativeToolResult> answer;
    bool cancelled = false;
  };
  auto race = std::make_shared<Race>();
  // A handler left running after a cancel still uses the application (its
  // handle, state and events): the exit waits for it before the application
  // goes, and once the exit has begun no handler is left behind.
  std::shared_ptr<void> counted;
  if (executor.app) {
    counted = executor.app->runtime().count_outside_work();
    if (!counted) return tool_error_result(call_id, stripped, "Native tool execution cancelled");
  }
  auto dispatch = [race, executor, stripped, arguments = std::move(arguments), call_id, context, token,
                   native_call_id, counted]() mutable {
    auto answer = execute_native_tool({executor, stripped, std::move(arguments), call_id, context, &token, native_call_id});
    {
      std::lock_guard lock(race->mutex);
      race->answer = std::move(answer);
    }
    race->changed.notify_all();
  };
  const auto callback = token.on_cancel([race] {
    {
      std::lock_guard lock(race->mutex);
      race->cancelled = true;
    }
    race->changed.notify_all();
  });
  if (!native_tool_pool().try_post(dispatch)) {
    // No thread to spare: the call runs here, as long as it takes.
    token.remove_callback(callback);
    dispatch();
    return std::move(*race->answer);
  }
  std::unique_lock lock(race->mutex);
  race->changed.wait(lock, [&] { return race->answer || race->cancelled; });
  const bool cancelled = race->cancelled;
  std::optional<NativeToolResult> answer = std::move(race->answer);
  lock.unlock();
  token.remove_callback(callback);
  if (cancelled || !answer) return tool_error_result(call_id, stripped, "Native tool execution cancelled");
  return std::move(*answer);
}

NativeToolResult run_builtin(const AppToolExecutor& executor, NativeToolCall& call, const ToolCallContext& context,
                             const framework::CancellationToken* run_token) {
  const std::string stripped(strip_server_prefix(call.tool_name));
  const auto canonical = canonical_tool_name(stripped);
  auto arguments = normalize_tool_argument_aliases(stripped, std::move(call.arguments));
  NativeToolResult result;
  if (!context.tool_execution_id) {
    result = execute_native_tool({executor, stripped, std::move(arguments), call.call_id, context, nullptr, std::nullopt});
  } else {
    const auto native_call_id = fmt::format("{}{}", NATIVE_CALL_ID_PREFIX, util::new_uuid_v4());
    if (auto stored = persist_external_call_id(*context.tool_execution_id, native_call_id); !stored) {
      return failed(call, stored.error());
    }
    NativeCallToken registration(native_call_id);
    const auto& token = registration.token();
    framework::ScopedCancelCallback forward(run_token, [token] { token.cancel(); });
    // Every handler sees the token, so that none keeps running past a cancel;
    // the tools that do not answer a cancel themselves are raced against it.
    if (cancellation_aware(canonical)) {
      result = execute_native_tool({executor, stripped, std::move(arguments), call.call_id, context, &token, native_call_id});
    } else {
      result = race_against_cancellation(executor, stripped, std::move(arguments), call.call_id, context, token,
                                         native_call_id);
    }
  }
  result.call_id = call.call_id;
  result.tool_name = stripped;
  return result;
}

std::optional<std::string> wait_for_connection(const AppToolExecutor& executor, api::McpServerAccess& mcp,
                                               const std::string& server_id,
                                               const framework::CancellationToken* run_token) {
  for (int attempt = 0;; ++attempt) {
    if (attempt >= MCP_CONNECT_POLLS) {
      auto entry = mcp.server(server_id);
      return entry && entry->last_error ? *entry->last_error : std::string("Server connection timed out");
    }
    auto entry = mcp.server(server_id);
    if (!entry) return fmt::format("Server {} not found", server_id);
    if (entry->connected) return std::nullopt;
    if (!entry->connecting) return entry->last_error.value_or("Server failed to connect");
    if (executor.wait_clock().sleep(MCP_CONNECT_POLL, run_token)) return std::string("tool execution cancelled");
  }
}

NativeToolResult run_mcp(const AppToolExecutor& executor, NativeToolCall& call, const ToolCallContext& context,
                         const framework::CancellationToken* run_token) {
  const std::string stripped(strip_server_prefix(call.tool_name));
  if (!executor.mcp) return failed(call, fmt::format("Server {} not found", call.server_id));
  auto& mcp = *executor.mcp;
  auto entry = mcp.server(call.server_id);
  if (!entry) return failed(call, fmt::format("Server {} not found", call.server_id));
  if (!entry->enabled) return failed(call, fmt::format("Server {} is disabled", call.server_id));
  if (!entry->connected) {
    if (auto started = mcp.connect(call.server_id); !started) return failed(call, started.error());
    if (auto problem = wait_for_connection(executor, mcp, call.server_id, run_token)) return failed(call, *problem);
  }
  const auto external_call_id = util::new_uuid_v4();
  if (context.tool_execution_id) {
    if (auto stored = persist_external_call_id(*context.tool_execution_id, external_call_id); !stored) {
      return failed(call, stored.error());
    }
  }
  // A cancelled run stops the call on the server, not only here.
  framework::ScopedCancelCallback forward(run_token, [&mcp, external_call_id] { mcp.cancel_call(external_call_id); });
  auto answered = mcp.call_tool(call.server_id, stripped, std::move(call.arguments), external_call_id,
                                context.conversation_id);
  if (!answered) return failed(call, answered.error());
  const bool is_error = mcp_result_is_error(*answered);
  return {call.call_id, call.tool_name, std::move(*answered), is_error};
}

}  // namespace

bool ToolWaitClock::sleep(std::chrono::milliseconds duration, const framework::CancellationToken* token) const {
  if (token) return token->wait_for(duration);
  std::this_thread::sleep_for(duration);
  return false;
}

bool ToolWaitClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         std::chrono::milliseconds limit, const std::function<bool()>& ready) const {
  return changed.wait_for(lock, limit, ready);
}

const ToolWaitClock& system_tool_wait_clock() {
  static const ToolWaitClock clock;
  return clock;
}

bool mcp_result_is_error(const json::Json& result) { return mcp::tool_result_is_error(result); }

std::expected<void, std::string> persist_external_call_id(const std::string& tool_execution_id,
                                                          const std::string& external_call_id) {
  // The calling thread's own connection: a call pays for no new opening of
  // the database file (a worker lane runs many calls).
  auto connection = database::thread_app_db_connection();
  if (!connection) {
    return std::unexpected(fmt::format("failed to open runtime db: failed to open runtime database: {}",
                                       connection.error().text()));
  }
  database::Connection* db = *connection;
  auto updated = db->execute("UPDATE tool_executions SET external_call_id = ?2 WHERE id = ?1", tool_execution_id,
                             external_call_id);
  std::string cause;
  if (!updated) {
    cause = updated.error().text();
  } else if (auto row = runtime::store::get_tool_execution(*db, tool_execution_id); !row) {
    cause = row.error().text();
  } else {
    return {};
  }
  return std::unexpected(fmt::format("failed to persist runtime external tool call id {} for {}: {}", external_call_id,
                                     tool_execution_id, cause));
}

NativeToolResult execute_tool_call(const AppToolExecutor& executor, NativeToolCall call, const ToolCallContext& context,
                                   const framework::CancellationToken* run_token) {
  if (call.server_id == UNKNOWN_TOOL_SERVER) {
    const std::string_view hint = executor.tool_servers.contains("zarvo_tool_search")
                                      ? "Use zarvo_tool_search to load this tool first before calling it."
                                      : "The directly supplied tool schema list for this turn is authoritative; use "
                                        "one of those tools instead.";
    return failed(call, fmt::format("Tool '{}' is not loaded. {}", strip_server_prefix(call.tool_name), hint));
  }
  if (call.server_id == BUILTIN_TOOL_SERVER) return run_builtin(executor, call, context, run_token);
  return run_mcp(executor, call, context, run_token);
}

}  // namespace zarvo::commands::agent::core
