/*
 * Reads one artifact's source as numbered lines and searches the artifacts of the calling
 * assistant. A read takes the id from the path, checks access, loads the source and then cuts it;
 * a search starts from rows already limited to the assistant and filters them by mode. Because
 * only the read's check also admits by conversation, an artifact that can be read may be missing
 * from a search. Listing and finding work on the rows alone, while the content mode loads each
 * source and so needs the application.
 */
#include "commands/agent/core/artifact_tools/artifact_read_search.h"

#include <fmt/format.h>

#include "commands/agent/core/artifact_tools/artifact_access.h"
#include "commands/artifacts/artifact_workspace.h"
#include "framework/app_handle.h"
#include "json/members.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::artifact_tools {

namespace {

using json::Json;
using artifacts::ArtifactRecord;

constexpr std::string_view APP_UNAVAILABLE = "application not available";

Json text_content(std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); }

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string file_name_of(const std::string& source_path) {
  auto slash = source_path.rfind('/');
  return slash == std::string::npos ? source_path : source_path.substr(slash + 1);
}

Json list_entry_json(const ArtifactRecord& r) {
  return Json{{"path", r.source_path},       {"name", file_name_of(r.source_path)}, {"artifactId", r.id},
              {"title", r.title},            {"type", r.type},                      {"contentHash", r.content_hash},
              {"sizeBytes", r.size_bytes}};
}

Json find_hit_json(const ArtifactRecord& r) {
  return Json{{"path", r.source_path}, {"artifactId", r.id}, {"title", r.title}, {"type", r.type}};
}

NativeToolResult success(const NativeToolInvocation& call, Json output) {
  return {call.call_id, call.tool_name, std::move(output), false};
}

NativeToolResult failure(const NativeToolInvocation& call, const std::string& message) {
  return tool_error_result(call.call_id, call.tool_name, message);
}

}  // namespace

NativeToolResult read_artifact_file_tool(NativeToolInvocation& call) {
  // The default names no artifact, so a call without a path ends in the failure below that shows
  // the expected form.
  const std::string path = json::find_string(call.arguments, "path") ? *json::find_string(call.arguments, "path")
                                                                      : std::string("artifacts/");
  const auto lines_arg = json::string_member(call.arguments, "lines");
  // What follows the id is not looked at: any file name below "artifacts/a1/" reads the source of
  // a1, though the answer repeats the path as given.
  auto id = artifact_id_from_path(path);
  if (!id) return failure(call, "artifacts read requires a file path like artifacts/<artifact-id>/index.html");
  // Access is settled before the source is loaded, so a refused call never gets as far as reading
  // it.
  if (auto allowed = check_artifact_access(call.context, *id); !allowed) return failure(call, allowed.error());
  if (!call.executor.app) return failure(call, std::string(APP_UNAVAILABLE));
  auto source = artifacts::read_artifact_source(*call.executor.app, *id);
  if (!source) return failure(call, source.error());
  // The lines are views into source->text, so `source` has to stay alive and unchanged until the
  // numbering is done.
  const auto lines = split_source_lines(source->text);
  const std::uint64_t total = lines.size();
  LineSelection chosen{1, total};
  if (auto selected = select_artifact_lines(total, lines_arg)) chosen = *selected;
  std::string numbered;
  // `n` counts from 1, hence the index n - 1, and the test against `total` keeps that index within
  // the list. Numbers are padded to four places, as in "   7|text"; from 10000 on the bar moves to
  // the right.
  for (std::uint64_t n = chosen.start; n <= chosen.end && n <= total; ++n) {
    if (n != chosen.start) numbered += '\n';
    numbered += fmt::format("{:>4}|{}", n, lines[n - 1]);
  }
  std::string text = fmt::format("File: {} (lines {}-{} of {}, hash {})\n{}", path, chosen.start, chosen.end, total,
                                 source->content_hash, numbered);
  // The hash and the size belong to the whole source, even when only a few of its lines were
  // chosen.
  Json metadata{{"path", path},
                {"artifactId", source->record.id},
                {"totalLines", total},
                {"startLine", chosen.start},
                {"endLine", chosen.end},
                {"contentHash", source->content_hash},
                {"sizeBytes", source->text.size()}};
  return success(call, Json{{"content", text_content(std::move(text))}, {"metadata", std::move(metadata)}});
}

