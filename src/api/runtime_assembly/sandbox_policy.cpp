#include "api/runtime_assembly/sandbox_policy.h"

#include <fmt/format.h>

#include "json/errors.h"

namespace zarvo::api {

namespace {

void merge_over(json::Json& base, const json::Json& over) {
  for (const auto& [key, value] : over.items()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object() && value.is_object()) {
      merge_over(*it, value);
    } else {
      base[key] = value;
    }
  }
}

std::string at(std::string_view path, const std::string& cause) { return fmt::format("sandboxPolicy.{}: {}", path, cause); }

std::string check_bool(const json::Json& v, std::string_view path) {
  return v.is_boolean() ? std::string{} : at(path, json::invalid_type(v, "a boolean"));
}

std::string check_one_of(const json::Json& v, std::string_view path, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return at(path, json::invalid_type(v, "a string"));
  for (auto name : names) {
    if (v.get_ref<const std::string&>() == name) return {};
  }
  return at(path, json::unknown_variant(v.get_ref<const std::string&>(), names));
}

std::string check_texts(const json::Json& v, std::string_view path) {
  if (!v.is_array()) return at(path, json::invalid_type(v, "a sequence"));
  for (const auto& e : v) {
    if (!e.is_string()) return at(path, json::invalid_type(e, "a string"));
  }
  return {};
}

std::string check_unsigned(const json::Json& v, std::string_view path, bool narrow) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return at(path, v.is_number() ? json::invalid_value(v, narrow ? "u32" : "u64")
                                  : json::invalid_type(v, narrow ? "u32" : "u64"));
  }
  if (narrow && v.get<std::uint64_t>() > 0xFFFFFFFFull) return at(path, json::invalid_value(v, "u32"));
  return {};
}

std::string check_object(const json::Json& v, std::string_view path) {
  return v.is_object() ? std::string{} : at(path, json::invalid_type(v, "a map"));
}

std::string check_policy(const json::Json& p) {
  std::string e;
  auto first = [&](std::string found) {
    if (e.empty()) e = std::move(found);
  };
  first(check_bool(p["enabled"], "enabled"));
  first(check_one_of(p["runtime"], "runtime", {"node_sidecar"}));
  first(check_one_of(p["osHardening"], "osHardening", {"off", "best_effort", "required"}));
  for (auto name : {"codeMode", "filesystem", "network", "packages", "commands", "limits"}) {
    first(check_object(p[name], name));
  }
  if (!e.empty()) return e;
  first(check_bool(p["codeMode"]["enabled"], "codeMode.enabled"));
  first(check_bool(p["codeMode"]["directMcpToolsHidden"], "codeMode.directMcpToolsHidden"));
  first(check_one_of(p["filesystem"]["defaultAccess"], "filesystem.defaultAccess", {"none", "read", "read_write"}));
  if (!p["filesystem"]["mounts"].is_array()) first(at("filesystem.mounts", json::invalid_type(p["filesystem"]["mounts"], "a sequence")));
  first(check_one_of(p["network"]["mode"], "network.mode", {"off", "mcp_only", "allowlist", "open"}));
  first(check_texts(p["network"]["allowedHosts"], "network.allowedHosts"));
  first(check_bool(p["packages"]["enabled"], "packages.enabled"));
  if (!p["packages"]["allowlist"].is_array()) first(at("packages.allowlist", json::invalid_type(p["packages"]["allowlist"], "a sequence")));
  first(check_bool(p["commands"]["enabled"], "commands.enabled"));
  first(check_texts(p["commands"]["allowlist"], "commands.allowlist"));
  for (auto name : {"timeoutMs", "maxStdoutBytes", "maxStderrBytes", "maxOutputBytes"}) {
    first(check_unsigned(p["limits"][name], fmt::format("limits.{}", name), false));
  }
  first(check_unsigned(p["limits"]["memoryMb"], "limits.memoryMb", true));
  return e;
}

}  // namespace

bool SandboxPolicy::enabled() const {
  auto it = value.find("enabled");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

bool SandboxPolicy::code_mode_enabled() const {
  if (!enabled()) return false;
  auto cm = value.find("codeMode");
  if (cm == value.end() || !cm->is_object()) return false;
  auto it = cm->find("enabled");
  return it != cm->end() && it->is_boolean() && it->get<bool>();
}

SandboxPolicy default_sandbox_policy() {
  static const json::Json policy = json::Json::parse(R"({
    "enabled": false,
    "runtime": "node_sidecar",
    "osHardening": "best_effort",
    "codeMode": {"enabled": false, "directMcpToolsHidden": false},
    "filesystem": {"defaultAccess": "none", "mounts": [], "writeBacks": "approval_required"},
    "network": {"mode": "mcp_only", "allowedHosts": []},
    "packages": {"enabled": false, "allowlist": []},
    "commands": {"enabled": false, "allowlist": []},
    "limits": {"timeoutMs": 30000, "maxStdoutBytes": 1048576, "maxStderrBytes": 1048576,
               "maxOutputBytes": 10485760, "memoryMb": 512}
  })");
  return SandboxPolicy{policy};
}

std::expected<SandboxPolicy, std::string> read_sandbox_policy(const json::Json& stored) {
  if (!stored.is_object()) return std::unexpected(json::invalid_type(stored, "struct SandboxPolicy"));
  SandboxPolicy policy = default_sandbox_policy();
  if (json::has_duplicate_markers(stored)) return std::unexpected(std::string("sandboxPolicy: duplicate field"));
  json::Json clean = stored;
  merge_over(policy.value, clean);
  if (auto e = check_policy(policy.value); !e.empty()) return std::unexpected(std::move(e));
  return policy;
}

json::Json sandbox_policy_to_json(const SandboxPolicy& policy) { return policy.value; }

}  // namespace zarvo::api
