/*
 * Answers file writes aimed at saved artifacts. The entry point turns the path into an artifact
 * id, checks access, and hands over to a delete or an update. Both read the current source first
 * and end in the same answer layout. A content hash goes along to the artifact operation and ties
 * the change to the state that was read.
 */
#include "commands/agent/core/artifact_tools/artifact_write_tool.h"

#include <fmt/format.h>

#include "commands/artifacts/artifact_operations.h"
#include "framework/app_handle.h"
#include "json/members.h"
#include "util/unified_diff.h"

namespace zarvo::commands::agent::core::artifact_tools {

namespace {

using json::Json;

constexpr std::string_view WRITE_ACTION = "zarvo_fs_write";

// `expectedHash`, else `checksum`; an empty text counts as absent.
std::optional<std::string> expected_hash_of(const Json& args) {
  // An empty first key does not end the search: "expectedHash": "" with "checksum": "abc" yields
  // "abc".
  for (const char* key : {"expectedHash", "checksum"}) {
    const std::string* value = json::find_string(args, key);
    if (value && !value->empty()) return *value;
  }
  return std::nullopt;
}

// Only a JSON true asks for a preview: the text "true" or the number 1 gives false, and the change
// is carried out.
bool dry_run_of(const Json& args) {
  const Json* value = json::find_member(args, "dryRun");
  return value && value->is_boolean() && value->get<bool>();
}

NativeToolResult answer(const NativeToolInvocation& call, std::string text, Json data, Json metadata) {
  Json output{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"structuredContent", {{"ok", true}, {"action", WRITE_ACTION}, {"data", std::move(data)}}},
              {"metadata", std::move(metadata)}};
  return {call.call_id, call.tool_name, std::move(output), false};
}

NativeToolResult failure(const NativeToolInvocation& call, const std::string& message) {
  return tool_error_result(call.call_id, call.tool_name, message);
}

// Runs in the order read, edit, write; a failure at one step returns before the next, so a
// rejected edit leaves the artifact untouched. A dry run still goes through write_artifact_source
// with the flag set, and its result supplies the diff and hash reported here.
NativeToolResult update(NativeToolInvocation& call, const framework::AppHandle& app, const std::string& path,
                        const std::string& id, const std::string& operation, const ArtifactTextEdit& edit) {
  auto current = artifacts::read_artifact_source(app, id);
  if (!current) return failure(call, current.error());
  auto next = edit(current->text, call.arguments, operation);
  if (!next) return failure(call, next.error());
  // Without a hash of its own the update is still guarded against a change
  // made after this call's read.
  const std::string expected = expected_hash_of(call.arguments).value_or(current->content_hash);
  const bool dry_run = dry_run_of(call.arguments);
  auto written = artifacts::write_artifact_source(app, id, *next, expected, dry_run);
  if (!written) return failure(call, written.error());
  Json data{{"path", path},
            {"artifactId", written->artifact.id},
            {"contentHash", written->content_hash},
            {"sizeBytes", written->size_bytes},
            {"applied", written->applied},
            {"diff", written->diff},
            {"baseContent", current->text},
            {"proposedContent", *next}};
  std::string text = dry_run ? fmt::format("DRY RUN preview for: {}\n\n{}", path, written->diff) : "Written: " + path;
  // Copied before data is moved into the answer; both parts carry the same members.
  Json metadata = data;
  return answer(call, std::move(text), std::move(data), std::move(metadata));
}

// Unlike an update, a delete has no fallback hash: the caller must name the version it means to
// remove. The check precedes the dry-run branch, so a preview with a missing or outdated hash
// fails too.
NativeToolResult remove(NativeToolInvocation& call, const framework::AppHandle& app, const std::string& path,
                        const std::string& id) {
  auto current = artifacts::read_artifact_source(app, id);
  if (!current) return failure(call, current.error());
  auto expected = expected_hash_of(call.arguments);
  if (!expected) return failure(call, "expectedHash is required for artifact deletion. Re-read the artifact and retry.");
  if (*expected != current->content_hash) {
    return failure(call, fmt::format("stale artifact delete: expected hash {}, current hash {}. Reread required.",
                                     *expected, current->content_hash));
  }
  const bool dry_run = dry_run_of(call.arguments);
  // Diffing against an empty text shows every current line as removed. It uses the text read
  // above, so preview and real delete report the same diff for the same source.
  const std::string diff = util::render_unified_diff(current->text, "", path);
  if (!dry_run) {
    // Checked again under the write lock: the artifact may have changed since.
    if (auto deleted = artifacts::delete_artifact(app, id, expected); !deleted) return failure(call, deleted.error());
  }
  Json data{{"path", path},     {"operation", "delete"},          {"applied", !dry_run},
            {"diff", diff},     {"baseContent", current->text},   {"proposedContent", ""}};
  Json metadata{{"path", path}, {"artifactId", id},             {"applied", !dry_run},
                {"diff", diff}, {"baseContent", current->text}, {"proposedContent", ""}};
  std::string text = dry_run ? "DRY RUN - Would delete artifact: " + path : "Deleted artifact: " + path;
  return answer(call, std::move(text), std::move(data), std::move(metadata));
}

}  // namespace

// An absent operation means update, and a name other than create or delete also goes to update,
// where the edit callback decides what to make of it. The access check needs the id and comes
// before either branch reads the source, so a refused call returns none of its content.
NativeToolResult write_artifact_file_tool(NativeToolInvocation& call, const ArtifactTextEdit& edit) {
  const std::string path = json::string_or_empty(call.arguments, "path");
  const std::string* operation_arg = json::find_string(call.arguments, "operation");
  const std::string operation = operation_arg ? *operation_arg : "update";
  auto id = artifact_id_from_path(path);
  if (!id) return failure(call, "artifacts write requires a file path like artifacts/<artifact-id>/index.html");
  if (operation == "create") {
    return failure(call,
                   "zarvo_fs_write cannot create a saved artifact at an existing artifact path. Use "
                   "zarvo_artifact_create for a new artifact.");
  }
  if (auto allowed = check_artifact_access(call.context, *id); !allowed) return failure(call, allowed.error());
  if (!call.executor.app) return failure(call, "application not available");
  if (operation == "delete") return remove(call, *call.executor.app, path, *id);
  return update(call, *call.executor.app, path, *id, operation, edit);
}

}  // namespace zarvo::commands::agent::core::artifact_tools
