/*
 * Defines the data that passes between the sandbox, its callers and the audit record, together
 * with the JSON form of each type. The upper half holds plain enums and structs; the lower half
 * tells the JSON layer how to name, read and write them. A write-back request exists in two
 * shapes, a full one that is stored and a summary that is shown, and the functions here turn the
 * first into the second. Enums go through one shared reader that accepts two spellings. A new
 * field therefore needs a struct member and a layout entry, and for requests often a place in both
 * shapes.
 */
#pragma once
// Sandbox value sets, the write-back requests of an execution, and the result
// entries that the sandbox commands return.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::sandbox {

// The enumerators of each set stand in the same order as the strings in its EnumNames entry
// further down; add, remove or move a value in both places.
enum class SandboxWriteBackPolicy { Disabled, ApprovalRequired, TrustedMounts };
enum class SandboxOsHardeningMode { Off, BestEffort, Required };
enum class SandboxMountMode { ReadOnly, ReadWrite };
enum class SandboxNetworkMode { Off, McpOnly, Allowlist, Open };
enum class SandboxWriteBackOperation { Create, Update, Delete };
// Applying or rejecting acts on Pending requests alone and moves them to Applied, Failed or
// Rejected. The other four values are final as far as those calls go: a Failed request is not
// tried again.
enum class SandboxWriteBackStatus { Pending, Applied, Rejected, Skipped, Failed };

// One file handed to an execution: its bytes come from `content`, else
// `bytesBase64`, else the application-data file at `path`.
struct SandboxInputFile {
  // The order of the members is not the order of preference: when both are given, `content` wins
  // over these bytes.
  std::optional<std::string> bytes_base64;
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::optional<std::string> path;
};

// One linked folder as an execution mounted it.
struct SandboxMountInfo {
  std::uint64_t file_count = 0;
  std::string folder_id;
  std::string mount_name;
  // Both modes start as ReadOnly, so a mount counts as writable only after code has set ReadWrite
  // explicitly. They are kept apart so that a result can show a mode that differs from the one
  // asked for.
  SandboxMountMode requested_mode = SandboxMountMode::ReadOnly;
  SandboxMountMode effective_mode = SandboxMountMode::ReadOnly;
  std::uint64_t skipped_symlinks = 0;
  bool operator==(const SandboxMountInfo&) const = default;
};

// One file that the code left in its output folder.
struct SandboxOutputFile {
  std::string mime_type;
  std::optional<std::int64_t> modified_ms;  // null before 1970
  std::string name;
  std::optional<std::string> path;  // the conversation attachment, when copied
  std::string sandbox_path;         // "/output/..."
  std::uint64_t size_bytes = 0;
  bool operator==(const SandboxOutputFile&) const = default;
};

// The initial values are the restrictive side for commands and packages, which are off with empty
// lists, while the network starts as McpOnly and write-backs as ApprovalRequired. Code that fills
// in only some members gets these for the rest.
struct SandboxPolicySummary {
  bool commands_enabled = false;
  std::vector<std::string> command_allowlist;
  SandboxNetworkMode network_mode = SandboxNetworkMode::McpOnly;
  std::vector<std::string> allowed_hosts;
  SandboxOsHardeningMode os_hardening_mode = SandboxOsHardeningMode::BestEffort;
  std::vector<std::string> package_allowlist;  // "name@version"
  bool packages_enabled = false;
  SandboxWriteBackPolicy write_backs = SandboxWriteBackPolicy::ApprovalRequired;
};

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
  // Rendered again from `original_text` and the new text when the user edits the proposal, so it
  // matches what will be written.
  std::optional<std::string> diff;
  bool is_text = false;
  std::string mime_type;
  // Overwritten with the error text when carrying out the request fails.
  std::optional<std::string> reason;
  std::uint64_t size_bytes = 0;
  // The hash the linked file must still have when the change is applied. A deletion without it
  // fails, and a create does not use it but expects the file to be absent.
  std::optional<std::string> original_hash;  // absent for a create
  // When this is absent, the review reads the base text from the linked folder instead.
  std::optional<std::string> original_text;
  // The content that gets written for a create or an update; without it such a request ends as
  // Failed. A deletion does not use it.
  std::optional<std::string> proposed_text;
  // Compares member by member, texts included, and takes in new members without further change.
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

// The values are matched to the summary's members by position, so this list must follow the order
// of that struct. Several neighbours are strings: swapping `folder_id` and `mount_name` in one
// place would still compile and put each value under the other's name.
inline SandboxWriteBackRequestSummary summarize_write_back_request(const PersistedSandboxWriteBackRequest& r) {
  return {r.id,     r.folder_id, r.mount_name, r.relative_path, r.sandbox_path, r.operation,
          r.status, r.diff,      r.is_text,    r.mime_type,     r.reason,       r.size_bytes};
}

