#pragma once
// The loop of one claimed job: run the tool executions still pending, then
// model call after model call until a final answer, a wait, a failure or a
// cancellation. The provider call and the tool calls are handed in, so the
// loop does not depend on which adapter or tool runs them.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/cancellation.h"
#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/settings_stores.h"
#include "runtime/executor/executor_entry.h"
#include "runtime/executor/resume_context.h"
#include "runtime/executor/tool_call_persistence.h"
#include "runtime/executor/write_back_review.h"
#include "runtime/finalize/failure_classification.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/streaming/streaming_blocks.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

struct ProviderTurnResult {
  ProviderMessage message;
  bool tool_calls = false;  // the finish reason asked for tool calls
  // What the stream wrote: the turn's output item, its blocks, and the
  // attempt's usage so far (none when nothing was reported).
  std::optional<std::string> output_item_id;
  std::vector<streaming::StreamingBlock> blocks;
  std::optional<store::AttemptTokenUsage> usage;
  // The stream failed and the answer came from a plain retry: what the
  // stream wrote is not part of the answer.
  bool fallback_reset = false;
  // Replaying the attempt's journal would give `blocks` again (the attempt's
  // one streamed turn, every row written): the finalize need not read it.
  bool journal_rebuilds_blocks = false;
};

struct ToolRunResult {
  json::Json result;
  bool is_error = false;
};

struct JobRunnerSteps {
  // One model call for the run, streamed into the run's output item.
  std::function<std::expected<ProviderTurnResult, std::string>(const store::RunRecord& run,
                                                               const framework::CancellationToken& token)>
      provider_turn;
  // The attempt's usage so far, for a failure that ends it after a call
  // that streamed (none when nothing was reported).
  std::function<std::optional<store::AttemptTokenUsage>()> stream_usage;
  // What the structured error of the last failed model call says about a
  // retry (none when the call did not fail at the provider, or it did not say).
  std::function<std::optional<finalize::ProviderRetryFacts>()> provider_retry_facts;
  ToolServerLookup servers;
  // Whether a call may run without asking (trusted server, built-in tool).
  std::function<bool(std::string_view server_id, const store::ToolExecutionRecord& execution)> auto_approved;
  // Runs one call on its server; `approved` when the user approved this very
  // call (a resumed approval).
  std::function<ToolRunResult(const store::ToolExecutionRecord& execution, std::string_view server_id, bool approved,
                              const framework::CancellationToken& token)>
      run_tool;
  // Applies or rejects reviewed sandbox writes; without it a write-back
  // review cannot be settled and the job fails.
  SandboxWriteBackReviewer write_back_review;
  // Where the run's secrets come from; the stored snapshot holds none.
  std::function<std::expected<api::SettingsStores, std::string>()> settings_stores;
  // The application data folder, for the configuration of a spawned child.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // The MCP servers whose tools a spawned child's configuration lists.
  std::shared_ptr<api::McpServerAccess> mcp;
  // The whole job of a run answered by an agent SDK instead of a model
  // provider, with the wait it resumes (if any).
  std::function<VoidResult(const store::RunRecord& run, const std::optional<ResumeWaitContext>& resume,
                           const framework::CancellationToken& token)>
      agent_sdk_turn;
  // The final answer of a run configured as a remote action: the webhook's
  // call finishes the job in place of the usual success.
  std::function<VoidResult(const store::RunRecord& run, const ProviderMessage& answer,
                           const framework::CancellationToken& token)>
      remote_action;
};

// The run as stored now: "failed to load run {id}: {cause}" when it cannot be read.
std::expected<store::RunRecord, std::string> load_run(std::string_view run_id);

// Whether the run's configuration hands its jobs to the agent SDK back end.
bool uses_agent_sdk_backend(const json::Json& snapshot);

VoidResult run_job(const ClaimedJob& job, const framework::CancellationToken& token, const JobRunnerSteps& steps);

}  // namespace zarvo::runtime::executor
