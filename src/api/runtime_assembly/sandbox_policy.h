#pragma once
// The per-assistant rules of the code sandbox: the policy records with their
// defaults and their strict reader, the narrowing override an execution may
// carry, and the effective policy that results.
//
// Reading is strict: every key but four is required, a key given twice in a
// file fails, a value of the wrong form fails, and enumeration values read
// from their name or from a one-key object whose value is null.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::api {

using sandbox::SandboxMountMode;
using sandbox::SandboxNetworkMode;
using sandbox::SandboxOsHardeningMode;
using sandbox::SandboxWriteBackPolicy;

enum class SandboxRuntime { NodeSidecar };

struct SandboxCodeModePolicy {
  bool enabled = true;
  bool direct_mcp_tools_hidden = true;
  bool operator==(const SandboxCodeModePolicy&) const = default;
};

struct SandboxFolderMountPolicy {
  std::string folder_id;
  std::string mount_name;
  SandboxMountMode mode = SandboxMountMode::ReadOnly;
  bool operator==(const SandboxFolderMountPolicy&) const = default;
};

struct SandboxFilesystemPolicy {
  std::string default_access = "none";
  std::vector<SandboxFolderMountPolicy> mounts;
  SandboxWriteBackPolicy write_backs = SandboxWriteBackPolicy::ApprovalRequired;
  bool operator==(const SandboxFilesystemPolicy&) const = default;
};

struct SandboxNetworkPolicy {
  SandboxNetworkMode mode = SandboxNetworkMode::McpOnly;
  std::vector<std::string> allowed_hosts;
  bool operator==(const SandboxNetworkPolicy&) const = default;
};

struct SandboxPackageAllowlistEntry {
  std::string name;
  std::string version;
  bool operator==(const SandboxPackageAllowlistEntry&) const = default;
};

struct SandboxPackagePolicy {
  bool enabled = false;
  std::vector<SandboxPackageAllowlistEntry> allowlist;
  bool operator==(const SandboxPackagePolicy&) const = default;
};

struct SandboxCommandPolicy {
  bool enabled = false;
  std::vector<std::string> allowlist;
  bool operator==(const SandboxCommandPolicy&) const = default;
};

struct SandboxLimits {
  std::uint64_t timeout_ms = 120000;
  std::uint64_t max_stdout_bytes = 262144;
  std::uint64_t max_stderr_bytes = 262144;
  std::uint64_t max_output_bytes = 52428800;
  std::uint32_t memory_mb = 512;
  bool operator==(const SandboxLimits&) const = default;
};

struct SandboxPolicy {
  bool enabled = true;
  SandboxRuntime runtime = SandboxRuntime::NodeSidecar;
  SandboxOsHardeningMode os_hardening = SandboxOsHardeningMode::BestEffort;
  SandboxCodeModePolicy code_mode;
  SandboxFilesystemPolicy filesystem;
  SandboxNetworkPolicy network;
  SandboxPackagePolicy packages;
  SandboxCommandPolicy commands;
  SandboxLimits limits;
  bool operator==(const SandboxPolicy&) const = default;

  bool code_mode_enabled() const { return enabled && code_mode.enabled; }
};

// Every field of an override is optional: absent (or null) leaves the base.
struct SandboxCodeModePolicyOverride {
  std::optional<bool> enabled;
  std::optional<bool> direct_mcp_tools_hidden;
};

struct SandboxFilesystemPolicyOverride {
  std::optional<std::string> default_access;  // read, never applied
  std::optional<std::vector<SandboxFolderMountPolicy>> mounts;
  std::optional<SandboxWriteBackPolicy> write_backs;
};

struct SandboxNetworkPolicyOverride {
  std::optional<SandboxNetworkMode> mode;
  std::optional<std::vector<std::string>> allowed_hosts;
};

struct SandboxPackagePolicyOverride {
  std::optional<bool> enabled;
  std::optional<std::vector<SandboxPackageAllowlistEntry>> allowlist;
};

struct SandboxCommandPolicyOverride {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> allowlist;
};

struct SandboxLimitsOverride {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_stdout_bytes;
  std::optional<std::uint64_t> max_stderr_bytes;
  std::optional<std::uint64_t> max_output_bytes;
  std::optional<std::uint32_t> memory_mb;
};

