#pragma once
// What hangs on a run that is cancelled, force-finalised or whose wait ran
// out: the tool calls still in flight (stopped after the commit) and the
// child runs it joined (cancelled in turn).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::scheduler {

struct CancellableCalls {
  std::vector<std::string> mcp_call_ids;                          // each once, ascending
  std::vector<std::pair<std::string, std::string>> native_calls;  // (call id, tool name), ascending by id

  bool operator==(const CancellableCalls&) const = default;
};

// Those in "created", "running" or "waiting", in their order.
std::vector<store::ToolExecutionRecord> retain_active_tool_executions(
    const std::vector<store::ToolExecutionRecord>& executions);
// The external call ids of native and MCP executions; the first execution
// with an id names its tool.
CancellableCalls collect_cancellable_call_ids(const std::vector<store::ToolExecutionRecord>& executions);
// The calls of the run's active executions, read outside any transaction.
OpResult<CancellableCalls> load_cancellable_calls_for_run(const std::string& run_id);

// Stops the in-flight calls: native ones through their tokens (and an image
// generation through its request), then MCP ones. Never fails; an id with
// nothing registered is skipped.
void cancel_downstream_calls(const CancellableCalls& calls);

// Where image generations and MCP requests are stopped by call id; installed
// by those areas. Unset: nothing to stop there.
struct DownstreamCancellers {
  std::function<void(const std::string& call_id)> image_generation;
  std::function<void(const std::string& call_id)> mcp_tool_call;
};
void set_downstream_cancellers(DownstreamCancellers cancellers);

// The child runs the waits joined: targets of waits whose policy cancels its
// target with the waiting run, each once, in wait order.
std::vector<std::string> collect_cancel_cascade_targets(const std::vector<store::RunWaitRecord>& waits);

}  // namespace zarvo::runtime::scheduler
