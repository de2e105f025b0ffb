/*
 * Works out the sandbox policy a tool call runs under and turns policies into and out of JSON. A
 * base is chosen from the run's own policy, the assistant store or the built-in defaults, then an
 * optional override is laid over it so that each setting it touches stays equal or becomes
 * stricter. The helpers in the unnamed namespace do that narrowing for lists, ranked enumerations,
 * network and mounts. No state is kept between calls, and the two store views exist only to pull
 * one assistant's policy out of the file.
 */
#include "api/runtime_assembly/sandbox_policy.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "api/runtime_assembly/settings_stores.h"
#include "json/pretty.h"
#include "json/record_value.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

// The reduced view of "assistants.json" that sandbox code reads: only the
// stored policy, every other setting of an assistant skipped unread.
struct SandboxAssistantView {
  SandboxPolicy sandbox_policy;
};
struct SandboxAssistantStoreView {
  // Keyed by assistant id. When the file has no "state" key the map stays empty, so every lookup
  // ends in the "not found" failure.
  std::map<std::string, SandboxAssistantView> state;
};

// Trimmed, empty entries dropped, later repeats dropped; compared exactly.
std::vector<std::string> normalized(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    std::string trimmed(util::trim_unicode(entry));
    // The empty test runs first so that blank entries never enter the set. The set keeps its own
    // copy, which leaves the string free to be moved afterwards. For example " a ", "a", "", "A"
    // gives "a", "A".
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// The normalised override entries that the normalised base also holds, in the
// override's order.
std::vector<std::string> narrowed(const std::vector<std::string>& base, const std::vector<std::string>& given) {
  auto allowed = normalized(base);
  std::unordered_set<std::string> in_base(allowed.begin(), allowed.end());
  std::vector<std::string> out;
  for (auto& entry : normalized(given)) {
    if (in_base.contains(entry)) out.push_back(std::move(entry));
  }
  return out;
}

// Works only while the enumerators are declared from strictest to loosest; reordering them would
// turn narrowing into widening. A tie gives the same value either way.
template <class E>
E stricter_low(E a, E b) {  // the lower rank is the stricter value
  return static_cast<int>(a) <= static_cast<int>(b) ? a : b;
}

// Expects `out` to be a different object from `base`, because the host list is cleared before the
// base's hosts are read.
void narrow_network(SandboxNetworkPolicy& out, const SandboxNetworkPolicy& base, const SandboxNetworkPolicyOverride& o) {
  out.mode = o.mode ? stricter_low(base.mode, *o.mode) : base.mode;
  out.allowed_hosts.clear();
  // Hosts mean something only for an allowlist, so any other resulting mode leaves the list empty.
  if (out.mode != SandboxNetworkMode::Allowlist) return;
  const bool base_allowlist = base.mode == SandboxNetworkMode::Allowlist;
  if (base_allowlist && o.mode == SandboxNetworkMode::Allowlist) {
    // Both sides are allowlists: the result is their intersection, or the whole base list when the
    // override names no hosts. Base "a", "b" with override "b", "c" gives "b".
    out.allowed_hosts = o.allowed_hosts ? narrowed(base.allowed_hosts, *o.allowed_hosts) : normalized(base.allowed_hosts);
  } else if (base_allowlist) {
    // Reached when the override gives no mode or a looser one, so the base list stands.
    out.allowed_hosts = normalized(base.allowed_hosts);
  } else if (o.allowed_hosts) {
    // An open base narrowed to an allowlist: the override names the hosts.
    out.allowed_hosts = normalized(*o.allowed_hosts);
  }
}

// Keeps the override's order and drops folders the base does not mount, so an empty override list
// removes every mount.
std::vector<SandboxFolderMountPolicy> narrow_mounts(const std::vector<SandboxFolderMountPolicy>& base,
                                                    const std::vector<SandboxFolderMountPolicy>& given) {
  std::vector<SandboxFolderMountPolicy> out;
  for (const auto& mount : given) {
    auto found = std::find_if(base.begin(), base.end(), [&](const auto& b) { return b.folder_id == mount.folder_id; });
    if (found == base.end()) continue;
    // Starting from the base entry keeps its mount name; the override's own name is ignored and
    // only its mode can have an effect.
    SandboxFolderMountPolicy effective = *found;
    effective.mode = stricter_low(found->mode, mount.mode);
    out.push_back(std::move(effective));
  }
  return out;
}

}  // namespace

}  // namespace zarvo::api

