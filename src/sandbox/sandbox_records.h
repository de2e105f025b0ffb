#pragma once
// Sandbox value sets and the result entries that the sandbox commands return.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zarvo::sandbox {

enum class SandboxWriteBackPolicy { Disabled, ApprovalRequired, TrustedMounts };
enum class SandboxOsHardeningMode { Off, BestEffort, Required };

// One script of a skill in the code-mode catalog.
struct SkillScriptEntry {
  std::string name;
  std::string path;
  std::string function_name;               // "" when the package declares none
  std::optional<std::string> code;         // key left out when there is none
  std::optional<std::string> description;  // null when there is none
};

// One tool found by a sandbox tool search.
struct ToolSearchEntry {
  std::string binding;
  std::optional<std::string> description;
  bool executable = false;
  std::string server_id;
  std::string server_label;
  std::optional<std::string> title;
};

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct EnumNames<sandbox::SandboxWriteBackPolicy> {
  static constexpr std::array<std::string_view, 3> names{"disabled", "approval_required", "trusted_mounts"};
};

template <>
struct EnumNames<sandbox::SandboxOsHardeningMode> {
  static constexpr std::array<std::string_view, 3> names{"off", "best_effort", "required"};
};

template <>
struct Record<sandbox::SkillScriptEntry> {
  using T = sandbox::SkillScriptEntry;
  static constexpr auto layout =
      record<T>("SkillScriptEntry", field("name", &T::name), field("path", &T::path),
                field("functionName", &T::function_name).defaulted(), field("code", &T::code).defaulted().omit_none(),
                field("description", &T::description).defaulted());
};

template <>
struct Record<sandbox::ToolSearchEntry> {
  using T = sandbox::ToolSearchEntry;
  static constexpr auto layout = record<T>(
      "ToolSearchEntry", field("binding", &T::binding), field("description", &T::description),
      field("executable", &T::executable), field("serverId", &T::server_id), field("serverLabel", &T::server_label),
      field("title", &T::title));
};

}  // namespace zarvo::json
