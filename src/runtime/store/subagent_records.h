#pragma once
// The sub-agents a run may delegate to ("subagents", each with its own frozen
// configuration kept as untyped JSON) and the delegation targets described to
// the model ("subagentTargets"), which are also written back into a child's
// configuration.
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::runtime::store {

struct RuntimeSubagentSnapshot {
  std::string assistant_id;
  std::optional<std::string> assistant_name;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  json::Json config_snapshot;  // null when absent
};

struct RuntimeSubagentTarget {
  std::string assistant_id;
  std::optional<std::string> assistant_name;
  std::optional<std::string> assistant_description;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::vector<std::string> tool_names;
  std::vector<std::string> capability_tags;

  bool operator==(const RuntimeSubagentTarget&) const = default;
};

// All eight keys, always, in ascending key order; none is written as null.
json::Json runtime_subagent_target_to_json(const RuntimeSubagentTarget& target);
json::Json runtime_subagent_targets_to_json(const std::vector<RuntimeSubagentTarget>& targets);

}  // namespace zarvo::runtime::store

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeSubagentSnapshot> {
  using R = zarvo::runtime::store::RuntimeSubagentSnapshot;
  static constexpr auto layout =
      record<R>("RuntimeSubagentSnapshot", field("assistantId", &R::assistant_id),
                field("assistantName", &R::assistant_name).defaulted(),
                field("targetKind", &R::target_kind).defaulted(),
                field("targetAgentId", &R::target_agent_id).defaulted(),
                field("targetAgentRevisionId", &R::target_agent_revision_id).defaulted(),
                field("configSnapshot", &R::config_snapshot).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeSubagentTarget> {
  using R = zarvo::runtime::store::RuntimeSubagentTarget;
  static constexpr auto layout =
      record<R>("RuntimeSubagentTarget", field("assistantId", &R::assistant_id),
                field("assistantName", &R::assistant_name).defaulted(),
                field("assistantDescription", &R::assistant_description).defaulted(),
                field("targetKind", &R::target_kind).defaulted(),
                field("targetAgentId", &R::target_agent_id).defaulted(),
                field("targetAgentRevisionId", &R::target_agent_revision_id).defaulted(),
                field("toolNames", &R::tool_names).defaulted(),
                field("capabilityTags", &R::capability_tags).defaulted());
};
