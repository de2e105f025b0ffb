/*
 * Carries out the four delegation tools by dispatching on the canonical tool name. Failures take
 * two routes: a refusal becomes an error result the model reads and the run goes on, whereas an
 * unexpected value ends the job. A call that starts or answers a child, or asks the parent,
 * suspends the run; once its wait is resolved the same execution comes back with `resumed` set,
 * and the handler turns the resolution into the result instead of repeating the work. Before
 * touching another run, handlers load their own run afresh, since its status may have changed
 * since the claim.
 */
#include "runtime/executor/agent_tools.h"

#include <fmt/format.h>

#include "runtime/agents/agent_management.h"
#include "runtime/executor/agent_tool_args.h"
#include "runtime/executor/child_run_config.h"
#include "runtime/executor/tool_approval.h"
#include "runtime/finalize/finalize_child_result.h"
#include "runtime/scheduler/child_runs.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using Answer = std::expected<AgentToolAnswer, std::string>;
using Step = AgentToolAnswer::Step;

AgentToolAnswer complete(json::Json result, bool is_error) {
  return AgentToolAnswer{Step::Complete, ToolRunResult{std::move(result), is_error}};
}

// A refusal the model reads as the tool's result; the run goes on.
AgentToolAnswer error_outcome(std::string message) { return complete(json::Json{{"error", std::move(message)}}, true); }

// The outcome stays empty because the result arrives only when the wait is resolved and the call
// is handled again.
AgentToolAnswer paused() { return AgentToolAnswer{Step::Paused, {}}; }

// The run as it stands now; a run being cancelled starts and steers no other
// run: the cancel decides how its job ends.
std::expected<store::RunRecord, std::string> load_live_run(const AgentToolCall& call, std::string_view tool) {
  auto run = load_run(call.job.run_id);
  if (!run) return run;
  // Either sign is enough: the token speaks for this job, the status for what the store already
  // records.
  if (call.token.is_cancelled() || run->status == "cancelled" || run->status == "cancelling") {
    return std::unexpected(fmt::format("{} execution cancelled", tool));
  }
  return run;
}

// A delegation step refused: when the run is being cancelled meanwhile the
// job ends as cancelled; otherwise the model reads the refusal.
Answer refused(const AgentToolCall& call, std::string_view tool, std::string error) {
  // The reload comes after the failed step, so a cancel that overtook it wins over the step's own
  // error text. A failed load ends the job too.
  auto run = load_live_run(call, tool);
  if (!run) return std::unexpected(run.error());
  return error_outcome(std::move(error));
}

// A child's outcome (or question) becomes the result of the call that waited
// for it.
Answer child_result(const AgentToolCall& call) {
  // The envelope parser takes a wait record, so one is put together with just the id, kind and
  // resolution; its other fields keep their defaults. Callers must have checked `resumed`, which
  // is dereferenced here.
  store::RunWaitRecord wait;
  wait.id = call.resumed->wait_id;
  wait.kind = call.resumed->wait_kind;
  wait.resolution_payload = call.resumed->resolution;
  auto parsed = scheduler::parse_child_run_result_envelope(call.execution, wait);
  if (!parsed) return std::unexpected(parsed.error());
  return complete(std::move(parsed->output), parsed->is_error);
}

std::optional<json::Json> usable_stored_config(const SpawnTarget& target) {
  if (!target.stored_config || !target.stored_config->is_object() || target.stored_config->empty()) {
    return std::nullopt;
  }
  return target.stored_config;
}

// Builds the child's configuration from the data folder's settings instead of taking the target's
// stored copy. An unset `app_data_dir` is caught first, because calling an empty std::function
// throws.
std::expected<json::Json, std::string> fresh_child_config(const AgentToolCall& call, const SpawnTarget& target) {
  if (!call.app_data_dir) {
    return std::unexpected(std::string("failed to resolve app data dir for child snapshot: no data folder"));
  }
  auto dir = call.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("failed to resolve app data dir for child snapshot: {}", dir.error()));
  return build_child_config_snapshot(*dir, target.target, call.snapshot, call.mcp);
}

Answer spawn_agent(const AgentToolCall& call) {
  // This check must come first: on a resumed call, going on would request a second child for the
  // same task.
  if (call.resumed) return child_result(call);
  auto args = parse_spawn_agent_args(call.execution);
  if (!args) return error_outcome(args.error());
  auto found = find_spawn_target(call.snapshot, args->assistant);
  if (!found) return error_outcome(found.error());
  // The outer level holds a lookup error, the inner one means no match; listing the available
  // assistants lets the model correct its choice.
  if (!*found) {
    const auto available = list_snapshot_assistants(call.snapshot);
    return error_outcome(fmt::format(
        "spawn_agent assistant `{}` is not available in the run config snapshot. {}", args->assistant,
        available.empty() ? std::string("No assistants are available in this run snapshot.")
                          : fmt::format("Available assistants in this run snapshot: {}.", available)));
  }
  const SpawnTarget& target = **found;
  auto config = fresh_child_config(call, target);
  if (!config) {
    // The stored copy serves only when the fresh build failed, and that build's error is reported
    // when the copy is missing, not an object or empty.
    auto stored = usable_stored_config(target);
    if (!stored) return error_outcome(config.error());
    // Assigning a value replaces the error held by `config`, so the dereference below is valid.
    config = std::move(*stored);
  }
  // Loaded after the configuration work, so a cancel during that work still prevents the child.
  auto parent = load_live_run(call, SPAWN_AGENT_TOOL);
  if (!parent) return std::unexpected(parent.error());
  scheduler::ChildRunSpawnRequest request;
  request.requested_assistant_id = args->assistant;
  request.requested_assistant_name = target.target.assistant_name;
  request.task = args->task;
  request.context = args->context;
  for (const auto& ref : args->attachment_refs) {
    // Blank references are dropped after trimming: " a1 " is passed on as "a1", while "  "
    // disappears.
    auto trimmed = util::trim_unicode(ref.id);
    if (!trimmed.empty()) request.attachment_refs.emplace_back(trimmed);
  }
  auto created = scheduler::runtime_delegation_create_child_run(call.job, *parent, call.execution, target.target,
                                                                std::move(*config), call.usage, request);
  if (!created) return refused(call, SPAWN_AGENT_TOOL, created.error());
  return paused();
}

