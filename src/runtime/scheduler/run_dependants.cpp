/*
 * Finds what depends on a run that is being stopped: its unfinished tool calls and the runs its
 * waits target. Tool executions are filtered by status, sorted by domain into cancellable ids and
 * then passed to the token registry and to process-wide callbacks. Cascade targets are only
 * collected here, and the caller acts on them.
 */
#include "runtime/scheduler/run_dependants.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "runtime/scheduler/delegation_policy.h"

namespace zarvo::runtime::scheduler {

namespace {

// Allocated once and never freed, like the slot below, so that threads still running at process
// exit do not meet a destroyed object.
std::mutex& cancellers_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
DownstreamCancellers& cancellers_slot() {
  static auto* slot = new DownstreamCancellers;
  return *slot;
}

constexpr std::string_view IMAGE_GENERATION_TOOL = "zarvo_image_generate";

}  // namespace

std::vector<store::ToolExecutionRecord> retain_active_tool_executions(
    const std::vector<store::ToolExecutionRecord>& executions) {
  std::vector<store::ToolExecutionRecord> out;
  for (const auto& execution : executions) {
    if (execution.status == "created" || execution.status == "running" || execution.status == "waiting") {
      out.push_back(execution);
    }
  }
  return out;
}

// Calls without an external id, or of another domain, are left out. The containers drop repeated
// ids and sort the rest; for a repeated native id the first tool name is kept.
CancellableCalls collect_cancellable_call_ids(const std::vector<store::ToolExecutionRecord>& executions) {
  std::map<std::string, std::string> native;
  std::set<std::string> mcp;
  for (const auto& execution : executions) {
    if (!execution.external_call_id) continue;
    if (execution.domain == "native") native.try_emplace(*execution.external_call_id, execution.tool_name);
    else if (execution.domain == "mcp") mcp.insert(*execution.external_call_id);
  }
  return {std::vector<std::string>(mcp.begin(), mcp.end()),
          std::vector<std::pair<std::string, std::string>>(native.begin(), native.end())};
}

OpResult<CancellableCalls> load_cancellable_calls_for_run(const std::string& run_id) {
  auto connection = frame_connection();
  if (!connection) return std::unexpected(connection.error());
  auto executions = store::list_tool_executions_for_run(**connection, run_id);
  if (!executions) {
    return std::unexpected(
        fmt::format("failed to load tool executions for run {}: {}", run_id, executions.error().text()));
  }
  return collect_cancellable_call_ids(retain_active_tool_executions(*executions));
}

void set_downstream_cancellers(DownstreamCancellers cancellers) {
  std::lock_guard lock(cancellers_mutex());
  cancellers_slot() = std::move(cancellers);
}

void cancel_downstream_calls(const CancellableCalls& calls) {
  if (calls.native_calls.empty() && calls.mcp_call_ids.empty()) return;
  DownstreamCancellers current;
  {
    // The callbacks are copied under the lock and run outside it, so a slow one does not block
    // installation and one that installs new cancellers does not deadlock.
    std::lock_guard lock(cancellers_mutex());
    current = cancellers_slot();
  }
  // Native calls first: they share the process's token registry with the
  // attempts, keyed by their external call id.
  for (const auto& [call_id, tool_name] : calls.native_calls) {
    attempt_tokens().cancel(call_id);
    // Image generation needs its own callback in addition to the token; an empty callback is
    // skipped.
    if (tool_name == IMAGE_GENERATION_TOOL && current.image_generation) current.image_generation(call_id);
  }
  if (current.mcp_tool_call) {
    for (const auto& call_id : calls.mcp_call_ids) current.mcp_tool_call(call_id);
  }
}

std::vector<std::string> collect_cancel_cascade_targets(const std::vector<store::RunWaitRecord>& waits) {
  std::vector<std::string> out;
  for (const auto& wait : waits) {
    if (!wait.target_run_id) continue;
    auto policy = delegation_policy_for_wait(wait.kind, wait.request_payload);
    // With the present policies only "child_run" waits pass, so cancelling a parent reaches its
    // child, but cancelling a child that awaits a reply leaves the parent alone.
    if (!policy || !policy->cancels_target_on_cancel) continue;
    // The linear search keeps the order of the waits while listing a run targeted by several of
    // them once.
    if (std::find(out.begin(), out.end(), *wait.target_run_id) == out.end()) out.push_back(*wait.target_run_id);
  }
  return out;
}

}  // namespace zarvo::runtime::scheduler
