/*
 * Rewrites the arguments of a spawn call into the form they are stored in and copies those of
 * other calls.
 */
#include "runtime/store/tool_call_arguments.h"

namespace zarvo::runtime::store {

json::Json canonical_spawn_agent_arguments(const json::Json& arguments) {
  if (!arguments.is_object()) return arguments;
  json::Json out = arguments;
  // The first spelling present wins, whatever its value: {"assistant_id": "a", "assistantName":
  // "b"} ends up as {"assistant": "a"}.
  for (const char* key : {"assistant", "assistant_ref", "assistantId", "assistant_id", "assistantName"}) {
    if (auto it = arguments.find(key); it != arguments.end()) {
      out["assistant"] = *it;
      break;
    }
  }
  for (const char* key : {"attachmentRefs", "attachment_refs", "attachments"}) {
    if (auto it = arguments.find(key); it != arguments.end()) {
      out["attachmentRefs"] = *it;
      break;
    }
  }
  // "assistant" and "attachmentRefs" are not in this list, because by now they hold the chosen
  // values.
  for (const char* key : {"assistantId", "assistant_id", "assistant_ref", "assistantName", "waitForCompletion",
                          "wait_for_completion", "attachment_refs", "attachments", "mode", "delegationMode"}) {
    out.erase(key);
  }
  return out;
}

std::optional<json::Json> persisted_tool_arguments(std::string_view tool_name,
                                                   const std::optional<json::Json>& arguments) {
  if (!arguments) return std::nullopt;
  if (tool_name == "spawn_agent" || tool_name == "zarvo_agent_spawn") return canonical_spawn_agent_arguments(*arguments);
  return arguments;
}

}  // namespace zarvo::runtime::store
