/*
 * Derives the sandbox policy of a run from the assistant's policy, the snippet's override, the
 * tool settings and the linked folders. The order matters: the override is applied first and the
 * imposed settings after it, so neither stored policy can undo them. Mounts are rebuilt last, from
 * the policy as it then stands.
 */
#include "api/runtime_assembly/run_sandbox_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/runtime_assembly/settings_stores.h"

namespace zarvo::api {

// "My Docs!" becomes "my-docs", and "tmp" becomes "folder". The reserved check comes before
// numbering, so a second "tmp" gives "folder-2". The chosen name is added to the set, which must
// be shared by all mounts of one run to keep them distinct.
std::string sandbox_mount_name(std::string_view base_name, std::set<std::string>& used) {
  std::string name;
  for (char c : base_name) {
    if (c >= 'A' && c <= 'Z') name.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') name.push_back(c);
    else if (name.empty() || name.back() != '-') name.push_back('-');  // runs collapse to one
  }
  while (!name.empty() && name.front() == '-') name.erase(name.begin());
  while (!name.empty() && name.back() == '-') name.pop_back();
  static const std::set<std::string, std::less<>> reserved{"tmp", "mnt", "work", "input", "output"};
  if (name.empty() || reserved.contains(name)) name = "folder";
  std::string chosen = name;
  for (int n = 2; used.contains(chosen); ++n) chosen = fmt::format("{}-{}", name, n);
  used.insert(chosen);
  return chosen;
}

SandboxPolicy resolve_run_sandbox_policy(const SandboxPolicy& assistant_policy,
                                         const std::optional<json::Json>& snippet_policy,
                                         const std::vector<runtime::store::RuntimePromptLinkedFolder>& folders,
                                         const std::map<std::string, PersistedNativeToolSetting>& native_tools) {
  SandboxPolicy policy = assistant_policy;
  if (snippet_policy && snippet_policy->is_object()) {
    if (auto narrowing = json::read<SandboxPolicyOverride>(*snippet_policy)) {
      policy = apply_sandbox_policy_override(policy, *narrowing);
    }
  }
  // Imposed whatever the stored policy says: the run's executions never ask
  // for a wrapper that may be missing, and code mode keeps MCP tools indirect.
  policy.os_hardening = SandboxOsHardeningMode::BestEffort;
  policy.code_mode.direct_mcp_tools_hidden = true;
  // Only an entry that is present and disabled turns code mode off; a missing one leaves the
  // policy's own value.
  if (auto execute = native_tools.find("execute"); execute != native_tools.end() && !execute->second.enabled) {
    policy.code_mode.enabled = false;
  }
  if (policy.enabled) {
    std::set<std::string> used;
    std::vector<SandboxFolderMountPolicy> mounts;
    for (const auto& folder : folders) {
      // Linked folders drive the list, so a configured mount whose folder is no longer linked is
      // dropped. Configured names pass through the same clean-up, and on a clash the earlier
      // folder keeps the plain name.
      auto configured = std::find_if(policy.filesystem.mounts.begin(), policy.filesystem.mounts.end(),
                                     [&](const auto& m) { return m.folder_id == folder.id; });
      const bool found = configured != policy.filesystem.mounts.end();
      SandboxFolderMountPolicy mount;
      mount.folder_id = folder.id;
      mount.mount_name = sandbox_mount_name(found ? configured->mount_name : folder.name, used);
      // A folder the user has not opened for writing is never mounted writable.
      mount.mode = !folder.allow_write ? SandboxMountMode::ReadOnly
                   : found             ? configured->mode
                                       : SandboxMountMode::ReadWrite;
      mounts.push_back(std::move(mount));
    }
    // Replaced only after the loop, because the loop still searches the old list.
    policy.filesystem.mounts = std::move(mounts);
  }
  return policy;
}

}  // namespace zarvo::api
