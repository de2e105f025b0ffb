/*
 * Turns a tool execution's stored JSON into typed arguments. The four public parsers differ only
 * in record type and tool name: one template reads the JSON and puts the tool and execution id in
 * front of a reader error. Attachment references have a hand-written reader because they may be a
 * bare string or an object.
 */
#include "runtime/executor/agent_tool_args.h"

#include <fmt/format.h>

namespace zarvo::json {

namespace {
constexpr std::string_view NO_ATTACHMENT_VARIANT = "data did not match any variant of untagged enum AttachmentRefArg";
}

Result<runtime::executor::AttachmentRefArg> Reader<runtime::executor::AttachmentRefArg>::read(const Json& v) {
  if (v.is_string()) return runtime::executor::AttachmentRefArg{v.get<std::string>()};
  if (v.is_object()) {
    // A text id under one of its spellings makes the object one; other keys
    // are ignored.
    const json::Json* id = nullptr;
    // The scan covers all three keys instead of stopping at the first hit, so a repeated id is
    // noticed: {"id":"a","attachmentId":"a"} is refused although both values agree.
    for (const char* key : {"id", "attachment_id", "attachmentId"}) {
      auto found = v.find(key);
      if (found == v.end()) continue;
      if (id) return std::unexpected(std::string(NO_ATTACHMENT_VARIANT));
      id = &*found;
    }
    // An id of another type, such as {"id":5}, falls through to the same refusal as an object with
    // no id.
    if (id && id->is_string()) return runtime::executor::AttachmentRefArg{id->get<std::string>()};
  }
  return std::unexpected(std::string(NO_ATTACHMENT_VARIANT));
}

}  // namespace zarvo::json

namespace zarvo::runtime::executor {

namespace {

template <class R>
std::expected<R, std::string> parse_args(const store::ToolExecutionRecord& execution, std::string_view tool) {
  // With no stored arguments the required fields decide: `spawn_agent` fails for want of
  // `assistant`, while `manage_agent` parses, as both its fields are defaulted.
  auto read = json::read<R>(execution.args.value_or(json::Json::object()));
  if (!read) {
    return std::unexpected(fmt::format("failed to parse {} args for tool execution {}: {}", tool, execution.id,
                                       read.error()));
  }
  return std::move(*read);
}

}  // namespace

std::expected<SpawnAgentToolArgs, std::string> parse_spawn_agent_args(const store::ToolExecutionRecord& execution) {
  return parse_args<SpawnAgentToolArgs>(execution, "spawn_agent");
}

std::expected<ManageAgentToolArgs, std::string> parse_manage_agent_args(const store::ToolExecutionRecord& execution) {
  return parse_args<ManageAgentToolArgs>(execution, "manage_agent");
}

std::expected<AgentMessageToolArgs, std::string> parse_agent_message_args(
    const store::ToolExecutionRecord& execution) {
  return parse_args<AgentMessageToolArgs>(execution, "agent_message");
}

std::expected<RespondToAgentToolArgs, std::string> parse_respond_to_agent_args(
    const store::ToolExecutionRecord& execution) {
  return parse_args<RespondToAgentToolArgs>(execution, "respond_to_agent");
}

}  // namespace zarvo::runtime::executor