struct SandboxPolicyOverride {
  std::optional<bool> enabled;
  std::optional<SandboxRuntime> runtime;  // read, never applied
  std::optional<SandboxOsHardeningMode> os_hardening;
  std::optional<SandboxCodeModePolicyOverride> code_mode;
  std::optional<SandboxFilesystemPolicyOverride> filesystem;
  std::optional<SandboxNetworkPolicyOverride> network;
  std::optional<SandboxPackagePolicyOverride> packages;
  std::optional<SandboxCommandPolicyOverride> commands;
  std::optional<SandboxLimitsOverride> limits;
};

SandboxPolicy default_sandbox_policy();

// From a parsed value (a command or tool argument, a run's snapshot).
std::expected<SandboxPolicy, std::string> read_sandbox_policy(const json::Json& value);
// From JSON text (a file): a key given twice fails, naming it.
std::expected<SandboxPolicy, std::string> read_sandbox_policy_text(std::string_view text);

json::Json sandbox_policy_to_json(const SandboxPolicy& policy);
// Indented with two spaces, keys in declaration order ("policy.json").
std::string sandbox_policy_to_text(const SandboxPolicy& policy);

// The effective policy: the base narrowed field by field; never looser.
SandboxPolicy apply_sandbox_policy_override(const SandboxPolicy& base, const SandboxPolicyOverride& override_);

// The short form that results and audit records report.
sandbox::SandboxPolicySummary summarize_sandbox_policy(const SandboxPolicy& policy);

// The stored policy of one assistant in "assistants.json" of `data_dir`, the
// default policy when its entry has none; failures are "Failed to read
// assistants.json: …", "Failed to parse assistants.json: …" and "Assistant not
// found for sandbox policy: {id}". Read afresh on every call.
std::expected<SandboxPolicy, std::string> load_assistant_sandbox_policy(const std::filesystem::path& data_dir,
                                                                        const std::string& assistant_id);

// The policy a sandbox tool call of a run runs under. Tool arguments never set
// the run's terms: the base is the run's own policy, else the stored policy of
// the run's assistant, else the default (a store that cannot be read gives the
// default), and the call's override may only narrow it.
SandboxPolicy resolve_tool_sandbox_policy(const std::optional<SandboxPolicy>& run_policy,
                                          const std::optional<std::string>& run_assistant_id,
                                          const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<SandboxPolicyOverride>& override_);

}  // namespace zarvo::api

