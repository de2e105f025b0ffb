/*
 * Answers a read request for one file path from a built-in mount or a linked folder.
 * run_fs_read_tool chooses by the path alone: artifacts and uploads take the call as it came, a
 * docs file path is rewritten for the mount that holds it, and the rest goes to
 * read_linked_folder_file. That function refuses arguments that belong to search, resolves the
 * path, reads the range and packs the result as text plus structured fields.
 */
#include <utility>

#include <fmt/format.h>

#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/fs_results.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/agent/core/fs_tools/uploads_mount.h"
#include "commands/agent/core/fs_tools/virtual_paths.h"
#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/fs_tools.h"
#include "commands/linked_folders/mount_paths.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace lf = commands::linked_folders;

namespace {

constexpr std::string_view LIST_MOUNTS_HINT = "Use zarvo_fs_search(path=\".\", mode=\"list\") to list mounts.";

NativeToolResult read_linked_folder_file(NativeToolInvocation& call, const std::string& path) {
  const auto& args = call.arguments;
  if (has_arg(args, "mode")) {
    return refusal(call, "zarvo_fs_read does not accept mode. Use zarvo_fs_search for list/find/content search.");
  }
  auto pattern = string_arg(args, "pattern");
  auto preset = string_arg(args, "preset");
  auto lines = string_arg(args, "lines");
  auto find = string_arg(args, "find");
  // The caller turns an absent path into ".", so a call without one is answered here with the hint
  // to list mounts.
  if (path.empty() || path == ".") return refusal(call, "Path must point to a file.", std::string(LIST_MOUNTS_HINT));
  auto resolved = resolve_virtual_path(path);
  if (!resolved) return tool_error(call, resolved.error());
  if (pattern || preset) {
    return refusal(call, "zarvo_fs_read does not support content search.",
                   "Use zarvo_fs_search(path=\"<mount>/\", mode=\"content\", pattern=\"...\").");
  }
  if (find) {
    return refusal(call, "zarvo_fs_read does not support name search.",
                   "Use zarvo_fs_search(path=\"<mount>/\", mode=\"find\", find=\"...\").");
  }
  const std::string& relative = resolved->relative_path;
  // Directories are told by the text alone, before any read: "src/" and a path with no dot at all
  // are refused, "src/main.cpp" passes. The dot may stand in any part, so "v1.2/src" passes too
  // and is left to the read to judge.
  if (relative.find('.') == std::string::npos || relative.ends_with('/')) {
    return refusal(call, "Path must point to a file.",
                   "Use zarvo_fs_search(path=\"<mount>/\", mode=\"list\") to browse directories.");
  }
  auto [start, end] = lf::read_tool_range(lines);
  lf::ReadOptions options;
  options.start_line = start;
  options.end_line = end;
  options.include_raw = true;
  options.cache_checksum = true;
  options.raw_of_range = true;
  auto read = lf::linked_folder_read_file(resolved->folder_id, relative, options);
  if (!read) {
    std::string hint;
    auto slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // The failure arrives as text, so a missing file is known by the words "not found" in any
    // letter case. For "src/a.cpp" the hint suggests a find for "a.cpp" over the whole mount.
    if (util::to_lower_unicode(read.error()).find("not found") != std::string::npos && !name.empty()) {
      hint = fmt::format("Use zarvo_fs_search(path=\"{}/\", mode=\"find\", find=\"{}\") to locate the file.",
                         resolved->mount_name, name);
    }
    // hint is a plain string here, so the refusal carries a hint field even when it stayed empty.
    return refusal(call, std::move(read.error()), std::move(hint));
  }
  std::string header = fmt::format("File: {} (lines {}-{} of {}{})", path, read->start_line, read->end_line,
                                   read->total_lines, read->truncated ? ", TRUNCATED" : "");
  json::Json metadata{{"path", path},
                      {"totalLines", read->total_lines},
                      {"startLine", read->start_line},
                      {"endLine", read->end_line},
                      {"contentHash", read->content_hash},
                      {"truncated", read->truncated}};
  // metadata is copied into data because the original is moved into the result's own metadata
  // field below. rawContent is null when the read returned no raw text.
  json::Json data{{"path", path},
                  {"rawContent", read->raw_content ? json::Json(*read->raw_content) : json::Json()},
                  {"metadata", metadata}};
  json::Json structured{
      {"ok", true},
      {"action", "zarvo_fs_read"},
      {"data", std::move(data)},
      {"meta",
       {{"nextSteps", json::Json::array({"Use zarvo_fs_write with lines and lineMatch for safe edits.",
                                         "Use zarvo_fs_search mode=\"find\" if this was not the intended file."})},
        {"relatedTools", json::Json::array({"zarvo_fs_search", "zarvo_fs_write"})}}}};
  return success(call, json::Json{{"content", text_content(header + "\n" + read->content)},
                                  {"structuredContent", std::move(structured)},
                                  {"metadata", std::move(metadata)}});
}

}  // namespace

NativeToolResult run_fs_read_tool(NativeToolInvocation& call) {
  const std::string path = string_arg(call.arguments, "path").value_or(".");
  switch (builtin_mount_of(path)) {
    case BuiltinMount::Artifacts: return artifact_mount_read(call);
    case BuiltinMount::Uploads: return read_upload(call);
    case BuiltinMount::Docs:
      // A docs path that is no file path of the built-in mount falls through to the linked
      // folders, since one of them may itself be named docs.
      if (is_docs_file_path(path)) {
        auto target = classify_docs_subpath(docs_subpath(path));
        // The mount readers take nothing but the call, so the new path has to travel inside its
        // arguments; the original call stays as it was.
        auto rewritten = with_arguments(call, with_path_argument(call.arguments, target->path));
        return target->is_artifact ? artifact_mount_read(rewritten) : read_upload(rewritten);
      }
      break;
    case BuiltinMount::None: break;
  }
  return read_linked_folder_file(call, path);
}

}  // namespace zarvo::commands::agent::core::fs_tools