namespace zarvo::json {
// The specialisations must sit in the json namespace and come before the json::read call that uses
// them, which is why the api namespace is closed and reopened around them.
template <>
struct Record<api::SandboxAssistantView> {
  using T = api::SandboxAssistantView;
  static constexpr auto layout =
      record<T>("PersistedAssistant", field("sandbox_policy", &T::sandbox_policy).defaulted());
};
template <>
struct Record<api::SandboxAssistantStoreView> {
  using T = api::SandboxAssistantStoreView;
  static constexpr auto layout = record<T>("PersistedAssistantStore", field("state", &T::state).defaulted());
};
}  // namespace zarvo::json

namespace zarvo::api {

SandboxPolicy default_sandbox_policy() { return SandboxPolicy{}; }

std::expected<SandboxPolicy, std::string> read_sandbox_policy(const json::Json& value) {
  return json::read<SandboxPolicy>(value);
}

std::expected<SandboxPolicy, std::string> read_sandbox_policy_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<SandboxPolicy>(*parsed);
}

json::Json sandbox_policy_to_json(const SandboxPolicy& policy) { return json::record_value(policy); }

std::string sandbox_policy_to_text(const SandboxPolicy& policy) { return json::pretty(json::write_text(policy)); }

SandboxPolicy apply_sandbox_policy_override(const SandboxPolicy& base, const SandboxPolicyOverride& o) {
  // Starting from a full copy means every part the override leaves out keeps the base value.
  SandboxPolicy out = base;
  // The AND lets an override switch the sandbox setting off but never on.
  if (o.enabled) out.enabled = base.enabled && *o.enabled;
  // Hardening ranks the other way round: "required" is the strictest.
  if (o.os_hardening) out.os_hardening = std::max(base.os_hardening, *o.os_hardening);
  if (o.code_mode) {
    if (o.code_mode->enabled) out.code_mode.enabled = base.code_mode.enabled && *o.code_mode->enabled;
    // Hiding is the stricter state here, so the flags are joined with OR: once the base hides the
    // tools, false cannot show them.
    if (o.code_mode->direct_mcp_tools_hidden) {
      out.code_mode.direct_mcp_tools_hidden =
          base.code_mode.direct_mcp_tools_hidden || *o.code_mode->direct_mcp_tools_hidden;
    }
  }
  if (o.filesystem) {
    if (o.filesystem->mounts) out.filesystem.mounts = narrow_mounts(base.filesystem.mounts, *o.filesystem->mounts);
    if (o.filesystem->write_backs) {
      out.filesystem.write_backs = stricter_low(base.filesystem.write_backs, *o.filesystem->write_backs);
    }
  }
  if (o.network) narrow_network(out.network, base.network, *o.network);
  if (o.packages) {
    // An absent flag counts as true, which leaves the decision to the base. A disabled result also
    // ends with an empty allowlist.
    const bool active = base.packages.enabled && o.packages->enabled.value_or(true);
    out.packages.enabled = active;
    out.packages.allowlist.clear();
    if (active && !o.packages->allowlist) out.packages.allowlist = base.packages.allowlist;
    if (active && o.packages->allowlist) {
      std::map<std::pair<std::string, std::string>, bool> in_base;
      for (const auto& e : base.packages.allowlist) in_base[{e.name, e.version}] = true;
      for (const auto& e : *o.packages->allowlist) {
        // Name and version must both match exactly: with "a" 1.0 in the base, an override asking
        // for "a" 1.1 gets nothing.
        if (in_base.contains({e.name, e.version})) out.packages.allowlist.push_back(e);
      }
    }
  }
  if (o.commands) {
    const bool active = base.commands.enabled && o.commands->enabled.value_or(true);
    out.commands.enabled = active;
    out.commands.allowlist.clear();
    if (active) {
      // The base list is copied as it stands when the override has none; only the intersection is
      // trimmed and freed of repeats.
      out.commands.allowlist =
          o.commands->allowlist ? narrowed(base.commands.allowlist, *o.commands->allowlist) : base.commands.allowlist;
    }
  }
  if (o.limits) {
    const auto& l = *o.limits;
    // Limits can only shrink: against a base of 120000, an override of 300000 leaves 120000 and
    // one of 30000 gives 30000.
    if (l.timeout_ms) out.limits.timeout_ms = std::min(base.limits.timeout_ms, *l.timeout_ms);
    if (l.max_stdout_bytes) out.limits.max_stdout_bytes = std::min(base.limits.max_stdout_bytes, *l.max_stdout_bytes);
    if (l.max_stderr_bytes) out.limits.max_stderr_bytes = std::min(base.limits.max_stderr_bytes, *l.max_stderr_bytes);
    if (l.max_output_bytes) out.limits.max_output_bytes = std::min(base.limits.max_output_bytes, *l.max_output_bytes);
    if (l.memory_mb) out.limits.memory_mb = std::min(base.limits.memory_mb, *l.memory_mb);
  }
  return out;
}

