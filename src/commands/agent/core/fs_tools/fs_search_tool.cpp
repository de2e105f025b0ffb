/*
 * Answers list, find and content requests over the mounts and their files. run_fs_search_tool
 * checks the mode, hands built-in mount paths to their own search functions, and otherwise reads
 * the arguments into one FsSearchArgs, resolves the path and calls the function for the mode. The
 * root path has no folder behind it and can just be listed. Each mode function pairs a text for
 * the model with a structured object, wrapped by structured and search_meta.
 */
#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/docs_mount.h"
#include "commands/agent/core/fs_tools/fs_results.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/agent/core/fs_tools/uploads_mount.h"
#include "commands/agent/core/fs_tools/virtual_paths.h"
#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/fs_tools.h"
#include "commands/linked_folders/mount_paths.h"
#include "util/glob.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace lf = commands::linked_folders;

namespace {

// Applies when maxFiles is absent or no valid count, and so also bounds a folder listing that
// gives neither limit nor maxFiles.
constexpr std::uint64_t DEFAULT_MAX_FILES = 999999;

json::Json search_meta(std::vector<std::string> next_steps, std::vector<std::string> related) {
  return {{"nextSteps", std::move(next_steps)}, {"relatedTools", std::move(related)}};
}

json::Json structured(json::Json data, json::Json meta) {
  return {{"ok", true}, {"action", "zarvo_fs_search"}, {"data", std::move(data)}, {"meta", std::move(meta)}};
}

// The arguments read once the built-in routes are ruled out.
lf::FsSearchArgs read_search_args(const json::Json& args, const std::string& path, const std::string& mode) {
  // Nothing is refused here: a value of the wrong type takes its default, so caseInsensitive="yes"
  // acts as false. What a mode requires, such as find, is checked later by run_fs_search_tool.
  lf::FsSearchArgs out;
  out.path = path;
  out.mode = mode;
  out.pattern = string_arg(args, "pattern");
  out.preset = string_arg(args, "preset");
  out.pattern_mode = string_arg(args, "patternMode").value_or("literal");
  out.case_insensitive = bool_arg(args, "caseInsensitive").value_or(false);
  out.multiline = bool_arg(args, "multiline").value_or(false);
  out.whole_word = bool_arg(args, "wholeWord").value_or(false);
  out.context = count_arg(args, "context").value_or(3);
  out.find = string_arg(args, "find");
  if (args.is_object()) {
    // Items that are not strings are dropped, so ["cpp", 3] filters on cpp alone. An absent types
    // leaves the filter unset and keeps every file, while an empty array sets it and type_kept
    // then matches none.
    if (auto it = args.find("types"); it != args.end() && it->is_array()) {
      std::vector<std::string> types;
      for (const auto& t : *it) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
      out.types = std::move(types);
    }
  }
  out.glob_filter = string_arg(args, "glob");
  out.output = string_arg(args, "output").value_or("full");
  // The schema offers the cap as maxResults; maxMatches is the older name.
  out.max_matches = count_arg(args, "maxMatches").value_or(count_arg(args, "maxResults").value_or(100));
  out.max_files = count_arg(args, "maxFiles").value_or(DEFAULT_MAX_FILES);
  out.details = bool_arg(args, "details").value_or(false);
  return out;
}

// Extensions are compared whole, without regard to ASCII case; one matching type is enough.
bool type_kept(const lf::FsSearchArgs& args, const lf::LinkedFolderFileRecord& f) {
  return !args.types || std::any_of(args.types->begin(), args.types->end(), [&](const std::string& t) {
    return util::equals_ignore_ascii_case(t, f.extension);
  });
}

// Linked folders come first, then the built-in names. mounts feeds the structured data and lines
// the text, so an entry added to one needs its partner in the other.
NativeToolResult list_root(NativeToolInvocation& call) {
  auto folders = lf::linked_folder_list();
  if (!folders) return tool_error(call, "Failed to list folders: " + folders.error());
  bool has_docs = false;
  json::Json mounts = json::Json::array();
  std::vector<std::string> lines;
  for (const auto& f : *folders) {
    // A linked folder named docs shares its name with the built-in mount. It is listed once, with
    // a description covering both, and has_docs then holds back the separate docs entry below.
    const bool docs = util::equals_ignore_ascii_case(f.name, "docs");
    has_docs = has_docs || docs;
    // The branches are wrapped in Json so that they share one type; a folder without a description
    // gets null.
    json::Json description = docs ? json::Json("Linked docs folder plus docs/uploads and docs/artifacts assistant files")
                             : f.description ? json::Json(*f.description)
                                             : json::Json();
    mounts.push_back({{"name", f.name}, {"description", description}, {"writable", f.allow_write},
                      {"fileCount", f.file_count}});
    lines.push_back(fmt::format("- {} ({} files{}){}", f.name, f.file_count, f.allow_write ? ", writable" : "",
                                docs ? " + assistant files" : ""));
  }
  // fileCount is null for the built-in entries because no count is made for them here, which keeps
  // them apart from a folder with 0 files.
  if (!has_docs) {
    mounts.push_back({{"name", "docs"}, {"description", "Assistant documents and saved generated artifacts"},
                      {"writable", true}, {"fileCount", nullptr}});
    lines.push_back("- docs (assistant documents and saved artifacts, writable where applicable)");
  }
  mounts.push_back({{"name", "artifacts"}, {"description", "Saved generated artifacts for this assistant"},
                    {"writable", true}, {"fileCount", nullptr}});
  lines.push_back("- artifacts (saved generated artifacts, writable)");
  // Copies mounts, since the same array is moved into the top-level field at the end.
  json::Json data{{"mode", "list"}, {"path", "."}, {"mounts", mounts}};
  return success(call, json::Json{
                           {"content", text_content("Available mounts:\n" + join_lines(lines))},
                           {"structuredContent",
                            structured(std::move(data),
                                       search_meta({"Use zarvo_fs_search with path=\"<mount>/\" and mode=\"list\" to "
                                                    "browse a mount."},
                                                   {"zarvo_fs_search", "zarvo_fs_read"}))},
                           {"mounts", std::move(mounts)}});
}

// An empty path and "." both stand for the mount's root, where the listing gets no prefix; "src"
// is passed on unchanged.
std::optional<std::string> prefix_of(const std::string& relative) {
  if (relative.empty() || relative == ".") return std::nullopt;
  return relative;
}

NativeToolResult list_folder(NativeToolInvocation& call, const VirtualPathResolution& where,
                             const lf::FsSearchArgs& args) {
  // read_search_args does not take limit, so it is read from the raw arguments. It wins over
  // maxFiles: limit=50 with maxFiles=10 asks for 50.
  const auto limit = count_arg(call.arguments, "limit").value_or(args.max_files);
  // The limit applies before the type and glob filters below. If a page of 50 files holds 8 that
  // pass, totalCount is 8, while has_more still speaks of the unfiltered page.
  auto page = lf::linked_folder_list_files(where.folder_id, prefix_of(where.relative_path), limit, std::nullopt);
  if (!page) return tool_error(call, page.error());
  std::vector<lf::LinkedFolderFileRecord> files;
  std::optional<util::Glob> glob;
  if (args.glob_filter) {
    // A glob that does not compile leaves the filter unset and the listing goes on without it,
    // unlike a bad find pattern, which ends its call with an error.
    if (auto compiled = util::Glob::compile(*args.glob_filter, {.ascii_case_insensitive = true})) glob = std::move(*compiled);
  }
  for (auto& f : page->files) {
    if (!type_kept(args, f)) continue;
    if (glob && !glob->matches(f.file_name) && !glob->matches(f.relative_path)) continue;
    // The record can be moved out because page is used after the loop for has_more alone.
    files.push_back(std::move(f));
  }
  std::vector<std::string> lines;
  for (const auto& f : files) lines.push_back("- " + f.relative_path);
  std::string text = files.empty() ? fmt::format("Directory '{}' is empty", args.path)
                                   : fmt::format("Contents of '{}':\n{}", args.path, join_lines(lines));
  auto entries = lf::file_entries_to_json(files, args.details);
  json::Json data{{"mode", "list"}, {"path", args.path}, {"entries", entries}, {"totalCount", files.size()},
                  {"hasMore", page->has_more}};
  return success(call, json::Json{{"content", text_content(std::move(text))},
                                  {"structuredContent",
                                   structured(std::move(data),
                                              search_meta({"Use zarvo_fs_read with an entry path to inspect a file."},
                                                          {"zarvo_fs_read", "zarvo_fs_write"}))},
                                  {"entries", std::move(entries)},
                                  {"totalCount", files.size()},
                                  {"hasMore", page->has_more}});
}

// Requires args.find to be set, which run_fs_search_tool checks. The pattern is compiled before
// the lookup, so a bad one is reported without touching the folder.
NativeToolResult find_in_folder(NativeToolInvocation& call, const VirtualPathResolution& where,
                                const lf::FsSearchArgs& args) {
  const std::string& find = *args.find;
  auto glob = lf::compile_find_pattern(find);
  if (!glob) return tool_error(call, glob.error());
  auto found = lf::find_folder_files(where.folder_id, where.relative_path, *glob, args);
  if (!found) return tool_error(call, "Failed to list files: " + found.error());
  const auto& files = found->files;
  std::vector<std::string> lines;
  for (const auto& f : files) lines.push_back("- " + f.relative_path);
  std::string text = files.empty() ? fmt::format("No files matching '{}' found in '{}'", find, args.path)
                                   : fmt::format("Found {} files matching '{}' in '{}':\n{}", files.size(), find,
                                                 args.path, join_lines(lines));
  if (found->note) text += "\n" + *found->note;
  json::Json data{{"mode", "find"}, {"path", args.path}, {"find", find},
                  {"entries", lf::file_entries_to_json(files, args.details)}, {"totalCount", files.size()}};
  // A note marks a result that was cut short. totalCount then counts the entries returned and
  // matchedCount the matches: with 500 matches and 100 entries they read 500 and 100. Without a
  // note neither matchedCount nor truncated appears.
  if (found->note) data.update(json::Json{{"matchedCount", found->matched}, {"truncated", true}});
  return success(call, json::Json{{"content", text_content(std::move(text))},
                                  {"structuredContent",
                                   structured(std::move(data),
                                              search_meta({"Use zarvo_fs_read with an entry path to inspect a file."},
                                                          {"zarvo_fs_read", "zarvo_fs_write"}))}});
}

// Requires a pattern or a preset, which the caller checks. call.token goes along so that a running
// search can be cancelled.
NativeToolResult search_folder_content(NativeToolInvocation& call, const VirtualPathResolution& where,
                                       const lf::FsSearchArgs& args) {
  auto folder = lf::require_linked_folder(where.folder_id);
  if (!folder) return tool_error(call, folder.error());
  auto outcome = lf::run_content_search(*folder, where.relative_path, args, call.token);
  if (!outcome) {
    const auto& e = outcome.error();
    // Errors about the request itself, and a cancellation, go out unchanged; others are labelled
    // as a listing failure, so "access denied" becomes "Failed to list files: access denied". The
    // split rests on the wording, so these prefixes must stay in step with the texts
    // run_content_search returns.
    bool own = e.starts_with("Unknown preset: ") || e.starts_with("Invalid pattern: ") ||
               e.starts_with("Either pattern or preset") || e == lf::SEARCH_CANCELLED_TEXT;
    return tool_error(call, own ? e : "Failed to list files: " + e);
  }
  // A refusal comes inside an outcome that counts as successful, so it has to be caught here
  // before the matches are used.
  if (outcome->refusal) return tool_error(call, *outcome->refusal);
  auto& o = *outcome;
  const std::size_t matched = o.matched_paths.size();
  std::string text;
  json::Json results;
  const std::string output = args.output.value_or("full");
  // output shapes text and results together: list gives the paths, count the totals alone, and any
  // other value, unknown words included, takes the full form.
  if (output == "list") {
    text = fmt::format("Found matches in {} files:\n{}", matched, join_lines(o.matched_paths));
    results = {{"files", o.matched_paths}, {"totalMatches", o.total_matches}, {"filesMatched", matched}};
  } else if (output == "count") {
    text = fmt::format("Found {} matches in {} files", o.total_matches, matched);
    results = {{"totalMatches", o.total_matches}, {"filesMatched", matched}};
  } else {
    // The heading names the pattern when both are given. preset is dereferenced without a test
    // because one of the two must be set by now.
    std::vector<std::string> lines{
        fmt::format("Search results for '{}' in '{}':", args.pattern ? *args.pattern : *args.preset, args.path),
        fmt::format("Found {} matches in {} files", o.total_matches, matched)};
    for (const auto& file : o.file_results) {
      lines.push_back(fmt::format("\n### {}", file["file"].get<std::string>()));
      const auto& matches = file["matches"];
      // Only the text is shortened, to 5 matches a file and 100 characters a line; results keeps
      // what the search returned. A file with 12 matches prints 5 lines and then "... and 7 more
      // matches". The slice counts characters, so a multi-byte one is not split.
      for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
        const auto& line = matches[i]["text"].get_ref<const std::string&>();
        lines.push_back(fmt::format("  L{}: {}", matches[i]["line"].get<std::uint64_t>(),
                                    util::utf8_char_slice(line, 0, 100)));
      }
      if (matches.size() > 5) lines.push_back(fmt::format("  ... and {} more matches", matches.size() - 5));
    }
    text = join_lines(lines);
    // file_results may be moved only now, after the loop above has read it.
    results = {{"matches", std::move(o.file_results)}, {"totalMatches", o.total_matches}, {"filesMatched", matched},
               {"filesSearched", o.files_searched}};
  }
  // Where a bound cut the search short, the model is told what it did not see.
  for (const auto& note : o.notes) text += "\n" + note;
  // The cut fields are merged only along with a note, so the text and the structured data report a
  // shortened search together.
  if (!o.notes.empty()) results.update(o.cut);
  // pattern and preset are both written in every case, with null for one that was not given.
  json::Json data{{"mode", "content"},
                  {"path", args.path},
                  {"pattern", args.pattern ? json::Json(*args.pattern) : json::Json()},
                  {"preset", args.preset ? json::Json(*args.preset) : json::Json()},
                  {"results", std::move(results)}};
  return success(
      call, json::Json{{"content", text_content(std::move(text))},
                       {"structuredContent",
                        structured(std::move(data),
                                   search_meta({"Use zarvo_fs_read with a matched file path and line range for more "
                                                "context."},
                                               {"zarvo_fs_read", "zarvo_fs_write"}))}});
}

}  // namespace

