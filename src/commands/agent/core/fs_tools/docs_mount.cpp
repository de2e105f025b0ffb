/*
 * Answers searches on the agent's docs/ tree by merging three sources: linked-folder files,
 * uploads and saved artifacts. search_docs_mount is the entry: it forwards subpaths to the mount
 * that owns them, otherwise gathers the sources into one DocsMountSources and passes that to the
 * list, find or content step. The folder is paged through here only for a list; the other two
 * modes ask the linked-folder code to go through its rows. Results carry both a docs/ path and a
 * canonical path, and cuts made by limits are told in the text as well as in the structured
 * output.
 */
#include "commands/agent/core/fs_tools/docs_mount.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/fs_results.h"
#include "commands/agent/core/fs_tools/uploads_mount.h"
#include "commands/agent/core/fs_tools/virtual_paths.h"
#include "commands/documents/document_library.h"
#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/folder_records.h"
#include "commands/linked_folders/fs_tools.h"
#include "database/app_database.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace lf = commands::linked_folders;

namespace {

constexpr std::uint64_t DEFAULT_MAX_FILES = 999999;

bool is_pdf(const documents::DocumentRecord& d) { return d.mime_type.find("pdf") != std::string::npos; }

// Gives the file name of a path: "artifacts/a1/index.html" with '/' becomes "index.html". Text
// without the character comes back whole.
std::string after_last(const std::string& text, char c) {
  auto at = text.rfind(c);
  return at == std::string::npos ? text : text.substr(at + 1);
}

json::Json docs_output(std::string text) { return json::Json{{"content", text_content(std::move(text))}}; }

}  // namespace

