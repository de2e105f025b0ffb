#pragma once
// Starting an interaction: the user's request becomes a pending run with its
// first queued job, the user's message and the first runtime events.
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::runtime::scheduler {

enum class RuntimeTargetKind { Assistant, Agent };

struct RuntimeUserInput {
  std::string task;
  std::optional<std::string> text;
  std::optional<json::Json> content;
};

struct RuntimeInteractionTarget {
  RuntimeTargetKind kind = RuntimeTargetKind::Agent;
  std::optional<std::string> assistant_id;
  std::optional<std::string> revision_id;
};

struct RuntimeWorkspaceRef {
  std::optional<std::string> id;
  std::optional<std::string> ref;
};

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

// Reads the request from its JSON form (keys as the page sends them; JSON
// null counts as absent, unknown keys are ignored).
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
