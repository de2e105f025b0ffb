#pragma once
// The agent's file-system tools over linked folders, as commands of the page:
// read a file, search (list, find, content) and write (create, update,
// delete) by agent path.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/linked_folders/folder_records.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "util/glob.h"
#include "util/regex.h"

namespace zarvo::commands::linked_folders {

struct FsToolResult {
  bool success = false;
  std::optional<std::string> content{};
  std::optional<std::string> raw_content{};
  std::optional<json::Json> entries{};
  std::optional<json::Json> matches{};
  std::optional<json::Json> metadata{};
  std::optional<std::string> error{};
  std::optional<std::string> hint{};
};

struct FsReadArgs {
  std::string path{};
  std::optional<std::string> lines{};
  std::optional<std::string> pattern{};
  std::optional<std::string> preset{};
  std::optional<std::string> find{};
};

struct FsSearchArgs {
  std::string path{};
  std::string mode{};
  std::optional<std::string> find{};
  std::optional<std::string> pattern{};
  std::optional<std::string> preset{};
  std::optional<std::string> pattern_mode{};
  bool case_insensitive = false;
  bool multiline = false;
  bool whole_word = false;
  std::uint64_t context = 3;
  std::optional<std::vector<std::string>> types{};
  std::optional<std::string> glob_filter{};
  std::optional<std::string> output{};
  std::uint64_t max_matches = 100;
  std::uint64_t max_files = 999999;
  bool details = false;
};

struct FsWriteArgs {
  std::string path{};
  std::string operation{};
  std::optional<std::string> content{};
  std::optional<std::string> lines{};
  std::optional<std::string> line_match{};
  std::optional<std::string> pattern{};
  std::optional<std::string> pattern_mode{};
  bool case_insensitive = false;
  bool multiline = false;
  bool replace_all = false;
  std::optional<std::string> action{};
  std::optional<std::string> checksum{};
  std::optional<bool> dry_run{};
  std::optional<bool> create_dirs{};
};

struct FsWriteToolResult {
  bool success = false;
  bool applied = false;
  std::string path{};
  std::optional<std::string> diff{};
  std::optional<std::string> base_content{};
  std::optional<std::string> proposed_content{};
  std::optional<std::string> content_hash{};
  std::optional<std::string> error{};
  std::optional<std::string> hint{};
};

// The content search of one folder below `relative`, for the page's command
// and the agent's tool alike; each words its own answer.
struct ContentSearchOutcome {
  json::Json file_results = json::Json::array();  // {file, matches, matchCount}; the full shape only
  std::vector<std::string> matched_paths;
  std::uint64_t total_matches = 0;
  std::uint64_t files_searched = 0;  // listed and kept by the filters, within maxFiles
  std::vector<std::string> notes;    // where a bound cut the search, and how much it left out
  json::Json cut = json::Json::object();
  std::optional<std::string> refusal;  // busy, or the engine gave up on a line
};
// A cancelled `cancel` stops the walk at the next file or line: the search
// fails with SEARCH_CANCELLED_TEXT.
inline constexpr std::string_view SEARCH_CANCELLED_TEXT = "Search cancelled";
TextResult<ContentSearchOutcome> run_content_search(const LinkedFolderRecord& folder, const std::string& relative,
                                                    const FsSearchArgs& args,
                                                    const framework::CancellationToken* cancel = nullptr);
// A find by name over every indexed file below `relative`: the name or the
// relative path matches `find` ("*text*" unless it holds a wildcard), the
// extension is one of `types`; the first `max_files` in path order are kept
// and `note` says how many more matched.
struct FoundFiles {
  std::vector<LinkedFolderFileRecord> files;
  std::uint64_t matched = 0;
  std::optional<std::string> note;
};
// "Invalid find pattern: {}" when the wildcard pattern does not parse.
TextResult<util::Glob> compile_find_pattern(std::string_view find);
// A failure is the listing's own text.
TextResult<FoundFiles> find_folder_files(const std::string& folder_id, const std::string& relative,
                                         const util::Glob& pattern, const FsSearchArgs& args);
// The same with another test of a file's name and path than a pattern.
TextResult<FoundFiles> find_folder_files(const std::string& folder_id, const std::string& relative,
                                         const std::function<bool(const LinkedFolderFileRecord&)>& matches,
                                         const FsSearchArgs& args);

// The expression of a named preset ("tags", "tasks", "headings", ...).
std::optional<std::string_view> search_preset_pattern(std::string_view preset);

// A read tool's "lines": "10-25", "10-", "-25", "7"; a piece that does not
// parse leaves that end open.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> read_tool_range(
    const std::optional<std::string>& lines);
// Lines joined by line feeds.
std::string join_lines(const std::vector<std::string>& lines);
// `text` with the first (or every) occurrence of `pattern` replaced, left to right.
std::string replace_literal(std::string_view text, std::string_view pattern, std::string_view replacement, bool all);
// The byte ranges of the first (or every non-overlapping) occurrence of
// `pattern`, left to right.
std::vector<util::MatchRange> literal_hits(std::string_view text, std::string_view pattern, bool all);
// The same for the matches of `regex`; a search that a limit stopped is its
// error.
TextResult<std::vector<util::MatchRange>> regex_hits(const util::Regex& regex, std::string_view text, bool all);
// `text` without each whole line that holds any part of a hit, line ending
// included; a deleted last line without one takes the break before it, so
// the text still ends as it did.
std::string delete_hit_lines(std::string_view text, const std::vector<util::MatchRange>& hits);
// Lines [s, e] (1-based) replaced, preceded or followed by the lines of
// `content`, or deleted, per `action`: every line kept keeps its own ending,
// new lines take the ending of the line they replace or stand beside, and the
// text ends with a line break exactly when the file did; a byte-order mark
// stays first. "Unknown action '{}'" for another action.
TextResult<std::string> edit_lines(std::string_view text, std::uint64_t s, std::uint64_t e, std::string_view action,
                                   std::string_view content);

// A failure of the command itself is the error text; everything else is a result.
TextResult<FsToolResult> execute_fs_read(const FsReadArgs& args);
TextResult<FsToolResult> execute_fs_search(const FsSearchArgs& args);
TextResult<FsWriteToolResult> execute_fs_write(const FsWriteArgs& args);

// How long one content search may run before it answers with what it found
// and how much it left out. The default suits users; tests shorten it.
void set_content_search_budget(std::chrono::milliseconds budget);

// Missing file: where files of that name are, among all the folder's rows.
std::optional<std::string> suggest_missing_file_hint(const std::string& folder_id, const std::string& mount_name,
                                                     const std::string& relative_path);

}  // namespace zarvo::commands::linked_folders

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::FsToolResult> {
  using R = zarvo::commands::linked_folders::FsToolResult;
  static constexpr auto layout = record<R>(
      "FsToolResult", field("success", &R::success), field("content", &R::content),
      field("rawContent", &R::raw_content).omit_none(), field("entries", &R::entries), field("matches", &R::matches),
      field("metadata", &R::metadata), field("error", &R::error), field("hint", &R::hint));
};

template <>
struct zarvo::json::Record<zarvo::commands::linked_folders::FsWriteToolResult> {
  using R = zarvo::commands::linked_folders::FsWriteToolResult;
  static constexpr auto layout = record<R>(
      "FsWriteToolResult", field("success", &R::success), field("applied", &R::applied), field("path", &R::path),
      field("diff", &R::diff), field("baseContent", &R::base_content).omit_none(),
      field("proposedContent", &R::proposed_content).omit_none(), field("contentHash", &R::content_hash),
      field("error", &R::error), field("hint", &R::hint));
};