NativeToolResult run_fs_search_tool(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or(".");
  auto mode_arg = string_arg(args, "mode");
  // Comes before the choice of mount, so calls on uploads, artifacts and docs without a mode fail
  // here as well.
  if (!mode_arg || mode_arg->empty()) return tool_error(call, "mode is required (list | find | content)");
  // The lowered copy serves the linked folder path below, where "LIST" works like "list". The
  // mount functions receive the call with mode as it was typed.
  const std::string mode = util::to_lower_unicode(*mode_arg);
  switch (builtin_mount_of(path)) {
    case BuiltinMount::Artifacts: return artifact_mount_search(call);
    case BuiltinMount::Uploads: return search_uploads(call);
    case BuiltinMount::Docs:
      // A docs path that this test turns down may belong to a linked folder of that name and goes
      // on to resolve_virtual_path.
      if (is_docs_mount_path(path)) return search_docs_mount(call);
      break;
    case BuiltinMount::None: break;
  }
  auto search = read_search_args(args, path, mode);
  // The root must be settled before resolve_virtual_path, as it names no mount. An absent path has
  // become "." and is listed the same way.
  if (path.empty() || path == ".") {
    if (mode != "list") {
      return refusal(call, "Root path only supports mode=\"list\".",
                     "Use zarvo_fs_search(path=\".\", mode=\"list\") to list mounts.");
    }
    return list_root(call);
  }
  auto where = resolve_virtual_path(path);
  if (!where) return tool_error(call, where.error());
  if (mode == "list") return list_folder(call, *where, search);
  if (mode == "find") {
    // find_in_folder dereferences find without a test of its own.
    if (!search.find) return tool_error(call, "mode=\"find\" requires find parameter");
    return find_in_folder(call, *where, search);
  }
  if (mode == "content") {
    if (!search.pattern && !search.preset) return tool_error(call, "mode=\"content\" requires pattern or preset");
    return search_folder_content(call, *where, search);
  }
  // Reached only with a path that resolved, so a call with both a bad path and a bad mode hears
  // about the path first.
  return tool_error(call, "Unknown mode. Use list, find, or content.");
}

}  // namespace zarvo::commands::agent::core::fs_tools
