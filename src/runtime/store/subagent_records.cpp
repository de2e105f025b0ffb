/*
 * Writes subagent targets as JSON objects, singly or as an array in the order given.
 */
#include "runtime/store/subagent_records.h"

#include "runtime/store/json_values.h"

namespace zarvo::runtime::store {

// The optional texts go through `optional_text_json`, so their keys are present even when a target
// has no value for them.
json::Json runtime_subagent_target_to_json(const RuntimeSubagentTarget& target) {
  // Json keeps its keys sorted, which is the order the written form promises.
  return json::Json{
      {"assistantId", target.assistant_id},
      {"assistantName", optional_text_json(target.assistant_name)},
      {"assistantDescription", optional_text_json(target.assistant_description)},
      {"targetKind", optional_text_json(target.target_kind)},
      {"targetAgentId", optional_text_json(target.target_agent_id)},
      {"targetAgentRevisionId", optional_text_json(target.target_agent_revision_id)},
      {"toolNames", target.tool_names},
      {"capabilityTags", target.capability_tags},
  };
}

json::Json runtime_subagent_targets_to_json(const std::vector<RuntimeSubagentTarget>& targets) {
  // Starts as an explicit array because a default Json is null: with no targets the result is [],
  // not null.
  json::Json out = json::Json::array();
  for (const auto& target : targets) out.push_back(runtime_subagent_target_to_json(target));
  return out;
}

}  // namespace zarvo::runtime::store
