#pragma once
// The manage_agent tool: a run lists its child runs, checks one (also one of
// an earlier run of the same conversation) or cancels one of its own.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "framework/cancellation.h"
#include "json/json.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::agents {

struct ManageAgentToolArgs {
  std::string action = "list";  // "list", "check" or "cancel"
  std::optional<std::string> agent_id;
};

// The run's cancellation fired before the tool was done.
struct ManageAgentCancelled {};

using ManageAgentResult = std::expected<json::Json, std::variant<std::string, ManageAgentCancelled>>;

ManageAgentResult execute_manage_agent_tool(const store::RunRecord& run, const ManageAgentToolArgs& args,
                                            const framework::CancellationToken& token);

// A child run as the tool shows it: ids, assistant, status, the question it
// waits on and its result text.
std::expected<json::Json, std::string> child_run_agent_summary(const store::RunRecord& child);

}  // namespace zarvo::runtime::agents