namespace zarvo::json {

template <>
struct EnumNames<api::SandboxRuntime> {
  static constexpr std::array<std::string_view, 1> names{"node_sidecar"};
};

template <>
struct Reader<api::SandboxRuntime> : TaggedEnumReader<api::SandboxRuntime> {};

template <>
struct Record<api::SandboxCodeModePolicy> {
  using T = api::SandboxCodeModePolicy;
  static constexpr auto layout = record<T>("SandboxCodeModePolicy", field("enabled", &T::enabled),
                                           field("directMcpToolsHidden", &T::direct_mcp_tools_hidden));
};

template <>
struct Record<api::SandboxFolderMountPolicy> {
  using T = api::SandboxFolderMountPolicy;
  static constexpr auto layout = record<T>("SandboxFolderMountPolicy", field("folderId", &T::folder_id),
                                           field("mountName", &T::mount_name), field("mode", &T::mode));
};

template <>
struct Record<api::SandboxFilesystemPolicy> {
  using T = api::SandboxFilesystemPolicy;
  static constexpr auto layout =
      record<T>("SandboxFilesystemPolicy", field("defaultAccess", &T::default_access), field("mounts", &T::mounts),
                field("writeBacks", &T::write_backs));
};

template <>
struct Record<api::SandboxNetworkPolicy> {
  using T = api::SandboxNetworkPolicy;
  static constexpr auto layout = record<T>("SandboxNetworkPolicy", field("mode", &T::mode),
                                           field("allowedHosts", &T::allowed_hosts).defaulted());
};

template <>
struct Record<api::SandboxPackageAllowlistEntry> {
  using T = api::SandboxPackageAllowlistEntry;
  static constexpr auto layout =
      record<T>("SandboxPackageAllowlistEntry", field("name", &T::name), field("version", &T::version));
};

template <>
struct Record<api::SandboxPackagePolicy> {
  using T = api::SandboxPackagePolicy;
  static constexpr auto layout = record<T>("SandboxPackagePolicy", field("enabled", &T::enabled),
                                           field("allowlist", &T::allowlist).defaulted());
};

template <>
struct Record<api::SandboxCommandPolicy> {
  using T = api::SandboxCommandPolicy;
  static constexpr auto layout = record<T>("SandboxCommandPolicy", field("enabled", &T::enabled),
                                           field("allowlist", &T::allowlist).defaulted());
};

template <>
struct Record<api::SandboxLimits> {
  using T = api::SandboxLimits;
  static constexpr auto layout =
      record<T>("SandboxLimits", field("timeoutMs", &T::timeout_ms), field("maxStdoutBytes", &T::max_stdout_bytes),
                field("maxStderrBytes", &T::max_stderr_bytes), field("maxOutputBytes", &T::max_output_bytes),
                field("memoryMb", &T::memory_mb));
};

template <>
struct Record<api::SandboxPolicy> {
  using T = api::SandboxPolicy;
  static constexpr auto layout =
      record<T>("SandboxPolicy", field("enabled", &T::enabled), field("runtime", &T::runtime),
                field("osHardening", &T::os_hardening).defaulted(), field("codeMode", &T::code_mode),
                field("filesystem", &T::filesystem), field("network", &T::network), field("packages", &T::packages),
                field("commands", &T::commands), field("limits", &T::limits));
};

template <>
struct Record<api::SandboxCodeModePolicyOverride> {
  using T = api::SandboxCodeModePolicyOverride;
  static constexpr auto layout = record<T>("SandboxCodeModePolicyOverride", field("enabled", &T::enabled),
                                           field("directMcpToolsHidden", &T::direct_mcp_tools_hidden));
};

template <>
struct Record<api::SandboxFilesystemPolicyOverride> {
  using T = api::SandboxFilesystemPolicyOverride;
  static constexpr auto layout =
      record<T>("SandboxFilesystemPolicyOverride", field("defaultAccess", &T::default_access),
                field("mounts", &T::mounts), field("writeBacks", &T::write_backs));
};

template <>
struct Record<api::SandboxNetworkPolicyOverride> {
  using T = api::SandboxNetworkPolicyOverride;
  static constexpr auto layout = record<T>("SandboxNetworkPolicyOverride", field("mode", &T::mode),
                                           field("allowedHosts", &T::allowed_hosts));
};

template <>
struct Record<api::SandboxPackagePolicyOverride> {
  using T = api::SandboxPackagePolicyOverride;
  static constexpr auto layout = record<T>("SandboxPackagePolicyOverride", field("enabled", &T::enabled),
                                           field("allowlist", &T::allowlist));
};

template <>
struct Record<api::SandboxCommandPolicyOverride> {
  using T = api::SandboxCommandPolicyOverride;
  static constexpr auto layout = record<T>("SandboxCommandPolicyOverride", field("enabled", &T::enabled),
                                           field("allowlist", &T::allowlist));
};

template <>
struct Record<api::SandboxLimitsOverride> {
  using T = api::SandboxLimitsOverride;
  static constexpr auto layout =
      record<T>("SandboxLimitsOverride", field("timeoutMs", &T::timeout_ms),
                field("maxStdoutBytes", &T::max_stdout_bytes), field("maxStderrBytes", &T::max_stderr_bytes),
                field("maxOutputBytes", &T::max_output_bytes), field("memoryMb", &T::memory_mb));
};

template <>
struct Record<api::SandboxPolicyOverride> {
  using T = api::SandboxPolicyOverride;
  static constexpr auto layout =
      record<T>("SandboxPolicyOverride", field("enabled", &T::enabled), field("runtime", &T::runtime),
                field("osHardening", &T::os_hardening), field("codeMode", &T::code_mode),
                field("filesystem", &T::filesystem), field("network", &T::network), field("packages", &T::packages),
                field("commands", &T::commands), field("limits", &T::limits));
};

}  // namespace zarvo::json