// Works through ICU: UTF-8 to UTF-16, NFD, drop the marks, back to UTF-8, then lower-case. "É"
// decomposes to "E" plus U+0301, the mark is dropped and "e" remains, so "resume" finds "Résumé".
// When an ICU step fails the text is only lower-cased, which keeps the accents. Both sides of a
// comparison must go through this function.
std::string fold_for_search(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return util::to_lower_unicode(text);
  // UTF-16 never needs more units than UTF-8 has bytes, so the byte count bounds the buffer; the
  // extra unit leaves room for a terminator.
  std::u16string wide(text.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8Lenient(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return util::to_lower_unicode(text);
  // Canonical decomposition grows UTF-16 text at most fourfold. A text that still did not fit
  // would fail the status check below and take the fallback.
  std::u16string decomposed(static_cast<std::size_t>(wide_len) * 4 + 8, u'\0');
  int32_t decomposed_len = unorm2_normalize(nfd, wide.data(), wide_len, decomposed.data(),
                                            static_cast<int32_t>(decomposed.size()), &status);
  if (U_FAILURE(status)) return util::to_lower_unicode(text);
  std::string kept;
  kept.reserve(text.size());
  for (int32_t i = 0; i < decomposed_len;) {
    UChar32 c;
    U16_NEXT(decomposed.data(), i, decomposed_len, c);
    const auto type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK) continue;
    uint8_t buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, c, error);
    if (!error) kept.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return util::to_lower_unicode(kept);
}

std::optional<json::Json> search_text_lines(std::string_view text, std::string_view query, bool case_insensitive,
                                            std::uint64_t limit) {
  if (limit == 0) return std::nullopt;
  json::Json found = json::Json::array();
  const auto lines = lf::split_text_lines(text);
  for (std::size_t i = 0; i < lines.size() && found.size() < limit; ++i) {
    const bool hit = case_insensitive ? util::to_lower_unicode(lines[i]).find(query) != std::string::npos
                                      : lines[i].find(query) != std::string_view::npos;
    if (hit) found.push_back({{"line", i + 1}, {"text", lines[i]}});
  }
  if (found.empty()) return std::nullopt;
  return found;
}

// Builds the text and the structured entries side by side, one line per entry, in the order folder
// files, uploads, artifacts. maxFiles has already cut the folder files; it does not shorten the
// other two groups.
NativeToolResult list_docs_mount(const NativeToolInvocation& call, const DocsMountSources& sources) {
  json::Json entries = json::Json::array();
  std::vector<std::string> lines;
  if (sources.linked_docs) {
    for (const auto& f : sources.linked_docs->files) {
      std::string path = "docs/" + f.relative_path;
      entries.push_back({{"path", path}, {"canonicalPath", path}, {"name", f.file_name}, {"source", "linked-folder"},
                         {"extension", f.extension}, {"sizeBytes", f.size}, {"mtimeMs", f.mtime_ms},
                         {"writable", sources.linked_docs->folder.allow_write}});
      lines.push_back("- " + path);
    }
  }
  for (const auto& d : sources.documents) {
    std::string path = "docs/uploads/" + d.name;
    entries.push_back({{"path", path}, {"canonicalPath", "uploads/" + d.name}, {"name", d.name}, {"source", "upload"},
                       {"extension", after_last(d.name, '.')}, {"mimeType", d.mime_type}, {"writable", !is_pdf(d)}});
    lines.push_back("- " + path + (is_pdf(d) ? " [read-only]" : ""));
  }
  for (const auto& a : sources.artifacts) {
    std::string path = "docs/" + a.source_path;
    entries.push_back({{"path", path}, {"canonicalPath", a.source_path}, {"name", after_last(a.source_path, '/')},
                       {"source", "artifact"}, {"artifactId", a.id}, {"title", a.title}, {"extension", a.type},
                       {"contentHash", a.content_hash}, {"sizeBytes", a.size_bytes}, {"writable", true}});
    lines.push_back(fmt::format("- {} - {} ({}, writable)", path, a.title, a.type));
  }
  std::string text = lines.empty() ? "Directory: docs/\n\nNo linked docs, assistant documents, or saved artifacts available."
                                   : "Directory: docs/\n\n" + join_lines(lines);
  // Fewer rows listed than the folder has means the listing was cut: with maxFiles=2 and 5 rows,
  // the text says the first 2 of 5 were listed and truncated is set. totalCount below stays the
  // number of entries returned, not of rows present.
  const bool cut = sources.linked_docs && sources.linked_docs->files.size() < sources.linked_docs->total_files;
  if (cut) {
    const auto listed = sources.linked_docs->files.size();
    text += fmt::format("\nListed the first {} of {} files of the linked docs folder (maxFiles={}).", listed,
                        sources.linked_docs->total_files, listed);
  }
  const auto count = entries.size();
  auto output = docs_output(std::move(text));
  output["entries"] = std::move(entries);
  output["totalCount"] = count;
  if (cut) output["truncated"] = true;
  return success(call, std::move(output));
}

// Compares folded text, so case and accents do not matter. Uploads also match on their original
// name and AI description, artifacts on title, path or type, so a hit may not show the needle in
// the path returned.
NativeToolResult find_assistant_files(const NativeToolInvocation& call, std::string_view find,
                                      const DocsMountSources& sources) {
  const std::string needle = fold_for_search(find);
  auto has = [&](std::string_view text) { return fold_for_search(text).find(needle) != std::string::npos; };
  json::Json files = json::Json::array();
  std::vector<std::string> lines;
  std::optional<std::string> note;
  std::uint64_t left_out = 0;
  if (sources.linked_docs) {
    const auto& docs = *sources.linked_docs;
    // Every row of the folder, not a listing's first page: a file past it
    // would be called missing.
    auto found = lf::find_folder_files(
        docs.folder.id, docs.relative_path,
        [&](const lf::LinkedFolderFileRecord& f) { return has(f.file_name) || has(f.relative_path); },
        lf::FsSearchArgs{});
    if (!found) return tool_error(call, "Failed to list files: " + found.error());
    for (const auto& f : found->files) {
      std::string path = "docs/" + f.relative_path;
      files.push_back({{"path", path}, {"canonicalPath", path}, {"name", f.file_name}, {"source", "linked-folder"},
                       {"extension", f.extension}, {"writable", docs.folder.allow_write}});
      lines.push_back("- " + path);
    }
    note = std::move(found->note);
    // Matches the folder search counted but did not return. If it matched 30 and returned 10, and
    // 2 uploads match, n is 12, left_out is 20 and matchedCount becomes 32.
    left_out = found->matched - found->files.size();
  }
  for (const auto& d : sources.documents) {
    if (!has(d.name) && !has(d.original_name) && !has(d.ai_description.value_or(""))) continue;
    std::string path = "docs/uploads/" + d.name;
    files.push_back({{"path", path}, {"canonicalPath", "uploads/" + d.name}, {"name", d.name}, {"source", "upload"},
                     {"extension", after_last(d.name, '.')}});
    lines.push_back("- " + path);
  }
  for (const auto& a : sources.artifacts) {
    if (!has(a.title) && !has(a.source_path) && !has(a.type)) continue;
    std::string path = "docs/" + a.source_path;
    files.push_back({{"path", path}, {"canonicalPath", a.source_path}, {"name", after_last(a.source_path, '/')},
                     {"source", "artifact"}, {"artifactId", a.id}, {"title", a.title}, {"extension", a.type},
                     {"writable", true}});
    lines.push_back("- " + path);
  }
  const auto n = files.size();
  std::string text = n == 0 ? fmt::format("Found 0 assistant files matching '{}'.", find)
                            : fmt::format("Found {} assistant files matching '{}':\n{}", n, find, join_lines(lines));
  if (note) text += "\n" + *note;
  auto output = docs_output(std::move(text));
  output["files"] = std::move(files);
  output["totalCount"] = n;
  if (note) output.update(json::Json{{"matchedCount", n + left_out}, {"truncated", true}});
  return success(call, std::move(output));
}

// Searches the linked folder first, then uploads, then artifacts, with maxFiles and maxMatches
// shared across all three: what the folder search uses up is no longer available to the rest.
NativeToolResult search_docs_content(NativeToolInvocation& call, const std::string& query,
                                     const DocsMountSources& sources) {
  const auto& args = call.arguments;
  const bool case_insensitive = bool_arg(args, "caseInsensitive").value_or(false);
  const std::uint64_t max_files = count_arg(args, "maxFiles").value_or(DEFAULT_MAX_FILES);
  const std::uint64_t max_matches = count_arg(args, "maxMatches").value_or(100);
  std::uint64_t examined = 0;
  std::uint64_t total = 0;
  std::uint64_t files_matched = 0;
  json::Json entries = json::Json::array();
  // Where a bound cut the search, and how much it left out.
  std::vector<std::string> notes;
  std::uint64_t not_searched = 0;
  bool truncated = false;
  std::optional<std::uint64_t> matches_shown;
  if (sources.linked_docs) {
    // The linked folder's own search: every row within its time budget,
    // files up to the folder's maximum size, and its notes on what it left out.
    const auto& docs = *sources.linked_docs;
    lf::FsSearchArgs search;
    search.path = "docs/";
    search.pattern = query;
    search.case_insensitive = case_insensitive;
    search.context = 0;
    search.max_files = max_files;
    search.max_matches = max_matches;
    auto outcome = lf::run_content_search(docs.folder, docs.relative_path, search, call.token);
    // A cancel during the folder search fails the whole call, while one noticed in the walk below
    // only stops it and keeps the matches found so far.
    if (!outcome && outcome.error() == lf::SEARCH_CANCELLED_TEXT) return tool_error(call, outcome.error());
    if (!outcome) return tool_error(call, "Failed to list files: " + outcome.error());
    if (outcome->refusal) return tool_error(call, *outcome->refusal);
    for (auto& file : outcome->file_results) {
      std::string path = "docs/" + file["file"].get<std::string>();
      json::Json matches = json::Json::array();
      for (auto& m : file["matches"]) matches.push_back({{"line", m["line"]}, {"text", std::move(m["text"])}});
      entries.push_back(
          {{"file", path}, {"canonicalPath", path}, {"source", "linked-folder"}, {"matches", std::move(matches)}});
    }
    // Files whose matches lie past the cap on shown ones have no entry but matched.
    files_matched = outcome->matched_paths.size();
    total = outcome->total_matches;
    // The files it searched count against maxFiles; past a stop on
    // maxMatches it counts on, but then the walk below ends at once anyway.
    examined = outcome->files_searched;
    notes = std::move(outcome->notes);
    if (!notes.empty()) {
      not_searched = outcome->cut["filesNotSearched"].get<std::uint64_t>();
      truncated = outcome->cut["truncated"].get<bool>();
      if (outcome->cut.contains("matchesShown")) matches_shown = outcome->cut["matchesShown"].get<std::uint64_t>();
    }
  }
  // search_text_lines expects a lowered needle; the folder search above got the raw query and the
  // flag instead.
  const std::string needle = case_insensitive ? util::to_lower_unicode(query) : query;
  const std::size_t items = sources.documents.size() + sources.artifacts.size();
  std::size_t reached = 0;
  std::optional<std::string> stopped;
  // Answers false once a bound stops the walk.
  auto visit = [&](auto&& load, json::Json entry) {
    if (call.token && call.token->is_cancelled()) {
      stopped = std::string(lf::SEARCH_CANCELLED_TEXT);
    } else if (examined >= max_files) {
      stopped = fmt::format("maxFiles={} reached", max_files);
    } else if (total >= max_matches) {
      stopped = fmt::format("maxMatches={} reached", max_matches);
    }
    if (stopped) return false;
    // Counted before loading, so an item that cannot be read still uses up one of maxFiles and is
    // not reported as unsearched.
    ++examined;
    ++reached;
    std::expected<std::string, std::string> text = load();
    if (!text) return true;  // an unreadable item is skipped
    // The subtraction cannot wrap: total >= max_matches has already stopped the walk above.
    auto matches = search_text_lines(*text, needle, case_insensitive, max_matches - total);
    if (!matches) return true;
    total += matches->size();
    ++files_matched;
    entry["matches"] = std::move(*matches);
    entries.push_back(std::move(entry));
    return true;
  };
  bool going = true;
  for (std::size_t i = 0; going && i < sources.documents.size(); ++i) {
    const auto& d = sources.documents[i];
    going = visit(
        [&]() -> std::expected<std::string, std::string> {
          auto loaded = load_upload_text(call, d);
          if (!loaded) return std::unexpected(loaded.error());
          return std::move(loaded->text);
        },
        json::Json{{"file", "docs/uploads/" + d.name}, {"canonicalPath", "uploads/" + d.name}, {"source", "upload"}});
  }
  // going carries over, so a stop among the uploads skips the artifacts too.
  for (std::size_t i = 0; going && i < sources.artifacts.size(); ++i) {
    const auto& a = sources.artifacts[i];
    going = visit([&] { return artifact_mount_source(call, a.id); },
                  json::Json{{"file", "docs/" + a.source_path}, {"canonicalPath", a.source_path},
                             {"source", "artifact"}, {"artifactId", a.id}});
  }
  // Example: 3 uploads and 2 artifacts with maxFiles=4, after the folder search examined 1 file.
  // Three items are visited, the fourth finds examined at 4 and stops, and the note reports 2 of 5
  // not searched. If the last item is the one that reaches maxMatches, no later visit sets
  // stopped, so the second branch reports it.
  if (stopped) {
    notes.push_back(fmt::format(
        "Search stopped early ({}): {} of {} uploads and artifacts not searched; matches there are not shown.",
        *stopped, items - reached, items));
    not_searched += items - reached;
    truncated = true;
  } else if (total >= max_matches && items > 0) {
    // Reached in the last items; the linked folder's search had not reached it.
    notes.push_back(fmt::format("Stopped at maxMatches={}; more matches may follow in the files searched.",
                                max_matches));
    truncated = true;
  }
  std::string text = fmt::format("Found {} matches in {} assistant file(s)", total, files_matched);
  for (const auto& note : notes) text += "\n" + note;
  auto output = docs_output(std::move(text));
  output["searchResults"] = {{"matches", std::move(entries)}, {"filesMatched", files_matched}};
  if (!notes.empty()) {
    output["searchResults"].update(json::Json{{"filesNotSearched", not_searched}, {"truncated", truncated}});
    if (matches_shown) output["searchResults"]["matchesShown"] = *matches_shown;
  }
  return success(call, std::move(output));
}

// Requires a mode, then branches on the path before loading any source. All modes on docs/ itself
// share the gathering of folder, uploads and artifacts, and a failure in one of these loads fails
// the call instead of giving a partial answer. An unknown mode is noticed only at the end.
NativeToolResult search_docs_mount(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or("docs/");
  const std::string mode = util::to_lower_unicode(string_arg(args, "mode").value_or(""));
  if (mode.empty()) return tool_error(call, "mode is required (list | find | content)");
  const std::string sub = docs_subpath(path);
  if (!sub.empty()) {
    auto target = classify_docs_subpath(sub);
    if (!target) return tool_error(call, "docs/ search supports docs/, docs/uploads/, or docs/artifacts/.");
    auto rewritten = with_arguments(call, with_path_argument(call.arguments, target->path));
    return target->is_artifact ? artifact_mount_search(rewritten) : search_uploads(rewritten);
  }
  const std::uint64_t max_files = count_arg(args, "maxFiles").value_or(DEFAULT_MAX_FILES);
  auto folders = lf::linked_folder_list();
  if (!folders) return tool_error(call, "Failed to list folders: " + folders.error());
  DocsMountSources sources;
  // Without a linked folder for docs/, linked_docs stays empty and uploads and artifacts are still
  // answered.
  if (auto docs = lf::split_mount_path("docs/", *folders)) {
    LinkedDocsListing linked{std::move(docs->folder), std::move(docs->relative_path), {}};
    // "." stands for the folder's root; clearing it leaves the listing without a prefix, so it
    // covers the whole folder.
    if (linked.relative_path == ".") linked.relative_path.clear();
    if (mode == "list") {
      std::optional<std::string> prefix =
          linked.relative_path.empty() ? std::nullopt : std::optional(linked.relative_path);
      // The folder's listing comes in pages; the list shows every row (up
      // to maxFiles) and says when maxFiles left some out.
      auto db = database::open_app_db_connection();
      if (!db) return tool_error(call, "Failed to list files: " + db.error().text());
      for (;;) {
        // The rows held so far serve as the offset and reduce what is still wanted. If pages held
        // 100 rows, maxFiles=250 would ask for 250 at 0, 150 at 100 and 50 at 200. The loop ends
        // once max_files rows are held, so the subtraction cannot wrap.
        const std::uint64_t wanted = max_files - linked.files.size();
        auto page = lf::linked_folder_list_files(*db, linked.folder.id, prefix, wanted, linked.files.size());
        if (!page) return tool_error(call, "Failed to list files: " + page.error());
        // A negative count would turn into a huge unsigned number, and the list would claim to be
        // cut.
        linked.total_files = static_cast<std::uint64_t>(std::max<std::int64_t>(page->total_count, 0));
        // An empty page ends the loop even if has_more is set; the offset would not advance and
        // the same page would be asked for again.
        const bool got_none = page->files.empty();
        std::move(page->files.begin(), page->files.end(), std::back_inserter(linked.files));
        if (!page->has_more || got_none || linked.files.size() >= max_files) break;
      }
    }
    sources.linked_docs = std::move(linked);
  }
  auto docs = assistant_documents(call);
  if (!docs) return tool_error(call, docs.error());
  sources.documents = std::move(*docs);
  auto rows = artifact_mount_rows(call);
  if (!rows) return tool_error(call, rows.error());
  sources.artifacts = std::move(*rows);
  if (mode == "list") return list_docs_mount(call, sources);
  if (mode == "find") {
    auto find = string_arg(args, "find");
    // Trimmed, so a find of spaces alone is refused; an empty needle would match every name. The
    // content pattern below is used as given, spaces included.
    std::string_view trimmed = find ? util::trim_unicode(*find) : std::string_view{};
    if (trimmed.empty()) return tool_error(call, "mode=\"find\" requires find parameter");
    return find_assistant_files(call, trimmed, sources);
  }
  if (mode == "content") {
    auto pattern = string_arg(args, "pattern");
    if (!pattern || pattern->empty()) return tool_error(call, "docs/ content search requires pattern");
    return search_docs_content(call, *pattern, sources);
  }
  return tool_error(call, "Unknown mode. Use list, find, or content.");
}

}  // namespace zarvo::commands::agent::core::fs_tools
