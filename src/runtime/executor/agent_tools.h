#pragma once
// The tools through which runs delegate to each other, carried out by the
// runtime itself because they start or steer other runs and suspend this one:
// `spawn_agent` starts a child run and waits for it, `agent_message` lets a
// child report to or ask its parent (or hand back its result and end),
// `respond_to_agent` answers a child that asked and waits for it again, and
// `manage_agent` lists, checks or cancels child runs. None of them asks for
// approval or is marked running: each completes its call at once, suspends
// the run on a wait, or ends the run.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/cancellation.h"
#include "json/json.h"
#include "runtime/executor/job_runner.h"
#include "runtime/executor/resume_context.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view SPAWN_AGENT_TOOL = "spawn_agent";
inline constexpr std::string_view MANAGE_AGENT_TOOL = "manage_agent";
inline constexpr std::string_view AGENT_MESSAGE_TOOL = "agent_message";
inline constexpr std::string_view RESPOND_TO_AGENT_TOOL = "respond_to_agent";

struct AgentToolCall {
  const ClaimedJob& job;
  const store::ToolExecutionRecord& execution;
  // The resolved wait, when it was this very execution's.
  const ResumeWaitContext* resumed;
  // The run's configuration as this job reads it.
  const json::Json& snapshot;
  // The attempt's token usage so far, recorded when the run suspends or ends.
  const std::optional<store::AttemptTokenUsage>& usage;
  const framework::CancellationToken& token;
  // Where the settings stores live; the child's configuration is read there.
  const std::function<std::expected<std::filesystem::path, std::string>()>& app_data_dir;
  // The MCP servers a spawned child's configuration lists tools from.
  const std::shared_ptr<api::McpServerAccess>& mcp;
};

struct AgentToolAnswer {
  enum class Step {
    Complete,  // complete the execution with `outcome`, then go on
    Paused,    // the run waits; the job is over
    Finished,  // the run ended; the job is over
  };
  Step step = Step::Complete;
  ToolRunResult outcome;
};

// Nothing when `execution` is not one of the four tools (by its name after
// the legacy names are resolved); otherwise what the job does next, or the
// failure that ends the job (the execution keeps its status then).
std::optional<std::expected<AgentToolAnswer, std::string>> run_agent_tool(const AgentToolCall& call);

}  // namespace zarvo::runtime::executor
