#pragma once
// The sandbox policy a run's executions obey, derived once when the run's
// configuration is put together: the assistant's stored policy, narrowed by a
// snippet's policy, with the settings the run always imposes and the mounts
// rebuilt from the linked folders the assistant may use.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime_assembly/sandbox_policy.h"
#include "runtime/store/prompt_assembly_records.h"

namespace zarvo::api {

struct PersistedNativeToolSetting;

// A folder name as a mount name: ASCII lower case, other characters "-",
// reserved and empty names "folder", repeats numbered "-2", "-3", ….
std::string sandbox_mount_name(std::string_view base_name, std::set<std::string>& used);

// `snippet_policy` is the snippet's stored policy in the JSON form of a policy
// override: it can only narrow (a value that does not read is ignored).
SandboxPolicy resolve_run_sandbox_policy(const SandboxPolicy& assistant_policy,
                                         const std::optional<json::Json>& snippet_policy,
                                         const std::vector<runtime::store::RuntimePromptLinkedFolder>& folders,
                                         const std::map<std::string, PersistedNativeToolSetting>& native_tools);

}  // namespace zarvo::api
