/*
 * Creates, updates and deletes files by path, and registers the handlers of the three file tools.
 * run_fs_write_tool checks path and content, sends built-in mount paths to their own writers and
 * gives the rest to write_linked. That function checks the folder's write permission, works out
 * the complete new text in memory and hands it over in one write request; deletion branches off to
 * delete_linked. A hash, sent by the model or taken when an edit reads the file, ties the change
 * to the text it was based on.
 */
#include <fmt/format.h>

#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/fs_results.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/agent/core/fs_tools/text_edits.h"
#include "commands/agent/core/fs_tools/uploads_mount.h"
#include "commands/agent/core/fs_tools/virtual_paths.h"
#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace lf = commands::linked_folders;

namespace {

constexpr std::string_view NOT_UTF8_EDIT_TEXT =
    "Cannot edit: the file is not valid UTF-8 text. Line and pattern edits would corrupt its bytes; replace the "
    "whole file with content instead.";

// Does not go through tool_error because the parameter, operation and hint are returned as
// separate fields, once at the top level and once in structuredContent.
NativeToolResult missing_content_result(const NativeToolInvocation& call, const std::string& operation,
                                        const std::string& action) {
  const std::string message =
      operation == "update"
          ? fmt::format("Missing required parameter `content` for {} operation=\"{}\" action=\"{}\".", call.tool_name,
                        operation, action)
          : fmt::format("Missing required parameter `content` for {} operation=\"{}\".", call.tool_name, operation);
  const std::string hint =
      "Provide content for create, replace, insert_before, and insert_after. Omit content only for "
      "action=\"delete_lines\".";
  json::Json fields{{"error", message},     {"code", "missing_required_parameter"},
                    {"parameter", "content"}, {"tool", call.tool_name},
                    {"operation", operation}, {"patchAction", action},
                    {"hint", hint}};
  // Must be copied before fields is moved into output. Its action is the tool's name; the edit
  // action that was asked for stands under patchAction.
  json::Json structured = fields;
  structured["ok"] = false;
  structured["action"] = call.tool_name;
  json::Json output = std::move(fields);
  output["content"] = text_content("Error: " + message);
  output["structuredContent"] = std::move(structured);
  return {call.call_id, call.tool_name, std::move(output), true};
}

// An empty string counts as not given: expectedHash="" with checksum="abc" yields "abc". When both
// are filled, expectedHash wins.
std::optional<std::string> expected_hash_or_checksum(const json::Json& args) {
  auto hash = string_arg(args, "expectedHash");
  if (hash && !hash->empty()) return hash;
  auto checksum = string_arg(args, "checksum");
  if (checksum && !checksum->empty()) return checksum;
  return std::nullopt;
}

json::Json optional_text(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); }

// write_linked has already checked the folder's write permission before it calls this.
NativeToolResult delete_linked(NativeToolInvocation& call, const std::string& path, const VirtualPathResolution& where) {
  const auto& args = call.arguments;
  auto dry_run = bool_arg(args, "dryRun");
  auto hash = expected_hash_or_checksum(args);
  // A real deletion must show which content it means to remove; a dry run may go without a hash,
  // as it is a preview.
  if (!hash && !dry_run.value_or(false)) {
    return tool_error(call, "expectedHash is required for file deletion. Re-read the file and retry.");
  }
  auto deleted = lf::linked_folder_delete_file(where.folder_id, where.relative_path, hash, dry_run.value_or(false));
  if (!deleted) return tool_error(call, deleted.error());
  const auto& d = *deleted;
  json::Json proposed = d.proposed_content;
  json::Json data{{"path", path},   {"operation", "delete"},          {"applied", d.applied},
                  {"diff", optional_text(d.diff)}, {"baseContent", optional_text(d.base_content)},
                  {"proposedContent", proposed}};
  json::Json metadata{{"path", path}, {"applied", d.applied}, {"diff", optional_text(d.diff)},
                      {"baseContent", optional_text(d.base_content)}, {"proposedContent", proposed}};
  // The wording follows what was applied, as reported by the deletion, and not the dryRun
  // argument.
  return success(call, json::Json{
                           {"content", text_content((d.applied ? "Deleted: " : "DRY RUN - Would delete: ") + path)},
                           {"structuredContent",
                            {{"ok", true},
                             {"action", "zarvo_fs_write"},
                             {"data", std::move(data)},
                             {"meta",
                              {{"nextSteps", json::Json::array({"Use zarvo_fs_search to verify the file state if needed."})},
                               {"relatedTools", json::Json::array({"zarvo_fs_search", "zarvo_fs_read"})}}}}},
                           {"success", d.success},
                           {"applied", d.applied},
                           {"metadata", std::move(metadata)}});
}

// The file's exact text for an edit; a text that is not UTF-8 is refused,
// since the edit would see replacement characters where its bytes are.
struct EditBase {
  std::string text;
  // Comes from the same read as text, which is what lets it serve as base_hash when the edited
  // text is written.
  std::string hash;
};