Answer manage_agent(const AgentToolCall& call) {
  auto args = parse_manage_agent_args(call.execution);
  if (!args) return error_outcome(args.error());
  auto run = load_run(call.job.run_id);
  if (!run) return std::unexpected(run.error());
  auto result = agents::execute_manage_agent_tool(*run, *args, call.token);
  if (!result) {
    // The error is a variant: a cancel ends the job, a text is handed to the model.
    if (std::holds_alternative<agents::ManageAgentCancelled>(result.error())) {
      return std::unexpected(std::string("manage_agent execution cancelled"));
    }
    return error_outcome(std::get<std::string>(result.error()));
  }
  // A cancel that came in during a successful call discards its result and ends the job.
  if (call.token.is_cancelled()) return std::unexpected(std::string("manage_agent execution cancelled"));
  return complete(std::move(*result), false);
}

// The parent's answer to this child's question, under "response" (else
// "text") of the resolution's payload; no text gives null.
json::Json parent_reply(const ResumeWaitContext& resumed) {
  json::Json reply;
  if (resumed.resolution && resumed.resolution->is_object()) {
    auto payload = resumed.resolution->find("payload");
    if (payload != resumed.resolution->end() && payload->is_object()) {
      auto found = payload->find("response");
      // The fallback depends on the key being absent, not on its type: {"response":5,"text":"ok"}
      // gives null, {"text":"ok"} gives "ok".
      if (found == payload->end()) found = payload->find("text");
      if (found != payload->end() && found->is_string()) reply = *found;
    }
  }
  return reply;
}

Answer agent_message(const AgentToolCall& call) {
  if (call.resumed) {
    // Of the message types only a question or clarification suspends the run, so a resumed call
    // carries the parent's reply and its arguments need no second parse.
    return complete(json::Json{{"delivered", true}, {"waitingForResponse", false}, {"response", parent_reply(*call.resumed)}},
                    false);
  }
  auto args = parse_agent_message_args(call.execution);
  if (!args) return error_outcome(args.error());
  if (args->type == "progress") {
    return complete(json::Json{{"delivered", true},
                               {"waitingForResponse", false},
                               {"messageType", "progress"},
                               {"message", args->message},
                               {"data", args->data.value_or(json::Json())}},
                    false);
  }
  if (args->type == "question" || args->type == "clarification") {
    auto child = load_live_run(call, AGENT_MESSAGE_TOOL);
    if (!child) return std::unexpected(child.error());
    auto asked = scheduler::runtime_delegation_pause_child_for_parent_response(
        call.job, *child, call.execution, args->type, args->message, args->data, call.usage);
    // Unlike a refused `spawn_agent`, a failure to pause ends the job and is not shown to the
    // model.
    if (!asked) return std::unexpected(asked.error());
    return paused();
  }
  if (args->type == "result") {
    auto child = load_run(call.job.run_id);
    if (!child) return std::unexpected(child.error());
    finalize::ChildResultRequest request{call.job, std::move(*child), call.execution, args->message, args->data,
                                         call.usage};
    // A lost claim changed nothing: whoever took the run over ends it.
    auto done = finalize::runtime_execute_claimed_job_explicit_child_result(request);
    if (!done) return std::unexpected(done.error());
    return AgentToolAnswer{Step::Finished, {}};
  }
  return error_outcome(fmt::format("Unsupported agent_message type `{}`", args->type));
}

Answer respond_to_agent(const AgentToolCall& call) {
  // A resumed call brings the child's next outcome; going on would send the same response again.
  if (call.resumed) return child_result(call);
  auto args = parse_respond_to_agent_args(call.execution);
  if (!args) return error_outcome(args.error());
  // `continueAgent` defaults to true, so only an explicit false lands here, before the child is
  // touched.
  if (!args->continue_agent) return error_outcome("respond_to_agent currently requires continueAgent=true");
  auto parent = load_live_run(call, RESPOND_TO_AGENT_TOOL);
  if (!parent) return std::unexpected(parent.error());
  auto responded =
      scheduler::runtime_delegation_respond_to_child_and_wait(call.job, *parent, call.execution, args->agent_id,
                                                              args->response);
  if (!responded) return refused(call, RESPOND_TO_AGENT_TOOL, responded.error());
  return paused();
}

}  // namespace

std::optional<Answer> run_agent_tool(const AgentToolCall& call) {
  const auto name = canonical_tool_name(call.execution.tool_name);
  if (name == SPAWN_AGENT_TOOL) return spawn_agent(call);
  if (name == MANAGE_AGENT_TOOL) return manage_agent(call);
  if (name == AGENT_MESSAGE_TOOL) return agent_message(call);
  if (name == RESPOND_TO_AGENT_TOOL) return respond_to_agent(call);
  return std::nullopt;
}

}  // namespace zarvo::runtime::executor