// Keeps the order and number of the requests, whatever their status.
inline std::vector<SandboxWriteBackRequestSummary> summarize_write_back_requests(
    const std::vector<PersistedSandboxWriteBackRequest>& requests) {
  std::vector<SandboxWriteBackRequestSummary> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(summarize_write_back_request(r));
  return out;
}

// One execution request, from the page or the agent's sandbox tools.
struct SandboxExecuteInput {
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::string code;
  std::optional<std::string> task;
  std::optional<std::string> mode;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;
  std::map<std::string, std::string> env;
  // Three states: absent means the caller did not say, which stays distinct from an explicit
  // false.
  std::optional<bool> raw_script;
  std::optional<std::string> execution_id;
  std::vector<std::string> loaded_tools;
  std::vector<SandboxInputFile> inputs;
  // Read strictly by the caller (`api::SandboxPolicy`, `api::SandboxPolicyOverride`),
  // which settles the effective policy; the pipeline never reads them.
  std::optional<json::Json> policy;
  std::optional<json::Json> policy_override;
};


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
  // Both spellings end in the same name lookup, so "open" and {"open": null} give the same value.
  // An object is checked for its number of keys, then for a null value, and last for a known name,
  // and the first check that fails decides the error.
  static Result<E> read(const Json& v) {
    if (v.is_string()) return from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      std::size_t keys = 0;
      const Json* inner = nullptr;
      std::string name;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Marker keys are not part of the caller's data, so they must not count towards the single
        // key allowed.
        if (is_duplicate_marker(it.key())) continue;
        ++keys;
        name = it.key();
        inner = &*it;
      }
      // An empty object gives 0 and {"off": null, "open": null} gives 2, and both are refused.
      // Passing this test also proves that `inner` was set, so the next line may dereference it.
      if (keys != 1) return std::unexpected(invalid_length(keys, "map with a single key"));
      if (!inner->is_null()) return std::unexpected(invalid_type(*inner, "unit variant"));
      return from_name(name);
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

 private:
  // An unknown name produces an error that is handed the full list of accepted names, taken from
  // the same table as the lookup.
  static Result<E> from_name(const std::string& text) {
    if (auto e = enum_from_name<E>(text)) return *e;
    const auto& names = EnumNames<E>::names;
    return std::unexpected(unknown_variant(text, names.data(), names.size()));
  }
};


// These strings are the JSON form of the enums. Renaming one changes what callers must send and,
// for the sets used in write-back requests, what stored audit records contain.
template <>
struct EnumNames<sandbox::SandboxWriteBackPolicy> {
  // Position links name and value: "trusted_mounts" is at index 2, as TrustedMounts is in the
  // enum. The array size is written out, so a new value needs that number raised too.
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
struct EnumNames<sandbox::SandboxMountMode> {
  static constexpr std::array<std::string_view, 2> names{"read_only", "read_write"};
};

template <>
struct EnumNames<sandbox::SandboxNetworkMode> {
  static constexpr std::array<std::string_view, 4> names{"off", "mcp_only", "allowlist", "open"};
};

template <>
struct EnumNames<sandbox::SandboxWriteBackStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "applied", "rejected", "skipped", "failed"};
};

// Each set inherits the shared static `read`. An explicit specialisation must be declared before
// any use that would instantiate the general template, so these stand ahead of the record layouts.
template <>
struct Reader<sandbox::SandboxWriteBackPolicy> : TaggedEnumReader<sandbox::SandboxWriteBackPolicy> {};
template <>
struct Reader<sandbox::SandboxOsHardeningMode> : TaggedEnumReader<sandbox::SandboxOsHardeningMode> {};
template <>
struct Reader<sandbox::SandboxMountMode> : TaggedEnumReader<sandbox::SandboxMountMode> {};
template <>
struct Reader<sandbox::SandboxNetworkMode> : TaggedEnumReader<sandbox::SandboxNetworkMode> {};
template <>
struct Reader<sandbox::SandboxWriteBackOperation> : TaggedEnumReader<sandbox::SandboxWriteBackOperation> {};
template <>
struct Reader<sandbox::SandboxWriteBackStatus> : TaggedEnumReader<sandbox::SandboxWriteBackStatus> {};

template <>
struct Record<sandbox::SandboxInputFile> {
  using T = sandbox::SandboxInputFile;
  // The bytes are also read under the snake_case key, while the other three keys have a single
  // spelling.
  static constexpr auto layout =
      record<T>("SandboxInputFile", field("bytesBase64", &T::bytes_base64).alias("bytes_base64"),
                field("content", &T::content), field("name", &T::name), field("path", &T::path));
};