// failure is put in front of a read error, so the model learns which kind of edit the read was
// for.
std::expected<EditBase, std::string> read_for_edit(const VirtualPathResolution& where, std::string_view failure) {
  lf::ReadOptions options;
  options.include_raw = true;
  auto read = lf::linked_folder_read_file(where.folder_id, where.relative_path, options);
  if (!read) return std::unexpected(fmt::format("{}{}", failure, read.error()));
  if (!read->valid_utf8) return std::unexpected(std::string(NOT_UTF8_EDIT_TEXT));
  // The raw text is preferred and content is the fallback when the read gives none.
  return EditBase{read->raw_content ? std::move(*read->raw_content) : std::move(read->content),
                  std::move(read->content_hash)};
}

// For create and update the order is permission, existence, argument checks, new text, write.
// Nothing is written before the one linked_folder_write_file call, so an earlier return leaves the
// file as it was.
NativeToolResult write_linked(NativeToolInvocation& call, const std::string& path, const std::string& operation,
                              const std::string& action) {
  const auto& args = call.arguments;
  auto where = resolve_virtual_path(path);
  if (!where) return tool_error(call, where.error());
  auto folder = lf::linked_folder_get(where->folder_id);
  if (!folder) return tool_error(call, folder.error());
  // The lookup has two layers: an error means that it failed, an empty value that there is no such
  // folder.
  if (!*folder) return tool_error(call, "Folder not found");
  if (!(*folder)->allow_write) {
    return tool_error(call, fmt::format("Mount '{}' is read-only. Enable write permission in settings.", (*folder)->name));
  }
  if (operation == "create") {
    lf::ReadOptions probe;
    probe.include_raw = true;
    auto existing = lf::linked_folder_read_file(where->folder_id, where->relative_path, probe);
    // For a create, a read that succeeds is the failure, since the file is already there. Only an
    // error with "not found" in it shows a free path; with any other error a file might still
    // exist, so the create stops.
    if (existing) return tool_error(call, "A file already exists at this path. Use operation=\"update\" instead.");
    if (util::to_lower_unicode(existing.error()).find("not found") == std::string::npos) {
      return tool_error(call, "Could not verify create target: " + existing.error());
    }
  } else if (operation == "delete") {
    // Leaves after the permission check but before the content and edit checks, which have no
    // meaning for a deletion.
    return delete_linked(call, path, *where);
  }
  // Of the calls that get this far, only delete_lines may come without content; run_fs_write_tool
  // has turned back the others.
  const std::string content = string_arg(args, "content").value_or("");
  // string_arg treats a wrong type as absent. Without this test pattern=5 would be passed over,
  // and the default action replace would then overwrite the whole file with content. The tests on
  // lines and lineMatch below prevent the same for a partial edit.
  if (has_arg(args, "pattern") && !string_arg(args, "pattern")) return tool_error(call, "pattern must be a string");
  PatternEdit edit;
  edit.mode = string_arg(args, "patternMode").value_or("literal");
  edit.case_insensitive = bool_arg(args, "caseInsensitive").value_or(false);
  edit.multiline = bool_arg(args, "multiline").value_or(false);
  edit.replace_all = bool_arg(args, "replaceAll").value_or(false);
  auto lines = string_arg(args, "lines");
  if (has_arg(args, "lines") && !lines) return tool_error(call, "lines must be a string like \"10\" or \"10-15\"");
  if (has_arg(args, "lineMatch") && !has_arg(args, "lines")) {
    return tool_error(call, "lineMatch requires lines as a string like \"10\" or \"10-15\"");
  }
  // For a create the word "absent" takes the place of a hash, and one sent by the model is
  // ignored. The probe above cannot rule out a file that appears before the write, so the
  // condition travels with the request.
  std::optional<std::string> hash =
      operation == "create" ? std::optional<std::string>("absent") : expected_hash_or_checksum(args);
  auto dry_run = bool_arg(args, "dryRun");
  auto create_dirs = bool_arg(args, "createDirs");
  std::string new_text;
  std::optional<std::string> base_hash;
  // The first branch that fits decides: a pattern wins over lines when both are sent, and
  // whole-file content comes last.
  if (auto pattern = string_arg(args, "pattern")) {
    auto current = read_for_edit(*where, "Failed to read file for pattern replacement: ");
    if (!current) return tool_error(call, current.error());
    edit.pattern = *pattern;
    base_hash = current->hash;
    auto edited = apply_pattern_edit(current->text, edit, action, content);
    if (!edited) return tool_error(call, edited.error());
    new_text = std::move(*edited);
  } else if (lines) {
    auto line_match = string_arg(args, "lineMatch");
    // A line number alone may point at another line once the file has changed, so the model must
    // also quote the line's text. Blank text counts as missing.
    if (!line_match || util::trim_unicode(*line_match).empty()) {
      return tool_error(call, "lineMatch is required when using lines. Use exact line content from zarvo_fs_read.");
    }
    auto current = read_for_edit(*where, "Failed to read file for line-based operation: ");
    if (!current) return tool_error(call, current.error());
    base_hash = current->hash;
    auto edited = edit_text_lines(current->text, *lines, *line_match, action, content,
                                  "File is empty; line-based operations are not applicable.");
    if (!edited) return tool_error(call, edited.error());
    new_text = std::move(*edited);
  } else if (operation == "create" || action == "replace") {
    // content becomes the whole file. A create without pattern or lines lands here whatever its
    // action says.
    new_text = content;
  } else {
    // An action such as insert_before needs a pattern or lines to say where it applies, and this
    // call gave neither.
    return tool_error(call, unplaced_action_text(action));
  }
  lf::WriteRequest request;
  request.relative_path = where->relative_path;
  request.content = std::move(new_text);
  // Set for a create and whenever the model sent a hash. A whole-file replace without one reads no
  // earlier text, so it has no base_hash either.
  request.expected_hash = hash;
  request.dry_run = dry_run.value_or(false);
  // Defaults to true, unlike dry_run, so a path in a new folder needs no extra argument.
  request.create_dirs = create_dirs.value_or(true);
  // Without a hash from the model, the text the edit was computed from must
  // still be the file's when it is written.
  if (!hash) request.base_hash = std::move(base_hash);
  auto written = lf::linked_folder_write_file(where->folder_id, request);
  if (!written) return tool_error(call, written.error());
  const auto& w = *written;
  // In a dry run the diff is put into the text itself, because the preview is all that the call
  // yields.
  std::string text = w.applied ? "Written: " + path
                               : fmt::format("DRY RUN preview for: {}\n\n{}", path, w.diff.value_or(""));
  json::Json metadata{{"path", path},
                      {"contentHash", w.content_hash},
                      {"applied", w.applied},
                      {"diff", optional_text(w.diff)},
                      {"baseContent", optional_text(w.base_content)},
                      {"proposedContent", optional_text(w.proposed_content)}};
  // Copied before metadata is moved into the result, and differs from it by the operation field.
  json::Json data = metadata;
  data["operation"] = operation;
  return success(call, json::Json{{"content", text_content(std::move(text))},
                                  {"structuredContent",
                                   {{"ok", true},
                                    {"action", "zarvo_fs_write"},
                                    {"data", std::move(data)},
                                    {"meta",
                                     {{"nextSteps", json::Json::array({"Use zarvo_fs_read to verify the edited content."})},
                                      {"relatedTools", json::Json::array({"zarvo_fs_read", "zarvo_fs_search"})}}}}},
                                  {"metadata", std::move(metadata)}});
}

}  // namespace