NativeToolResult search_artifacts_tool(NativeToolInvocation& call) {
  const std::string path = json::find_string(call.arguments, "path") ? *json::find_string(call.arguments, "path")
                                                                      : std::string("artifacts/");
  const std::string mode = json::find_string(call.arguments, "mode") ? *json::find_string(call.arguments, "mode")
                                                                      : std::string("list");
  // The rows are read before the mode is looked at, so a database error is reported even for an
  // unknown mode. A call without an assistant gets no rows and so empty results, not an error.
  auto rows = list_artifact_rows(resolve_tool_assistant_id(call.context));
  if (!rows) return failure(call, rows.error());

  if (mode == "list") {
    Json entries = Json::array();
    std::string lines;
    // Only this mode lets the path narrow the result; the other two search all rows. An id that is
    // not among the rows gives an empty list and no failure.
    const auto only = artifact_id_from_path(path);
    for (const auto& r : *rows) {
      if (only && r.id != *only) continue;
      entries.push_back(list_entry_json(r));
      lines += fmt::format("{}- {} - {} ({}, hash {})", lines.empty() ? "" : "\n", r.source_path, r.title, r.type,
                           r.content_hash);
    }
    std::string text = entries.empty() ? "No artifacts available." : "Available artifacts:\n" + lines;
    // The count must be taken before `entries` is moved into the answer, since the braces below
    // are evaluated from left to right and would count what the move left behind.
    const auto count = entries.size();
    return success(call,
                   Json{{"content", text_content(std::move(text))}, {"entries", std::move(entries)}, {"totalCount", count}});
  }

  if (mode == "find") {
    // A missing or empty term is found in every title, so all rows match. The answer's text shows
    // the term in its lower-cased form.
    const std::string term = util::to_lower_unicode(json::string_or_empty(call.arguments, "find"));
    Json files = Json::array();
    std::string lines;
    for (const auto& r : *rows) {
      if (util::to_lower_unicode(r.title).find(term) == std::string::npos &&
          util::to_lower_unicode(r.source_path).find(term) == std::string::npos) {
        continue;
      }
      files.push_back(find_hit_json(r));
      lines += fmt::format("{}- {}", lines.empty() ? "" : "\n", r.source_path);
    }
    const auto count = files.size();
    std::string text = fmt::format("Found {} artifacts matching '{}':\n{}", count, term, lines);
    return success(call,
                   Json{{"content", text_content(std::move(text))}, {"files", std::move(files)}, {"totalCount", count}});
  }

  if (mode == "content") {
    const std::string* pattern_arg = json::find_string(call.arguments, "pattern");
    // An empty pattern is refused here because it would match every line of every source.
    if (!pattern_arg || pattern_arg->empty()) return failure(call, "mode=\"content\" requires pattern");
    if (!call.executor.app) return failure(call, std::string(APP_UNAVAILABLE));
    const std::string pattern = util::to_lower_unicode(*pattern_arg);
    Json hits = Json::array();
    for (const auto& r : *rows) {
      auto source = artifacts::read_artifact_source(*call.executor.app, r.id);
      if (!source) continue;  // a source that cannot be read is left out of the search
      Json matches = Json::array();
      std::uint64_t number = 0;
      // Lines are cut and counted from 1 just as the read tool does, so a reported number can be
      // passed on as its `lines` argument.
      for (auto line : split_source_lines(source->text)) {
        ++number;
        // The pattern is plain text, not an expression, and has to lie within one line. A line is
        // reported once however often it matches, in its original case.
        if (util::to_lower_unicode(line).find(pattern) != std::string::npos) {
          matches.push_back(Json{{"line", number}, {"text", std::string(line)}});
        }
      }
      // Artifacts without a match are left out, so the count below is of artifacts and not of
      // lines: three matching lines in one source count as 1.
      if (!matches.empty()) hits.push_back(Json{{"file", r.source_path}, {"artifactId", r.id}, {"matches", std::move(matches)}});
    }
    const auto count = hits.size();
    return success(call, Json{{"content", text_content(fmt::format("Found matches in {} artifact files", count))},
                              {"searchResults", {{"matches", std::move(hits)}, {"filesMatched", count}}}});
  }

  // Modes are compared exactly, so "List" also ends up here.
  return failure(call, "Unknown mode. Use list, find, or content.");
}

}  // namespace zarvo::commands::agent::core::artifact_tools
