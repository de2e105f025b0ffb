#pragma once
// Sandbox value sets, the write-back requests of an execution, and the result
// entries that the sandbox commands return.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::sandbox {

enum class SandboxWriteBackPolicy { Disabled, ApprovalRequired, TrustedMounts };
enum class SandboxOsHardeningMode { Off, BestEffort, Required };
enum class SandboxWriteBackOperation { Create, Update, Delete };
enum class SandboxWriteBackStatus { Pending, Applied, Rejected, Skipped, Failed };

// One proposed change of a linked-folder file, in full: what the audit record
// keeps between the end of an execution and the user's review.
struct PersistedSandboxWriteBackRequest {
  std::string id;  // "wb_" and 32 hex digits
  std::string folder_id;
  std::string mount_name;
  std::string relative_path;
  std::string sandbox_path;  // "/mnt/{mount}/{relative}"
  SandboxWriteBackOperation operation = SandboxWriteBackOperation::Create;
  SandboxWriteBackStatus status = SandboxWriteBackStatus::Pending;
  std::optional<std::string> diff;
  bool is_text = false;
  std::string mime_type;
  std::optional<std::string> reason;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> original_hash;  // absent for a create
  std::optional<std::string> original_text;
  std::optional<std::string> proposed_text;
  bool operator==(const PersistedSandboxWriteBackRequest&) const = default;
};

// The same request without its texts and hash: what the page and the model see.
struct SandboxWriteBackRequestSummary {
  std::string id;
  std::string folder_id;
  std::string mount_name;
  std::string relative_path;
  std::string sandbox_path;
  SandboxWriteBackOperation operation = SandboxWriteBackOperation::Create;
  SandboxWriteBackStatus status = SandboxWriteBackStatus::Pending;
  std::optional<std::string> diff;
  bool is_text = false;
  std::string mime_type;
  std::optional<std::string> reason;
  std::uint64_t size_bytes = 0;
};

inline SandboxWriteBackRequestSummary summarize_write_back_request(const PersistedSandboxWriteBackRequest& r) {
  return {r.id,     r.folder_id, r.mount_name, r.relative_path, r.sandbox_path, r.operation,
          r.status, r.diff,      r.is_text,    r.mime_type,     r.reason,       r.size_bytes};
}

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

// The policy's value sets read from their name or from the tagged form, a
// one-key object whose value is null ({"read_only": null}).
template <class E>
struct TaggedEnumReader {
  static Result<E> read(const Json& v) {
    if (v.is_string()) return from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      std::size_t keys = 0;
      const Json* inner = nullptr;
      std::string name;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (is_duplicate_marker(it.key())) continue;
        ++keys;
        name = it.key();
        inner = &*it;
      }
      if (keys != 1) return std::unexpected(invalid_length(keys, "map with a single key"));
      if (!inner->is_null()) return std::unexpected(invalid_type(*inner, "unit variant"));
      return from_name(name);
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

 private:
  static Result<E> from_name(const std::string& text) {
    if (auto e = enum_from_name<E>(text)) return *e;
    const auto& names = EnumNames<E>::names;
    return std::unexpected(unknown_variant(text, names.data(), names.size()));
  }
};


template <>
struct EnumNames<sandbox::SandboxWriteBackPolicy> {
  static constexpr std::array<std::string_view, 3> names{"disabled", "approval_required", "trusted_mounts"};
};

template <>
struct EnumNames<sandbox::SandboxOsHardeningMode> {
  static constexpr std::array<std::string_view, 3> names{"off", "best_effort", "required"};
};

template <>
struct EnumNames<sandbox::SandboxWriteBackOperation> {
  static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
};

template <>
struct EnumNames<sandbox::SandboxWriteBackStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "applied", "rejected", "skipped", "failed"};
};

template <>
struct Reader<sandbox::SandboxWriteBackPolicy> : TaggedEnumReader<sandbox::SandboxWriteBackPolicy> {};
template <>
struct Reader<sandbox::SandboxOsHardeningMode> : TaggedEnumReader<sandbox::SandboxOsHardeningMode> {};
template <>
struct Reader<sandbox::SandboxWriteBackOperation> : TaggedEnumReader<sandbox::SandboxWriteBackOperation> {};
template <>
struct Reader<sandbox::SandboxWriteBackStatus> : TaggedEnumReader<sandbox::SandboxWriteBackStatus> {};

template <>
struct Record<sandbox::PersistedSandboxWriteBackRequest> {
  using T = sandbox::PersistedSandboxWriteBackRequest;
  static constexpr auto layout = record<T>(
      "PersistedSandboxWriteBackRequest", field("id", &T::id), field("folderId", &T::folder_id),
      field("mountName", &T::mount_name), field("relativePath", &T::relative_path),
      field("sandboxPath", &T::sandbox_path), field("operation", &T::operation), field("status", &T::status),
      field("diff", &T::diff).omit_none(), field("isText", &T::is_text), field("mimeType", &T::mime_type),
      field("reason", &T::reason).omit_none(), field("sizeBytes", &T::size_bytes),
      field("originalHash", &T::original_hash).omit_none(), field("originalText", &T::original_text).omit_none(),
      field("proposedText", &T::proposed_text).omit_none());
};

template <>
struct Record<sandbox::SandboxWriteBackRequestSummary> {
  using T = sandbox::SandboxWriteBackRequestSummary;
  static constexpr auto layout = record<T>(
      "SandboxWriteBackRequestSummary", field("id", &T::id), field("folderId", &T::folder_id),
      field("mountName", &T::mount_name), field("relativePath", &T::relative_path),
      field("sandboxPath", &T::sandbox_path), field("operation", &T::operation), field("status", &T::status),
      field("diff", &T::diff).omit_none(), field("isText", &T::is_text), field("mimeType", &T::mime_type),
      field("reason", &T::reason).omit_none(), field("sizeBytes", &T::size_bytes));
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