template <>
struct Record<sandbox::SandboxMountInfo> {
  using T = sandbox::SandboxMountInfo;
  static constexpr auto layout = record<T>(
      "SandboxMountInfo", field("fileCount", &T::file_count), field("folderId", &T::folder_id),
      field("mountName", &T::mount_name), field("requestedMode", &T::requested_mode),
      field("effectiveMode", &T::effective_mode), field("skippedSymlinks", &T::skipped_symlinks));
};

template <>
struct Record<sandbox::SandboxOutputFile> {
  using T = sandbox::SandboxOutputFile;
  // The two optional values differ when empty: `modifiedMs` is still written, as null, while
  // `path` is left out altogether.
  static constexpr auto layout =
      record<T>("SandboxOutputFile", field("mimeType", &T::mime_type), field("modifiedMs", &T::modified_ms),
                field("name", &T::name), field("path", &T::path).omit_none(),
                field("sandboxPath", &T::sandbox_path), field("sizeBytes", &T::size_bytes));
};

template <>
struct Record<sandbox::SandboxPolicySummary> {
  using T = sandbox::SandboxPolicySummary;
  // The three lists may be missing on reading and are then empty. The flags and modes are not
  // marked that way, in spite of the initial values in the struct.
  static constexpr auto layout = record<T>(
      "SandboxPolicySummary", field("commandsEnabled", &T::commands_enabled),
      field("commandAllowlist", &T::command_allowlist).defaulted(), field("networkMode", &T::network_mode),
      field("allowedHosts", &T::allowed_hosts).defaulted(), field("osHardeningMode", &T::os_hardening_mode),
      field("packageAllowlist", &T::package_allowlist).defaulted(), field("packagesEnabled", &T::packages_enabled),
      field("writeBacks", &T::write_backs));
};

template <>
struct Record<sandbox::PersistedSandboxWriteBackRequest> {
  using T = sandbox::PersistedSandboxWriteBackRequest;
  // The form in which the audit record keeps a request between the run and the review. It has the
  // summary's twelve keys plus the hash and the two texts, and the optional ones are left out when
  // absent.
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
  // The hash and the texts have no key here, which keeps them out of what is shown. The diff is
  // included, so changed lines are still visible through it.
  static constexpr auto layout = record<T>(
      "SandboxWriteBackRequestSummary", field("id", &T::id), field("folderId", &T::folder_id),
      field("mountName", &T::mount_name), field("relativePath", &T::relative_path),
      field("sandboxPath", &T::sandbox_path), field("operation", &T::operation), field("status", &T::status),
      field("diff", &T::diff).omit_none(), field("isText", &T::is_text), field("mimeType", &T::mime_type),
      field("reason", &T::reason).omit_none(), field("sizeBytes", &T::size_bytes));
};

template <>
struct Record<sandbox::SandboxExecuteInput> {
  using T = sandbox::SandboxExecuteInput;
  // The order of the fields matters because the array form is read by position: a new field
  // belongs at the end and needs a default, or existing arrays would shift or stop being accepted.
  // The key "stdin" maps to a member of another name, since `stdin` is a macro of the C library.
  static constexpr auto layout = record<T>(
      "SandboxExecuteInput", field("assistantId", &T::assistant_id).alias("assistant_id"),
      field("conversationId", &T::conversation_id).alias("conversation_id"),
      // Past "code" every value may be left off the end of the array form.
      field("code", &T::code).alias("script"), field("task", &T::task).defaulted(),
      field("mode", &T::mode).defaulted(), field("cwd", &T::cwd).defaulted(),
      field("stdin", &T::stdin_text).defaulted(), field("env", &T::env).defaulted(),
      field("rawScript", &T::raw_script).alias("raw_script").defaulted(),
      field("executionId", &T::execution_id).alias("execution_id").defaulted(),
      field("loadedTools", &T::loaded_tools).alias("loaded_tools").defaulted(),
      field("inputs", &T::inputs).defaulted(), field("policy", &T::policy).defaulted(),
      field("policyOverride", &T::policy_override).alias("policy_override").defaulted());
};

template <>
struct Record<sandbox::SkillScriptEntry> {
  using T = sandbox::SkillScriptEntry;
  // Absent values are written in two ways: `code` loses its key, while `description` stays as
  // null.
  static constexpr auto layout =
      record<T>("SkillScriptEntry", field("name", &T::name), field("path", &T::path),
                field("functionName", &T::function_name).defaulted(), field("code", &T::code).defaulted().omit_none(),
                field("description", &T::description).defaulted());
};

template <>
struct Record<sandbox::ToolSearchEntry> {
  using T = sandbox::ToolSearchEntry;
  // Neither optional value is marked for omission, so an entry without a description or title
  // still carries both keys, with null.
  static constexpr auto layout = record<T>(
      "ToolSearchEntry", field("binding", &T::binding), field("description", &T::description),
      field("executable", &T::executable), field("serverId", &T::server_id), field("serverLabel", &T::server_label),
      field("title", &T::title));
};

}  // namespace zarvo::json
