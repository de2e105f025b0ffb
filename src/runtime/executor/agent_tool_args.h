#pragma once
// The arguments of the tools through which runs delegate to each other
// (`spawn_agent`, `manage_agent`, `agent_message`, `respond_to_agent`), read
// from a tool execution's stored arguments. The model writes these, so each
// record names the spellings it accepts and nothing else: a wrong type, a
// field given twice or a missing required field refuses the call with the
// reader's text, which the model sees as the tool's error.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "runtime/agents/agent_management.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

// One attachment the parent passes on: the reference itself, or an object
// carrying it under "id" (also "attachment_id", "attachmentId").
struct AttachmentRefArg {
  std::string id;
};

struct SpawnAgentToolArgs {
  std::string assistant;
  std::string task;
  std::optional<std::string> context;
  std::vector<AttachmentRefArg> attachment_refs;
};

struct AgentMessageToolArgs {
  std::string type;  // "progress", "question", "clarification" or "result"
  std::string message;
  std::optional<json::Json> data;
};

struct RespondToAgentToolArgs {
  std::string agent_id;
  std::string response;
  bool continue_agent = true;
};

using agents::ManageAgentToolArgs;

// Each fails with "failed to parse <tool> args for tool execution <id>: <why>";
// an execution without stored arguments reads as an empty object.
std::expected<SpawnAgentToolArgs, std::string> parse_spawn_agent_args(const store::ToolExecutionRecord& execution);
std::expected<ManageAgentToolArgs, std::string> parse_manage_agent_args(const store::ToolExecutionRecord& execution);
std::expected<AgentMessageToolArgs, std::string> parse_agent_message_args(
    const store::ToolExecutionRecord& execution);
std::expected<RespondToAgentToolArgs, std::string> parse_respond_to_agent_args(
    const store::ToolExecutionRecord& execution);

}  // namespace zarvo::runtime::executor

namespace zarvo::json {

template <>
struct Reader<runtime::executor::AttachmentRefArg> {
  static Result<runtime::executor::AttachmentRefArg> read(const Json& v);
};

template <>
struct Record<runtime::executor::SpawnAgentToolArgs> {
  using T = runtime::executor::SpawnAgentToolArgs;
  static constexpr auto layout =
      record<T>("SpawnAgentToolArgs", field("assistant", &T::assistant).alias("assistantId").alias("assistant_id"),
                field("task", &T::task), field("context", &T::context).defaulted(),
                field("attachmentRefs", &T::attachment_refs).defaulted().alias("attachments").alias("attachment_refs"));
};

template <>
struct Record<runtime::executor::AgentMessageToolArgs> {
  using T = runtime::executor::AgentMessageToolArgs;
  static constexpr auto layout =
      record<T>("AgentMessageToolArgs", field("type", &T::type).alias("messageType").alias("message_type"),
                field("message", &T::message).alias("content"), field("data", &T::data).defaulted());
};

template <>
struct Record<runtime::executor::RespondToAgentToolArgs> {
  using T = runtime::executor::RespondToAgentToolArgs;
  static constexpr auto layout = record<T>(
      "RespondToAgentToolArgs",
      field("agentId", &T::agent_id).alias("agent_id").alias("childRunId").alias("child_run_id"),
      field("response", &T::response), field("continueAgent", &T::continue_agent).defaulted());
};

template <>
struct Record<runtime::agents::ManageAgentToolArgs> {
  using T = runtime::agents::ManageAgentToolArgs;
  static constexpr auto layout = record<T>("ManageAgentToolArgs", field("action", &T::action).defaulted(),
                                           field("agentId", &T::agent_id).defaulted().alias("agent_id"));
};

}  // namespace zarvo::json
