#pragma once
// Starting an interaction: the user's request becomes a pending run with its
// first queued job, the user's message and the first runtime events.
#include <optional>
#include <string>

#include "json/record.h"
#include "runtime/store/interaction_input_records.h"
#include "runtime/scheduler/runtime_frame.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::runtime::scheduler {

using store::RuntimeInteractionTarget;
using store::RuntimeTargetKind;
using store::RuntimeUserInput;
using store::RuntimeWorkspaceRef;

// The page's request, its fields in the order of the array form.
struct StartInteractionInput {
  std::string conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> client_token;
  std::optional<RuntimeInteractionTarget> target;
  std::optional<RuntimeUserInput> user_input;
  std::optional<json::Json> runtime_seed;
  std::optional<RuntimeWorkspaceRef> workspace;
  std::optional<RuntimeTargetKind> target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::optional<std::string> task;
  std::optional<std::string> input_text;
  std::optional<json::Json> input_content_json;
  std::optional<json::Json> config_snapshot;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_ref;
};

struct StartInteractionResult {
  std::string run_id;
  std::string job_id;
  std::string conversation_id;
  std::string thread_id;
};

// Reads the request from its JSON form by the record layer's rules (object
// or array form; JSON null counts as absent, unknown keys are ignored).
OpResult<StartInteractionInput> parse_start_interaction_input(const json::Json& value);
std::string to_json_text(const StartInteractionResult& result);

// The "content" of userInput when it has one, otherwise inputContentJson.
std::optional<json::Json> resolve_interaction_content(const StartInteractionInput& input);
std::string_view target_kind_json(RuntimeTargetKind kind);
std::optional<json::Json> client_token_json(const std::optional<std::string>& token);

// `app` is needed only when the configuration must be assembled (a runtime
// seed, or a snapshot that names an assistant); without one that case fails.
OpResult<StartInteractionResult> start_interaction(const framework::AppHandle* app,
                                                   const StartInteractionInput& input);

}  // namespace zarvo::runtime::scheduler

template <>
struct zarvo::json::Record<zarvo::runtime::scheduler::StartInteractionInput> {
  using T = zarvo::runtime::scheduler::StartInteractionInput;
  // Only the conversation is required: an array form that ends early leaves
  // the rest absent.
  static constexpr auto layout = record<T>(
      "StartInteractionInput", field("conversationId", &T::conversation_id),
      field("threadId", &T::thread_id).defaulted(), field("clientToken", &T::client_token).defaulted(),
      field("target", &T::target).defaulted(), field("userInput", &T::user_input).defaulted(),
      field("runtimeSeed", &T::runtime_seed).defaulted(), field("workspace", &T::workspace).defaulted(),
      field("targetKind", &T::target_kind).defaulted(), field("targetAgentId", &T::target_agent_id).defaulted(),
      field("targetAgentRevisionId", &T::target_agent_revision_id).defaulted(), field("task", &T::task).defaulted(),
      field("inputText", &T::input_text).defaulted(), field("inputContentJson", &T::input_content_json).defaulted(),
      field("configSnapshot", &T::config_snapshot).defaulted(), field("workspaceId", &T::workspace_id).defaulted(),
      field("workspaceRef", &T::workspace_ref).defaulted());
};
