// The written forms of the sandbox records that the record layer cannot
// derive from a declaration alone: the policy in its fixed member order, the
// pretty audit record, and the summary of a write-back request.
#include <vector>
#include <map>
#include <string_view>

#include "json/pretty.h"
#include "json/record.h"
#include "sandbox/execute/execution_records.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

namespace {

using Order = std::vector<std::string_view>;

// Member order per object of the policy, by the key that holds the object
// ("" for the policy itself, "mounts[]" for a mount entry).
const std::map<std::string_view, Order>& policy_orders() {
  static const std::map<std::string_view, Order> orders{
      {"", {"enabled", "runtime", "osHardening", "codeMode", "filesystem", "network", "packages", "commands", "limits"}},
      {"codeMode", {"enabled", "directMcpToolsHidden"}},
      {"filesystem", {"defaultAccess", "mounts", "writeBacks"}},
      {"mounts[]", {"folderId", "mountName", "mode"}},
      {"network", {"mode", "allowedHosts"}},
      {"packages", {"enabled", "allowlist"}},
      {"allowlist[]", {"name", "version"}},
      {"commands", {"enabled", "allowlist"}},
      {"limits", {"timeoutMs", "maxStdoutBytes", "maxStderrBytes", "maxOutputBytes", "memoryMb"}},
  };
  return orders;
}

void write_ordered(json::JsonWriter& w, const json::Json& value, std::string_view holder) {
  if (value.is_array()) {
    const std::string element = std::string(holder) + "[]";
    w.begin_array();
    for (const auto& item : value) write_ordered(w, item, element);
    w.end_array();
    return;
  }
  if (!value.is_object()) {
    json::write(w, value);
    return;
  }
  const auto& orders = policy_orders();
  auto order = orders.find(holder);
  w.begin_object();
  if (order != orders.end()) {
    for (auto key : order->second) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      w.key(key);
      write_ordered(w, *it, key);
    }
  }
  // Members no order names come after, in the value's own (sorted) order.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    if (order != orders.end()) {
      for (auto k : order->second) known = known || k == key;
    }
    if (known || json::is_duplicate_marker(key)) continue;
    w.key(key);
    write_ordered(w, member, key);
  }
  w.end_object();
}

}  // namespace

SandboxWriteBackRequest summarize_write_back_request(const PersistedSandboxWriteBackRequest& r) {
  return SandboxWriteBackRequest{r.id,        r.folder_id, r.mount_name, r.relative_path, r.sandbox_path,
                                 r.operation, r.status,    r.diff,       r.is_text,       r.mime_type,
                                 r.reason,    r.size_bytes};
}

std::vector<SandboxWriteBackRequest> summarize_write_back_requests(
    const std::vector<PersistedSandboxWriteBackRequest>& requests) {
  std::vector<SandboxWriteBackRequest> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(summarize_write_back_request(r));
  return out;
}

std::string pretty_sandbox_policy(const WrittenSandboxPolicy& policy) {
  return json::pretty(json::write_text(policy));
}

std::string serialize_execution_audit_record(const ExecutionAuditRecord& record) {
  return json::pretty(json::write_text(record));
}

}  // namespace zarvo::sandbox

namespace zarvo::json {

void Writer<sandbox::WrittenSandboxPolicy>::write(JsonWriter& w, const sandbox::WrittenSandboxPolicy& policy) {
  sandbox::write_ordered(w, policy.value, "");
}

}  // namespace zarvo::json