sandbox::SandboxPolicySummary summarize_sandbox_policy(const SandboxPolicy& policy) {
  sandbox::SandboxPolicySummary s;
  s.commands_enabled = policy.commands.enabled;
  s.command_allowlist = policy.commands.allowlist;
  s.network_mode = policy.network.mode;
  s.allowed_hosts = policy.network.allowed_hosts;
  s.os_hardening_mode = policy.os_hardening;
  for (const auto& e : policy.packages.allowlist) s.package_allowlist.push_back(e.name + "@" + e.version);
  s.packages_enabled = policy.packages.enabled;
  s.write_backs = policy.filesystem.write_backs;
  return s;
}

std::expected<SandboxPolicy, std::string> load_assistant_sandbox_policy(const std::filesystem::path& data_dir,
                                                                        const std::string& assistant_id) {
  auto text = read_store_file(data_dir / ASSISTANTS_STORE);
  if (!text) return std::unexpected("Failed to read assistants.json: " + text.error());
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::unexpected("Failed to parse assistants.json: " + parsed.error());
  auto store = json::read<SandboxAssistantStoreView>(*parsed);
  // A file that is valid JSON but has the wrong shape is reported with the same prefix as a syntax
  // error.
  if (!store) return std::unexpected("Failed to parse assistants.json: " + store.error());
  auto entry = store->state.find(assistant_id);
  if (entry == store->state.end()) return std::unexpected("Assistant not found for sandbox policy: " + assistant_id);
  return entry->second.sandbox_policy;
}

SandboxPolicy resolve_tool_sandbox_policy(const std::optional<SandboxPolicy>& run_policy,
                                          const std::optional<std::string>& run_assistant_id,
                                          const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<SandboxPolicyOverride>& override_) {
  SandboxPolicy base = default_sandbox_policy();
  // A run that carries its own policy never touches the store, so later edits to the assistant do
  // not affect it.
  if (run_policy) {
    base = *run_policy;
  } else if (run_assistant_id && data_dir) {
    // An unreadable store or an unknown assistant leaves the defaults in force.
    if (auto stored = load_assistant_sandbox_policy(*data_dir, *run_assistant_id)) base = std::move(*stored);
  }
  return override_ ? apply_sandbox_policy_override(base, *override_) : base;
}

}  // namespace zarvo::api
