#pragma once
// The tool executor of one run and the context of each of its calls, built
// from the run's stored snapshot and, for the secrets, the settings stores as
// they are when the call runs.
#include <optional>

#include "api/runtime_assembly/settings_stores.h"
#include "commands/agent/core/app_adapters/tool_call_records.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

// Built once per job; logs what the run's configuration gives the model
// ("[runtime] build_tool_executor …", and "[CHILD_EXECUTOR] …" for a child).
commands::agent::core::AppToolExecutor build_tool_executor(const framework::AppHandle* app,
                                                           const store::RunRecord& run);

// The context of one call: the run's conversation, thread and assistant, the
// run's sandbox policy, the keys read from `stores` now, and whether the user
// approved this very call.
commands::agent::core::ToolCallContext build_tool_call_context(const store::RunRecord& run,
                                                               const store::ToolExecutionRecord& execution,
                                                               const std::optional<api::SettingsStores>& stores,
                                                               bool approval_granted);

}  // namespace zarvo::runtime::executor