// The defaults make a call with just path and content an update that replaces the whole file.
NativeToolResult run_fs_write_tool(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or("");
  const std::string operation = string_arg(args, "operation").value_or("update");
  const std::string action = string_arg(args, "action").value_or("replace");
  const bool has_content = string_arg(args, "content").has_value();
  if (path.empty()) return tool_error(call, "path is required");
  // Missing and empty differ: content="" passes and empties the file under replace, while an
  // absent or non-string content is accepted for delete and delete_lines alone. The check stands
  // before the mount choice and so covers the built-in mounts too.
  if (!has_content) {
    const bool allowed = operation == "delete" || (operation != "create" && action == "delete_lines");
    if (!allowed) return missing_content_result(call, operation, action);
  }
  switch (builtin_mount_of(path)) {
    case BuiltinMount::Artifacts: return artifact_mount_write(call);
    case BuiltinMount::Uploads: return write_upload(call);
    case BuiltinMount::Docs:
      if (is_docs_file_path(path)) {
        auto target = classify_docs_subpath(docs_subpath(path));
        // Changes the path alone, so the content check made above still holds for the rewritten
        // call.
        auto rewritten = with_arguments(call, with_path_argument(call.arguments, target->path));
        return target->is_artifact ? artifact_mount_write(rewritten) : write_upload(rewritten);
      }
      break;
    case BuiltinMount::None: break;
  }
  return write_linked(call, path, operation, action);
}

void install_fs_tools() {
  // These names also stand in the hints and action fields of the tools' results, so a rename has
  // to cover both.
  set_native_tool_handler("zarvo_fs_read", [](NativeToolInvocation& call) { return run_fs_read_tool(call); });
  set_native_tool_handler("zarvo_fs_search", [](NativeToolInvocation& call) { return run_fs_search_tool(call); });
  set_native_tool_handler("zarvo_fs_write", [](NativeToolInvocation& call) { return run_fs_write_tool(call); });
  // A write into a trusted folder runs unasked: decided on where it lands.
  set_write_mount_lookup(&linked_write_mount_name);
}

}  // namespace zarvo::commands::agent::core::fs_tools
