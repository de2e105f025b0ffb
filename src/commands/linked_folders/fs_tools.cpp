/*
 * Carries out the read, search and write calls of the file tools on paths made of a mount and a
 * path below it. A call loads the folder list, splits its path into the two parts, and then works
 * from the index for listings and finds, or from the files themselves for contents. A content
 * search walks the index a page at a time and reads the wanted files under bounds on files,
 * matches and time. An edit reads the current text, builds the new one in memory and passes it to
 * the writer with a hash. Running searches and their time budget are process-wide atomics.
 */
#include "commands/linked_folders/fs_tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/mount_paths.h"
#include "commands/linked_folders/path_guards.h"
#include "util/glob.h"
#include "util/regex.h"
#include "util/text.h"

namespace zarvo::commands::linked_folders {

namespace {

constexpr std::string_view NOT_UTF8_EDIT_TEXT =
    "Cannot edit: the file is not valid UTF-8 text. Line and pattern edits would corrupt its bytes; replace the "
    "whole file with content instead.";
// Content searches that may run at once in the process; one more is refused, not queued.
constexpr int CONTENT_SEARCH_SLOTS = 4;
// Time one content search may take; it is checked before each file and before each line looked at
// inside a file.
constexpr std::int64_t DEFAULT_SEARCH_BUDGET_MS = 20'000;
// The most matches a full answer shows with their lines; more would only
// flood the model's context, so the rest are counted and the answer says so.
constexpr std::uint64_t RETURNED_MATCHES_CAP = 1000;
constexpr std::string_view SEARCHES_BUSY_TEXT =
    "BUSY: Other file searches are running. Try again when they have finished.";
constexpr std::string_view LIST_MOUNTS_HINT = "Use zarvo_fs_search(path=\".\", mode=\"list\") to list mounts.";

// For a refusal the caller should see as an ordinary tool answer: success is false and a hint may
// say what to try. Failures of the machinery underneath travel as std::unexpected instead.
FsToolResult failed(std::string error, std::optional<std::string> hint = std::nullopt) {
  FsToolResult r;
  r.success = false;
  r.error = std::move(error);
  r.hint = std::move(hint);
  return r;
}

// Errors arrive here as text only, so a missing file is told from other failures by these words. A
// create goes ahead only when its probe fails with them, so the wording of the read's error
// matters to callers.
bool contains_ci_not_found(std::string_view text) {
  return util::to_lower_unicode(text).find("not found") != std::string::npos;
}

// The sizes are compared first because std::equal is given no end for `b` and would read past it.
// Only A to Z are folded ('A' is 65, 'a' is 97, hence the 32); bytes outside ASCII must be
// identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}



// Keeps files whose extension is one of `types` (ASCII case ignored) and whose
// name or path matches `glob_filter`; an invalid filter filters nothing.
std::vector<LinkedFolderFileRecord> filter_files(std::vector<LinkedFolderFileRecord> files,
                                                 const FsSearchArgs& args, bool apply_glob) {
  // An absent list of types filters nothing, while a list that is present but empty removes every
  // file, since no entry of it can equal the extension.
  if (args.types) {
    std::erase_if(files, [&](const LinkedFolderFileRecord& f) {
      return std::none_of(args.types->begin(), args.types->end(),
                          [&](const std::string& t) { return ascii_iequal(t, f.extension); });
    });
  }
  if (apply_glob && args.glob_filter) {
    if (auto glob = util::Glob::compile(*args.glob_filter, {.ascii_case_insensitive = true})) {
      std::erase_if(files, [&](const LinkedFolderFileRecord& f) {
        return !glob->matches(f.file_name) && !glob->matches(f.relative_path);
      });
    }
  }
  return files;
}

// Turns the mount's own root, written as an empty path or ".", into no prefix at all, so that the
// listing covers the whole folder.
std::optional<std::string> listing_prefix(const std::string& relative) {
  if (relative.empty() || relative == ".") return std::nullopt;
  return relative;
}

// Takes text already escaped for the engine and lets each space stand for a run of whitespace:
// "foo bar" becomes "foo\s+bar", which also finds the words when tabs or several spaces lie
// between them.
std::string make_fuzzy_pattern(std::string_view escaped) {
  std::string out;
  for (char c : escaped) {
    if (c == ' ') {
      out += "\\s+";
    } else {
      out += c;
    }
  }
  return out;
}

// Every row of the folder below `prefix`, in path order, a page at a time so
// a large folder is neither cut at a page size nor held whole. `visit`
// answers false to stop; `total` gets the number of rows there were.
template <class Visit>
TextResult<void> each_file_row(const std::string& folder_id, const std::optional<std::string>& prefix,
                               std::uint64_t* total, Visit&& visit) {
  // One connection serves all the pages of the walk.
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  for (std::uint64_t offset = 0;;) {
    auto page = linked_folder_list_files(*db, folder_id, prefix, LIST_FILES_MAX_LIMIT, offset);
    if (!page) return std::unexpected(std::move(page.error()));
    // Set before any row of the page is visited, so the caller has the full row count even when
    // its visitor stops at the very first row.
    if (total) *total = static_cast<std::uint64_t>(page->total_count);
    for (const auto& file : page->files) {
      // Stopping early is a success here. The visitor must keep its own record of why it stopped,
      // as the content search does with `stopped`, `cancelled` and `refusal`.
      if (!visit(file)) return {};
    }
    // The test for an empty page keeps the loop finite: without rows the offset would not move and
    // the same page would be asked for again.
    if (!page->has_more || page->files.empty()) return {};
    // Moves on by the rows received rather than by the page limit, so a page shorter than the
    // limit leaves no gap.
    offset += page->files.size();
  }
}

// Content searches run on the shared blocking pool; only a few at once, so
// slow ones cannot take every worker from the other commands.
class SearchSlots {
 public:
  // Owns one slot, or none when its pointer is null, and gives it back in the destructor, so every
  // way out of a search frees the slot.
  class Held {
   public:
    explicit Held(SearchSlots* slots) : slots_(slots) {}
    // The source is emptied, so that a slot passed on by a move is counted down once and not
    // twice.
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->used_.fetch_sub(1);
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    SearchSlots* slots_;
  };
  // Never waits. The count is raised only from a value seen below the limit: if two threads both
  // read 3, one exchange makes it 4, the other fails and reloads 4 into `used`, and the loop ends
  // with an empty Held. A plain increment could pass the limit for a moment and refuse others
  // wrongly.
  Held try_take() {
    int used = used_.load();
    while (used < CONTENT_SEARCH_SLOTS) {
      if (used_.compare_exchange_weak(used, used + 1)) return Held(this);
    }
    return Held(nullptr);
  }

 private:
  std::atomic<int> used_{0};
};

// A function-local static gives the whole process one counter, and its first use is thread-safe.
SearchSlots& search_slots() {
  static SearchSlots slots;
  return slots;
}

// Atomic because set_content_search_budget may store a new value while searches run; a search
// under way keeps the deadline it worked out at its start.
std::atomic<std::int64_t>& search_budget_ms() {
  static std::atomic<std::int64_t> budget{DEFAULT_SEARCH_BUDGET_MS};
  return budget;
}

// The search itself, for the page's command and the agent's tool alike; each
// words the answer its own way.
}  // namespace

// Names are compared exactly, case included. The views returned point into string literals, so
// they stay valid for the life of the process. "tasks" takes both kinds of box, so "- [x] done" is
// matched by "tasks" and by "tasks_done".
std::optional<std::string_view> search_preset_pattern(std::string_view preset) {
  static constexpr std::pair<std::string_view, std::string_view> PRESETS[] = {
      {"frontmatter", R"(^---[\s\S]*?---)"},   {"codeblocks", R"(```[\s\S]*?```)"},
      {"headings", R"(^#{1,6} .+)"},           {"tasks_done", R"(- \[x\] .+)"},
      {"tasks_open", R"(- \[ \] .+)"},         {"tasks", R"(- \[[ x]\] .+)"},
      {"tags", R"(#[a-zA-Z][a-zA-Z0-9_/-]*)"}, {"wikilinks", R"(\[\[([^\]]+)\]\])"},
  };
  for (const auto& [name, pattern] : PRESETS) {
    if (name == preset) return pattern;
  }
  return std::nullopt;
}

// Ends in one of three ways: an error for bad arguments, a failed listing or a cancelled search;
// an outcome with `refusal` set when no slot was free or the engine gave up on a line; or an
// outcome with matches, notes and the figures on what was left out. Callers must look at `refusal`
// before using the counts. A null `cancel` means the search cannot be cancelled.
TextResult<ContentSearchOutcome> run_content_search(const LinkedFolderRecord& folder, const std::string& relative,
                                                    const FsSearchArgs& args,
                                                    const framework::CancellationToken* cancel) {
  if (!args.pattern && !args.preset) return std::unexpected("Either pattern or preset is required for search");
  std::string source;
  // A preset wins when a pattern is given as well, and it is used as an expression whatever the
  // pattern mode says.
  if (args.preset) {
    auto preset = search_preset_pattern(*args.preset);
    if (!preset) return std::unexpected("Unknown preset: " + *args.preset);
    source = *preset;
  } else {
    source = *args.pattern;
  }
  // A mode other than "regex" or "fuzzy" is treated as literal, both here and in the test for the
  // plain literal below.
  std::string pattern_mode = args.pattern_mode.value_or("literal");
  std::string expression;
  if (args.preset || pattern_mode == "regex") {
    expression = source;
  } else if (pattern_mode == "fuzzy") {
    expression = make_fuzzy_pattern(util::regex_escape(source));
  } else {
    expression = util::regex_escape(source);
  }
  // The boundaries go on first and the flags in front of everything: the literal foo with
  // whole_word and case_insensitive becomes (?i)\bfoo\b. Presets get flags but no boundaries.
  if (args.whole_word && !args.preset) expression = "\\b" + expression + "\\b";
  std::string flags = std::string(args.case_insensitive ? "i" : "") + (args.multiline ? "m" : "");
  if (!flags.empty()) expression = "(?" + flags + ")" + expression;
  // A plain literal (no flags, no word boundaries, no line break in it) matches
  // a line exactly when the line contains it: found in the whole text at once,
  // then mapped to lines. It needs no expression, and so none of the engine's
  // limits on an expression's size.
  std::optional<std::string> literal;
  // The multiline flag is not tested, as it only changes anchors and an escaped literal has none.
  // An empty source is left to the expression: std::string::find of an empty text succeeds even at
  // the very end, after the last line break, and the counting loop below would take that for one
  // more line.
  if (!args.preset && pattern_mode != "regex" && pattern_mode != "fuzzy" && !args.whole_word &&
      !args.case_insensitive && !source.empty() && source.find_first_of("\r\n") == std::string::npos) {
    literal = source;
  }
  std::optional<util::Regex> regex;
  if (!literal) {
    // Compiled before a slot is asked for, so a bad pattern is reported as such even while the
    // searches are busy, and it never occupies a slot.
    auto compiled = util::Regex::compile(expression);
    if (!compiled) return std::unexpected("Invalid pattern: " + compiled.error());
    regex = std::move(*compiled);
  }
  ContentSearchOutcome outcome;
  // Held until the function returns, whichever return that is. Being busy is a refusal inside a
  // successful result, so the caller can word it as something to try again.
  auto slot = search_slots().try_take();
  if (!slot) {
    outcome.refusal = std::string(SEARCHES_BUSY_TEXT);
    return outcome;
  }

  std::optional<util::Glob> glob;
  if (args.glob_filter) {
    if (auto compiled = util::Glob::compile(*args.glob_filter, {.ascii_case_insensitive = true})) glob = std::move(*compiled);
  }
  // The same rules as filter_files, for one row at a time and with the glob compiled once for the
  // whole walk. A filter that does not compile leaves `glob` empty and so keeps every name.
  auto wanted = [&](const LinkedFolderFileRecord& f) {
    if (args.types && std::none_of(args.types->begin(), args.types->end(),
                                   [&](const std::string& t) { return ascii_iequal(t, f.extension); })) {
      return false;
    }
    return !glob || glob->matches(f.file_name) || glob->matches(f.relative_path);
  };

  std::string output = args.output.value_or("full");
  // Only the full form shows the lines; the other two only count them.
  const bool full = output != "list" && output != "count";
  const std::uint64_t size_limit = whole_read_limit(folder.max_file_size);
  // A steady clock, so that a change of the system time neither shortens nor stretches the search.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(search_budget_ms().load());
  std::uint64_t& total = outcome.total_matches;
  std::uint64_t shown = 0;
  std::uint64_t taken = 0;
  // Counts the index rows the walk reached, wanted or not; the distance to `row_count` is what the
  // answer reports as not searched.
  std::uint64_t rows_seen = 0;
  std::uint64_t too_large = 0;
  std::uint64_t unread = 0;
  std::optional<std::string> stopped;  // why the search ended early
  std::optional<std::string> partly;   // the file the search ended inside
  json::Json& file_results = outcome.file_results;
  file_results = json::Json::array();
  std::vector<std::string>& matched_paths = outcome.matched_paths;
  std::uint64_t row_count = 0;
  bool cancelled = false;
  // Remembers a cancellation once it is seen, so that after the walk the plain flag tells whether
  // that was what ended it.
  auto is_cancelled = [&] { return cancelled = cancelled || (cancel && cancel->is_cancelled()); };
  // Answering false ends the walk; true goes on to the next row, also for files that were passed
  // over or had no match.
  auto listed = each_file_row(folder.id, listing_prefix(relative), &row_count, [&](const LinkedFolderFileRecord& file) {
    if (is_cancelled()) return false;
    if (stopped) {
      // Past the stop only the index is read, to count what was left out.
      if (outcome.files_searched < args.max_files && wanted(file)) ++outcome.files_searched;
      return true;
    }
    // Tested when a further row arrives. If the file that used up maxFiles was the last row,
    // nothing was left out and the search does not count as stopped.
    if (taken >= args.max_files) {
      stopped = fmt::format("maxFiles={} reached", args.max_files);
      return false;
    }
    if (total >= args.max_matches) {
      // The rest of the index is still counted for filesSearched.
      stopped = fmt::format("maxMatches={} reached", args.max_matches);
      if (wanted(file)) ++outcome.files_searched;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stopped = fmt::format("time budget of {} ms used up", search_budget_ms().load());
      return false;
    }
    // Raised only after the bounds were passed, so the row at which the search stops is itself
    // among those not searched. With 500 rows and a stop at the 121st, 120 were seen and the note
    // says 380.
    ++rows_seen;
    if (!wanted(file)) return true;
    ++taken;
    ++outcome.files_searched;
    // The size kept in the index spares opening a file that is too large anyway. The same limit
    // goes into the read options, for a file that has grown since.
    if (static_cast<std::uint64_t>(file.size) > size_limit) {
      ++too_large;
      return true;
    }
    ReadOptions options;
    options.include_raw = true;
    options.text_only = true;
    options.raw_limit = size_limit;
    auto read = read_linked_file(folder.root_path, folder.id, file.relative_path, options);
    if (!read) {
      // Grown past the limit since it was indexed, or gone, refused or unreadable.
      if (read.error().starts_with("RAW_TOO_LARGE")) {
        ++too_large;
      } else {
        ++unread;
      }
      return true;
    }
    // A reference into `read`. The lines cut from it below are views into the same bytes, so
    // `read` has to outlive them.
    const std::string& text = read->raw_content ? *read->raw_content : read->content;
    // A literal absent from the whole text spares cutting it into lines.
    if (literal && text.find(*literal) == std::string::npos) return true;
    if (literal && (!full || shown >= RETURNED_MATCHES_CAP)) {
      // Matches that are only counted need no lines: each line holding the
      // literal counts once, and the next search starts on the next line.
      std::uint64_t counted = 0;
      // For "ab" in "ab ab\nab" the first hit is at 0 and the line ends at 5, so the search goes
      // on from 6 and finds the second line: two matches, although the text occurs three times.
      // The loop condition keeps the total from passing maxMatches.
      for (std::size_t from = 0; total < args.max_matches;) {
        std::size_t at = text.find(*literal, from);
        if (at == std::string::npos) break;
        ++total;
        ++counted;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        from = end + 1;
      }
      if (counted > 0) matched_paths.push_back(file.relative_path);
      return true;
    }
    auto lines = split_text_lines(text);
    json::Json matches = json::Json::array();
    std::size_t count = 0;
    std::size_t next_hit = 0;  // with a literal: lines before it are already passed
    // Finds the line holding a byte offset by binary search over the line starts. With lines
    // starting at 0, 4 and 9, offset 6 gives the first later start at index 2, and so line index
    // 1.
    auto line_of = [&](std::size_t offset) {
      auto it = std::upper_bound(lines.begin(), lines.end(), offset, [&](std::size_t at, std::string_view line) {
        return at < static_cast<std::size_t>(line.data() - text.data());
      });
      return static_cast<std::size_t>(it - lines.begin()) - 1;
    };
    std::optional<std::size_t> cut_at;  // the line where the time budget ran out
    // Matches are counted by line, not by occurrence: a line with three hits adds one to the
    // total.
    for (std::size_t i = 0; i < lines.size() && total < args.max_matches; ++i) {
      // The budget holds inside a file too: one file of costly lines must
      // not keep the search going past it.
      if (std::chrono::steady_clock::now() >= deadline) {
        cut_at = i;
        break;
      }
      // The false return leaves this file's matches unrecorded, which does no harm because a
      // cancelled search gives back an error and no results.
      if (is_cancelled()) return false;
      if (literal) {
        if (i < next_hit) continue;
        std::size_t from = static_cast<std::size_t>(lines[i].data() - text.data());
        // One find over the rest of the text replaces a test of each line: if the next occurrence
        // is on line index 40, the loop jumps there from wherever it stood. No occurrence means
        // that the rest of the file has none.
        std::size_t at = text.find(*literal, from);
        if (at == std::string::npos) break;
        // Without a line break in it, an occurrence lies inside one line.
        i = line_of(at);
        next_hit = i + 1;
      } else {
        // The expression sees one line at a time, so a match cannot run across a line break.
        auto hit = regex->find(lines[i]);
        if (!hit) {
          // The engine could not decide this line. The whole search is refused rather than
          // answered with a count that may be wrong.
          outcome.refusal = std::move(hit.error());
          return false;
        }
        if (!*hit) continue;
      }
      ++total;
      ++count;
      // Past the cap a match is only counted; each shown one is built once.
      if (!full || shown >= RETURNED_MATCHES_CAP) continue;
      ++shown;
      json::Json before = json::Json::array();
      // The comparison guards the unsigned subtraction: for i = 1 and a context of 2 the loop
      // starts at 0 instead of wrapping round.
      for (std::size_t j = i > args.context ? i - args.context : 0; j < i; ++j) before.push_back(lines[j]);
      json::Json after = json::Json::array();
      for (std::size_t j = i + 1; j < lines.size() && j - i <= args.context; ++j) after.push_back(lines[j]);
      json::Json match = json::Json::object();
      // Line numbers in answers start at 1, as the line edits expect them.
      match["line"] = i + 1;
      match["text"] = lines[i];
      match["contextBefore"] = std::move(before);
      match["contextAfter"] = std::move(after);
      matches.push_back(std::move(match));
    }
    if (count > 0) {
      // Once the cap on shown matches is reached, a file can have a count but no lines to show. It
      // then appears among the matched paths only, and in a file that crosses the cap matchCount
      // is larger than the list beside it.
      if (full && !matches.empty()) {
        json::Json result = json::Json::object();
        result["file"] = file.relative_path;
        result["matches"] = std::move(matches);
        result["matchCount"] = count;
        file_results.push_back(std::move(result));
      }
      matched_paths.push_back(file.relative_path);
    }
    // Handled after the matches found so far were stored, so a file cut short still contributes
    // them.
    if (cut_at) {
      stopped = fmt::format("time budget of {} ms used up", search_budget_ms().load());
      partly = fmt::format("'{}' was searched only up to line {} of {}.", file.relative_path, *cut_at, lines.size());
      return false;
    }
    return true;
  });
  // The order matters: a failed listing and a cancellation leave incomplete counts and are errors,
  // and a refusal goes out before any notes are made from those counts.
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (cancelled) return std::unexpected(std::string(SEARCH_CANCELLED_TEXT));
  if (outcome.refusal) return outcome;

  // Where a bound cut the search, the answer says so and how much it left out.
  if (stopped) {
    outcome.notes.push_back(fmt::format(
        "Search stopped early ({}): {} of {} files not searched; matches there are not shown.", *stopped,
        row_count - rows_seen, row_count));
    // Here the walk reached its end, but the last file searched used up maxMatches, so that file
    // may hold more.
    if (partly) outcome.notes.push_back(*partly);
  } else if (total >= args.max_matches) {
    outcome.notes.push_back(fmt::format("Stopped at maxMatches={}; more matches may follow in the files searched.",
                                        args.max_matches));
  }
  // `shown` stays 0 in the list and count forms, which show no lines at all, so the note is only
  // made for the full form.
  if (total > shown && full) {
    outcome.notes.push_back(fmt::format(
        "Showing the first {} of {} matches; the others are only counted. Narrow the path or the pattern, or use "
        "output=\"list\" or \"count\".",
        shown, total));
  }
  if (too_large > 0) {
    outcome.notes.push_back(fmt::format("{} files larger than the folder's maximum of {} bytes were not searched.",
                                        too_large, size_limit));
  }
  if (unread > 0) outcome.notes.push_back(fmt::format("{} files could not be read and were skipped.", unread));
  // Adds the three ways a file can go unsearched: never reached, too large, or unreadable. With
  // 380 rows not reached, 2 too large and 1 unreadable it gives 383.
  outcome.cut = json::Json{{"filesNotSearched", (row_count - rows_seen) + too_large + unread},
                           {"truncated", stopped.has_value() || total >= args.max_matches || total > shown}};
  if (full && total > shown) outcome.cut["matchesShown"] = shown;
  return outcome;
}

namespace {

// Words the outcome of run_content_search for the tool: a refusal becomes a failed answer, an
// error stays an error, and the notes are added after the counts.
TextResult<FsToolResult> search_linked_file_contents(const LinkedFolderRecord& folder, const std::string& relative,
                                                     const FsSearchArgs& args) {
  // Checked again by the search, but there it would come back as an error; here the caller gets an
  // answer that names the mode.
  if (!args.pattern && !args.preset) return failed("mode=\"content\" requires pattern or preset.");
  auto outcome = run_content_search(folder, relative, args);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->refusal) return failed(std::move(*outcome->refusal));
  std::string note_text;
  for (const auto& note : outcome->notes) note_text += "\n" + note;
  const auto& matched_paths = outcome->matched_paths;
  const auto total = outcome->total_matches;
  std::string output = args.output.value_or("full");
  FsToolResult r;
  r.success = true;
  if (output == "list") {
    r.content = fmt::format("Found matches in {} files:\n{}{}", matched_paths.size(), join_lines(matched_paths),
                            note_text);
    r.metadata = json::Json{{"files", matched_paths}, {"totalMatches", total}};
  } else if (output == "count") {
    r.content = fmt::format("Found {} matches in {} files{}", total, matched_paths.size(), note_text);
    r.metadata = json::Json{{"totalMatches", total}, {"filesMatched", matched_paths.size()}};
  } else {
    r.content = fmt::format("Search results for '{}' in '{}':\nFound {} matches in {} files{}",
                            args.pattern ? *args.pattern : *args.preset, args.path, total, matched_paths.size(),
                            note_text);
    r.metadata = json::Json{{"matches", outcome->file_results}, {"totalMatches", total},
                            {"filesMatched", matched_paths.size()}};
    r.matches = outcome->file_results;
  }
  // The figures on what was left out go in only when there is a note, so their absence tells that
  // no bound or skipped file cut the answer. Each branch above has set the metadata, so it can be
  // updated here.
  if (!outcome->notes.empty()) r.metadata->update(outcome->cut);
  return r;
}

// ---- write helpers ----

struct EndedLine {
  // Both members are views into the text that was split, which must stay alive. Writing text and
  // eol of all lines one after the other gives the original bytes back.
  std::string_view text;
  std::string_view eol;  // "\n", "\r\n" or "" for a last line without one
};

// "a\r\nb" gives {"a", "\r\n"} and {"b", ""}. A final line break adds no empty line after it, and
// an empty text gives no lines.
std::vector<EndedLine> split_with_endings(std::string_view text) {
  std::vector<EndedLine> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({text.substr(start), {}});
      break;
    }
    // The test nl > start keeps the look at the byte before the break inside the current line; for
    // an empty first line it would otherwise read before the text.
    std::size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back({text.substr(start, end - start), text.substr(end, nl + 1 - end)});
    start = nl + 1;
  }
  return out;
}

// Applies a pattern edit to the whole text and returns the new text; nothing is written here. A
// pattern that does not occur is an error, so the caller is never told of a successful edit that
// changed nothing for want of a match.
TextResult<std::string> replace_pattern(std::string_view text, const FsWriteArgs& args, std::string_view action,
                                        std::string_view content) {
  const std::string& pattern = *args.pattern;
  std::string replacement;
  if (action == "insert_after") {
    replacement = pattern + std::string(content);
  } else if (action == "insert_before") {
    replacement = std::string(content) + pattern;
  } else {
    replacement = content;
  }
  // Deleting removes the whole lines the matches are on: cutting out only the
  // matched text would leave the rest of each line behind.
  const bool whole_lines = action == "delete_lines";
  if (args.pattern_mode.value_or("literal") == "regex") {
    std::string flags = std::string(args.case_insensitive ? "i" : "") + (args.multiline ? "m" : "");
    std::string expression = flags.empty() ? pattern : "(?" + flags + ")" + pattern;
    auto regex = util::Regex::compile(expression);
    if (!regex) return std::unexpected("Invalid regex: " + regex.error());
    // Searched once before replacing, to give a missing match its own message.
    auto found = regex->find(text);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fmt::format("Regex '{}' not found", pattern));
    if (whole_lines) {
      auto hits = regex_hits(*regex, text, args.replace_all);
      if (!hits) return std::unexpected(std::move(hits.error()));
      return delete_hit_lines(text, *hits);
    }
    auto replaced = regex->substitute(text, replacement, args.replace_all);
    if (!replaced) return std::unexpected("Invalid regex: " + replaced.error());
    return std::move(*replaced);
  }
  std::string not_found = fmt::format("Pattern '{}' not found", pattern);
  // Matching by exact bytes needs no engine, so pattern and replacement are taken literally, with
  // no character having a special meaning.
  if (!args.case_insensitive) {
    if (text.find(pattern) == std::string_view::npos) return std::unexpected(not_found);
    if (whole_lines) return delete_hit_lines(text, literal_hits(text, pattern, args.replace_all));
    return replace_literal(text, pattern, replacement, args.replace_all);
  }
  if (util::to_lower_unicode(text).find(util::to_lower_unicode(pattern)) == std::string::npos) {
    return std::unexpected(not_found);
  }
  // The occurrence is located by the engine's caseless match of the escaped
  // text, so the bytes replaced are exactly the occurrence, on character
  // boundaries, whatever lower-casing does to lengths.
  auto regex = util::Regex::compile(util::regex_escape(pattern), {.caseless = true});
  if (!regex) return std::unexpected("Invalid regex: " + regex.error());
  if (whole_lines) {
    auto hits = regex_hits(*regex, text, args.replace_all);
    if (!hits) return std::unexpected(std::move(hits.error()));
    // Lower-casing and the engine's caseless match need not agree on every character, so a pattern
    // that passed the test above can still have no hit here.
    if (hits->empty()) return std::unexpected(not_found);
    return delete_hit_lines(text, *hits);
  }
  if (args.replace_all) {
    auto replaced = regex->substitute(text, replacement, true);
    if (!replaced) return std::unexpected("Invalid regex: " + replaced.error());
    return std::move(*replaced);
  }
  auto hit = regex->find(text);
  if (!hit) return std::unexpected(std::move(hit.error()));
  if (!*hit) return std::unexpected(not_found);
  // A single replacement is put together from byte offsets: what precedes the hit, the new text as
  // it stands, and what follows.
  std::string out(text.substr(0, (*hit)->start));
  out += replacement;
  out.append(text.substr((*hit)->end));
  return out;
}

// A write or delete that was tried and failed is reported as a result carrying the path and the
// error; faults in the arguments are returned as std::unexpected by the callers.
FsWriteToolResult write_failure(const std::string& path, std::string error) {
  FsWriteToolResult r;
  r.path = path;
  r.error = std::move(error);
  return r;
}

}  // namespace

// Text without a wildcard is searched for anywhere in the name: "readme" becomes "*readme*", while
// "*.md" is used as it stands. Only * and ? count as wildcards here.
TextResult<util::Glob> compile_find_pattern(std::string_view find) {
  std::string pattern = find.find_first_of("*?") != std::string_view::npos ? std::string(find)
                                                                            : fmt::format("*{}*", find);
  auto glob = util::Glob::compile(pattern, {.ascii_case_insensitive = true});
  if (!glob) return std::unexpected("Invalid find pattern: " + glob.error());
  return std::move(*glob);
}

// Tests a pattern against name and path and leaves the walk to the overload below. The lambda may
// hold `pattern` by reference because the walk is over before this returns.
TextResult<FoundFiles> find_folder_files(const std::string& folder_id, const std::string& relative,
                                         const util::Glob& pattern, const FsSearchArgs& args) {
  return find_folder_files(
      folder_id, relative,
      [&](const LinkedFolderFileRecord& f) { return pattern.matches(f.file_name) || pattern.matches(f.relative_path); },
      args);
}

TextResult<FoundFiles> find_folder_files(const std::string& folder_id, const std::string& relative,
                                         const std::function<bool(const LinkedFolderFileRecord&)>& matches,
                                         const FsSearchArgs& args) {
  // Every row is considered, a page at a time: a find that looked at the
  // first page only would call a file that is there missing.
  FoundFiles found;
  auto listed = each_file_row(folder_id, listing_prefix(relative), nullptr, [&](const LinkedFolderFileRecord& f) {
    if (!matches(f)) return true;
    // Passes the row through the shared filter as a list of one, so the types mean the same here
    // as in a listing. The glob filter is switched off.
    auto kept = filter_files({f}, args, false);
    if (kept.empty()) return true;
    // Every match is counted but only the first maxFiles are kept, so memory stays bounded and the
    // note can still give the full number, as in the first 50 of 120.
    ++found.matched;
    if (found.files.size() < args.max_files) found.files.push_back(std::move(kept.front()));
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (found.matched > found.files.size()) {
    found.note = fmt::format("Showing the first {} of {} matching files; raise maxFiles to see more.",
                             found.files.size(), found.matched);
  }
  return found;
}

void set_content_search_budget(std::chrono::milliseconds budget) { search_budget_ms().store(budget.count()); }

// Looks through the whole mount for files with the same name in another directory, ASCII case
// ignored, and words the hint by their number: none, one or several. It gives no hint when the
// path ends in a slash or the index cannot be read, since a hint must not replace the real error.
std::optional<std::string> suggest_missing_file_hint(const std::string& folder_id, const std::string& mount_name,
                                                     const std::string& relative_path) {
  auto slash = relative_path.rfind('/');
  // "docs/guide.md" gives "guide.md"; a path without a slash is already a name.
  std::string name = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  // Every row is looked at: a hint drawn from the first page only would send
  // the agent to a search that fails the same way.
  std::vector<LinkedFolderFileRecord> kept;
  auto listed = each_file_row(folder_id, std::nullopt, nullptr, [&](const LinkedFolderFileRecord& file) {
    if (ascii_iequal(file.file_name, name)) kept.push_back(file);
    return true;
  });
  if (!listed) return std::nullopt;
  if (kept.empty()) {
    return fmt::format(
        "File '{}' not found in mount '{}'. Use zarvo_fs_search(path=\"{}/\", mode=\"find\", find=\"{}\") to "
        "search, or zarvo_fs_search(path=\"{}/\", mode=\"list\") to explore.",
        relative_path, mount_name, mount_name, name, mount_name);
  }
  if (kept.size() == 1) {
    return fmt::format(
        "File not found at '{}'. Did you mean '{}/{}'? Use zarvo_fs_search(mode=\"find\") to confirm the full path.",
        relative_path, mount_name, kept[0].relative_path);
  }
  std::vector<std::string> lines;
  // At most five paths are listed, while the message gives the full number.
  for (std::size_t i = 0; i < kept.size() && i < 5; ++i) {
    lines.push_back(fmt::format("  \u2022 {}/{}", mount_name, kept[i].relative_path));
  }
  return fmt::format(
      "File not found at '{}'. {} files named '{}' exist:\n{}\nUse zarvo_fs_search(path=\"{}/\", mode=\"find\", "
      "find=\"{}\") to locate the correct path.",
      relative_path, kept.size(), name, join_lines(lines), mount_name, name);
}

// Reads one file or a range of its lines. Problems the caller can correct come back as failed
// answers, with a hint where there is one to give.
TextResult<FsToolResult> execute_fs_read(const FsReadArgs& args) {
  if (args.path.empty() || args.path == ".") return failed("Path must point to a file.", std::string(LIST_MOUNTS_HINT));
  // Search arguments are refused and not ignored, since a plain read would look like an answer to
  // the search.
  if (args.pattern || args.preset || args.find) {
    return failed("zarvo_fs_read only supports file reading. Use zarvo_fs_search for list/find/content search.");
  }
  auto folders = linked_folder_list();
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto mount = split_mount_path(args.path, *folders);
  if (!mount) return std::unexpected(std::move(mount.error()));
  const std::string& relative = mount->relative_path;
  if (relative.empty() || relative == "." || relative.ends_with('/')) {
    return failed("Path must include a file name.",
                  "Use zarvo_fs_search(path=\"<mount>/\", mode=\"list\") to browse directories.");
  }
  auto [start, end] = read_tool_range(args.lines);
  // Filled by position, so this line depends on the order of the members of ReadOptions.
  ReadOptions options{start, end, true, true};
  auto read = linked_folder_read_file(mount->folder.id, relative, options);
  if (!read) {
    std::optional<std::string> hint;
    // The walk over the index is only made for a missing file; other errors are passed on without
    // a hint.
    if (contains_ci_not_found(read.error())) hint = suggest_missing_file_hint(mount->folder.id, mount->folder.name, relative);
    return failed(std::move(read.error()), std::move(hint));
  }
  FsToolResult r;
  r.success = true;
  r.content = fmt::format("File: {} (lines {}-{} of {}{})\n{}", args.path, read->start_line, read->end_line,
                          read->total_lines, read->truncated ? ", TRUNCATED" : "", read->content);
  r.raw_content = read->raw_content;
  r.metadata = json::Json{{"path", args.path},           {"totalLines", read->total_lines},
                          {"startLine", read->start_line}, {"endLine", read->end_line},
                          {"contentHash", read->content_hash}, {"truncated", read->truncated}};
  r.hint = read->hint;
  return r;
}

// The root, an empty path or ".", is no folder and can only list the mounts. Any other path is
// resolved to a mount first and then handled by mode; the mode is lower-cased, so "List" works
// too.
TextResult<FsToolResult> execute_fs_search(const FsSearchArgs& args) {
  std::string mode = util::to_lower_unicode(args.mode);
  if (args.path.empty() || args.path == ".") {
    if (mode != "list") {
      return failed("Root path only supports mode=\"list\".", std::string(LIST_MOUNTS_HINT));
    }
    auto folders = linked_folder_list();
    if (!folders) return std::unexpected(std::move(folders.error()));
    json::Json entries = json::Json::array();
    std::vector<std::string> lines;
    for (const auto& f : *folders) {
      // A missing description is sent as JSON null, so each entry has the same keys.
      entries.push_back({{"name", f.name}, {"description", f.description ? json::Json(*f.description) : json::Json()},
                         {"writable", f.allow_write}, {"fileCount", f.file_count}});
      lines.push_back(fmt::format("- {} ({} files{})", f.name, f.file_count, f.allow_write ? ", writable" : ""));
    }
    FsToolResult r;
    r.success = true;
    r.entries = std::move(entries);
    r.content = "Available mounts:\n" + join_lines(lines);
    return r;
  }
  auto folders = linked_folder_list();
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto mount = split_mount_path(args.path, *folders);
  if (!mount) return std::unexpected(std::move(mount.error()));
  const auto& folder = mount->folder;
  auto prefix = listing_prefix(mount->relative_path);

  if (mode == "list") {
    auto listing = linked_folder_list_files(folder.id, prefix, args.max_files, std::nullopt);
    if (!listing) return std::unexpected(std::move(listing.error()));
    bool has_more = listing->has_more;
    auto files = filter_files(std::move(listing->files), args, true);
    FsToolResult r;
    r.success = true;
    r.entries = file_entries_to_json(files, args.details);
    r.metadata = json::Json{{"totalCount", files.size()}, {"hasMore", has_more}};
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("- " + f.relative_path);
    r.content = files.empty() ? fmt::format("Directory '{}' is empty", args.path)
                              : fmt::format("Contents of '{}':\n{}", args.path, join_lines(lines));
    return r;
  }
  if (mode == "find") {
    if (!args.find) return failed("mode=\"find\" requires a find parameter.");
    auto glob = compile_find_pattern(*args.find);
    if (!glob) return std::unexpected(std::move(glob.error()));
    auto found = find_folder_files(folder.id, mount->relative_path, *glob, args);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& files = found->files;
    FsToolResult r;
    r.success = true;
    r.entries = file_entries_to_json(files, args.details);
    r.metadata = json::Json{{"totalCount", files.size()}};
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("- " + f.relative_path);
    r.content = files.empty() ? fmt::format("No files matching '{}' in '{}'", *args.find, args.path)
                              : fmt::format("Found {} files matching '{}' in '{}':\n{}", files.size(), *args.find,
                                            args.path, join_lines(lines));
    // totalCount above is the number of files returned. When maxFiles cut the list, matchedCount
    // adds how many there were.
    if (found->note) {
      *r.content += "\n" + *found->note;
      r.metadata->update(json::Json{{"matchedCount", found->matched}, {"truncated", true}});
    }
    return r;
  }
  if (mode == "content") return search_linked_file_contents(folder, mount->relative_path, args);
  return failed(fmt::format("Unknown mode '{}'. Use list, find, or content.", mode));
}

// Runs in fixed steps: resolve the mount, refuse the root and read-only mounts, settle creates and
// deletes, work out the new text, then hand it to the writer. A dry run takes the same way and
// differs only in the flag passed on.
TextResult<FsWriteToolResult> execute_fs_write(const FsWriteArgs& args) {
  std::string action = args.action.value_or("replace");
  auto folders = linked_folder_list();
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto mount = split_mount_path(args.path, *folders);
  if (!mount) return std::unexpected(std::move(mount.error()));
  const auto& folder = mount->folder;
  const std::string& relative = mount->relative_path;
  if (relative.empty() || relative == ".") return std::unexpected("Cannot write to mount root. Provide a file path.");
  if (!folder.allow_write) return std::unexpected(fmt::format("Mount '{}' is read-only", folder.name));

  ReadOptions raw_read;
  raw_read.include_raw = true;
  // Here a successful read is the bad case, as the file exists. A failure counts as absence only
  // when it says so; any other, such as an unreadable file, stops the create.
  if (args.operation == "create") {
    auto probe = linked_folder_read_file(folder.id, relative, raw_read);
    if (probe) return std::unexpected("A file already exists at this path. Use operation=\"update\" instead.");
    if (!contains_ci_not_found(probe.error())) {
      return std::unexpected("Could not verify create target: " + probe.error());
    }
  } else if (args.operation == "delete") {
    auto deleted = linked_folder_delete_file(folder.id, relative, args.checksum, args.dry_run.value_or(false));
    if (!deleted) return write_failure(args.path, std::move(deleted.error()));
    FsWriteToolResult r;
    r.success = deleted->success;
    r.applied = deleted->applied;
    r.path = args.path;
    r.diff = deleted->diff;
    r.base_content = deleted->base_content;
    r.proposed_content = deleted->proposed_content;
    r.hint = deleted->hint;
    return r;
  }

  std::optional<std::string> content = args.content;
  if (!content && args.operation != "create" && action == "delete_lines") content = "";
  if (!content) {
    std::string first = fmt::format("Missing required parameter `content` for zarvo_fs_write operation=\"{}\"",
                                    args.operation);
    if (args.operation == "update") first += fmt::format(" action=\"{}\"", action);
    first += ".";
    return std::unexpected(first +
                           " Provide content for create, replace, insert_before, and insert_after. Omit content only "
                           "for action=\"delete_lines\".");
  }

  // The current text of an edit, and its hash for the conflict check.
  auto read_current = [&]() -> TextResult<std::pair<std::string, std::string>> {
    auto read = linked_folder_read_file(folder.id, relative, raw_read);
    if (!read) {
      if (read.error().find("not found") != std::string::npos) {
        if (auto hint = suggest_missing_file_hint(folder.id, folder.name, relative)) return std::unexpected(*hint);
      }
      return std::unexpected("Failed to read file: " + read.error());
    }
    if (!read->raw_content) return std::unexpected("Failed to get raw content");
    // The text an edit sees has every invalid byte replaced: writing it back
    // would rewrite the whole file.
    if (!read->valid_utf8) return std::unexpected(std::string(NOT_UTF8_EDIT_TEXT));
    return std::pair{std::move(*read->raw_content), std::move(read->content_hash)};
  };

  std::string new_text;
  std::optional<std::string> base_hash;
  if (args.line_match && !args.lines) {
    return std::unexpected("lineMatch requires lines as a string like \"10\" or \"10-15\"");
  }
  // A pattern takes precedence over lines when both are given.
  if (args.pattern) {
    auto current = read_current();
    if (!current) return std::unexpected(std::move(current.error()));
    auto replaced = replace_pattern(current->first, args, action, *content);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    new_text = std::move(*replaced);
    base_hash = std::move(current->second);
  } else if (!args.lines) {
    new_text = *content;
  } else {
    // Trimmed before the test, so a lineMatch of blanks alone counts as missing.
    std::string_view match = args.line_match ? util::trim_unicode(*args.line_match) : std::string_view{};
    if (match.empty()) {
      return std::unexpected("lineMatch is required when using lines. Use exact line content from zarvo_fs_read.");
    }
    auto current = read_current();
    if (!current) return std::unexpected(std::move(current.error()));
    auto lines = split_text_lines(current->first);
    if (lines.empty()) return std::unexpected("File is empty; line-based operations are not applicable.");
    // edit_lines makes no check of its range, so it has to be settled here against the lines of
    // this same text.
    auto range = parse_line_range(*args.lines, lines.size());
    if (!range) return std::unexpected(std::move(range.error()));
    // Line numbers alone would hit other text if the file had changed since the caller read it, so
    // the expected content is compared before anything is edited.
    if (auto ok = verify_line_match(lines, range->first, range->second, match); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto edited = edit_lines(current->first, range->first, range->second, action, *content);
    if (!edited) return std::unexpected(std::move(edited.error()));
    new_text = std::move(*edited);
    base_hash = std::move(current->second);
  }

  WriteRequest request;
  request.relative_path = relative;
  request.content = std::move(new_text);
  // A create sends "absent" where other writes send the caller's checksum, even if a checksum was
  // given with it.
  request.expected_hash = args.operation == "create" ? std::optional<std::string>("absent") : args.checksum;
  request.dry_run = args.dry_run.value_or(false);
  request.create_dirs = args.create_dirs.value_or(true);
  // The caller's own condition comes first. Without one, an edit passes the hash of the text it
  // started from, which ties the write to that text.
  if (!request.expected_hash) request.base_hash = std::move(base_hash);
  auto written = linked_folder_write_file(folder.id, request);
  if (!written) return write_failure(args.path, std::move(written.error()));
  FsWriteToolResult r;
  r.success = true;
  r.applied = written->applied;
  r.path = args.path;
  r.diff = written->diff;
  r.base_content = written->base_content;
  r.proposed_content = written->proposed_content;
  r.content_hash = written->content_hash;
  r.hint = written->hint;
  return r;
}

// "10-25", "10-", "-25", "7"; anything unreadable leaves that end open.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> read_tool_range(
    const std::optional<std::string>& lines) {
  // No range given leaves both ends open.
  if (!lines) return {};
  std::string_view text = *lines;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto rest = text.substr(dash + 1);
    // The second number ends at a further dash, so "10-20-30" is read as 10 to 20. In "-25" the
    // part before the dash is empty and leaves the start open.
    return {parse_line_number(text.substr(0, dash)), parse_line_number(rest.substr(0, rest.find('-')))};
  }
  auto only = parse_line_number(text);
  return {only, only};
}

// Puts breaks between the lines and none after the last, so callers can add their notes with a
// leading break. An empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string replace_literal(std::string_view text, std::string_view pattern, std::string_view replacement, bool all) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(pattern, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(replacement);
    // The search goes on behind the occurrence in the original text, never in the replacement: "a"
    // replaced by "aa" in "aba" gives "aabaa" and ends.
    start = at + pattern.size();
    // An empty pattern is found at the start and does not move the position, so going on would
    // never end. It puts the replacement in front of the text once.
    if (!all || pattern.empty()) break;
  }
  out.append(text.substr(start));
  return out;
}

// Hits are in ascending order and do not overlap: "aa" in "aaaa" gives 0 to 2 and 2 to 4. An empty
// pattern has no hits, since the step by its size would stay in place for ever.
std::vector<util::MatchRange> literal_hits(std::string_view text, std::string_view pattern, bool all) {
  std::vector<util::MatchRange> hits;
  if (pattern.empty()) return hits;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) {
    hits.push_back({at, at + pattern.size()});
    if (!all) break;
  }
  return hits;
}

// Collects hits in ascending order as offsets into the whole text, the form delete_hit_lines
// needs. An error of the engine discards the hits found so far, so no partial deletion follows.
TextResult<std::vector<util::MatchRange>> regex_hits(const util::Regex& regex, std::string_view text, bool all) {
  std::vector<util::MatchRange> hits;
  std::size_t from = 0;
  // The end of the text is included, since an expression can match emptily there.
  while (from <= text.size()) {
    auto hit = regex.find(text, from);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) break;
    hits.push_back(**hit);
    if (!all) break;
    from = (*hit)->end;
    // Without a step forward the same empty match would be found again and again.
    if ((*hit)->end == (*hit)->start) {
      // An empty match: go on from the next character, never from inside one.
      if (from == text.size()) break;
      // Bytes of the form 10xxxxxx continue a UTF-8 character. From the start of a two-byte
      // character at 0 the step lands on 1, a continuation byte, and the loop moves on to 2.
      ++from;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  return hits;
}

// Expects the hits in ascending order, because each is compared with the last cut only. In
// "a\nb\nc" a hit on "b" at 2 to 3 widens to 2 to 4, and "a\nc" remains.
std::string delete_hit_lines(std::string_view text, const std::vector<util::MatchRange>& hits) {
  // Each hit widened to its whole lines, merged with the ones it touches.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const auto& hit : hits) {
    // A hit at 0 is treated apart because hit.start - 1 would wrap round; the line then starts at
    // 0.
    std::size_t start = hit.start == 0 ? 0 : text.rfind('\n', hit.start - 1);
    start = start == std::string_view::npos || hit.start == 0 ? 0 : start + 1;
    // A hit that ends with a line break ends on that line.
    std::size_t last = hit.end > hit.start ? hit.end - 1 : hit.start;
    std::size_t nl = last < text.size() ? text.find('\n', last) : std::string_view::npos;
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The last line has no break of its own, so the one before it goes instead. In "a\nb" a hit on
    // "b" cuts from 1 to 3 and leaves "a"; a "\r" in front of that break goes with it.
    if (end == text.size() && nl == std::string_view::npos && start > 0) {
      start -= 1;  // the "\n" before the last line
      if (start > 0 && text[start - 1] == '\r') start -= 1;
    }
    // Two hits on one line give the same cut, and neighbouring lines give cuts that touch; both
    // are joined, so no byte is cut twice.
    if (!cuts.empty() && start <= cuts.back().second) {
      cuts.back().second = std::max(cuts.back().second, end);
      cuts.back().first = std::min(cuts.back().first, start);
    } else {
      cuts.emplace_back(start, end);
    }
  }
  std::string out;
  out.reserve(text.size());
  // `kept` is the end of the last cut; what lies between it and the next cut is copied.
  std::size_t kept = 0;
  for (const auto& [start, end] : cuts) {
    if (start > kept) out.append(text.substr(kept, start - kept));
    kept = std::max(kept, end);
  }
  if (kept < text.size()) out.append(text.substr(kept));
  return out;
}

// Rebuilds the text from whole lines around the range s to e, which counts from 1, includes both
// ends and must satisfy 1 <= s <= e <= number of lines. Nothing here checks that, and a range
// outside it would put the iterators beyond the lines.
TextResult<std::string> edit_lines(std::string_view text, std::uint64_t s, std::uint64_t e, std::string_view action,
                                   std::string_view content) {
  // A byte-order mark stays at the start, whatever happens to the first line.
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  const bool bom = text.starts_with(BOM);
  if (bom) text.remove_prefix(BOM.size());
  auto lines = split_with_endings(text);
  // The first line ending found speaks for the file; "\n" serves when the text has none.
  std::string_view file_eol = "\n";
  for (const auto& line : lines) {
    if (!line.eol.empty()) {
      file_eol = line.eol;
      break;
    }
  }
  // Remembered now and put back at the end, so the edit neither adds nor removes a final line
  // break, whichever line ends up last.
  std::string_view final_eol = lines.empty() ? std::string_view{} : lines.back().eol;
  // New lines end as the line they stand in for or beside does (the one
  // before it when that is the last line, which has none), so that in a file
  // of mixed endings the edited place keeps its own.
  const std::uint64_t beside = action == "insert_before" ? s : e;
  auto eol_of = [&](std::uint64_t line) {
    return line >= 1 && line <= lines.size() ? lines[line - 1].eol : std::string_view{};
  };
  std::string_view local_eol = !eol_of(beside).empty()       ? eol_of(beside)
                               : !eol_of(beside - 1).empty() ? eol_of(beside - 1)
                                                             : file_eol;
  std::vector<EndedLine> inserted;
  for (auto line : split_text_lines(content)) inserted.push_back({line, local_eol});
  // An empty stretch is allowed: range(1, 0) before the first line and range(n + 1, n) after the
  // last both give no lines.
  auto range = [&](std::uint64_t from, std::uint64_t to) {  // 1-based, inclusive
    return std::vector<EndedLine>(lines.begin() + static_cast<std::ptrdiff_t>(from - 1),
                                  lines.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const std::uint64_t n = lines.size();
  std::vector<EndedLine> result;
  auto append = [&](const std::vector<EndedLine>& part) { result.insert(result.end(), part.begin(), part.end()); };
  if (action == "replace") {
    append(range(1, s - 1));
    append(inserted);
    append(range(e + 1, n));
  } else if (action == "insert_before") {
    append(range(1, s - 1));
    append(inserted);
    append(range(s, n));
  } else if (action == "insert_after") {
    append(range(1, e));
    append(inserted);
    append(range(e + 1, n));
  } else if (action == "delete_lines") {
    append(range(1, s - 1));
    append(range(e + 1, n));
  } else {
    return std::unexpected(fmt::format("Unknown action '{}'", action));
  }
  std::string out(bom ? BOM : std::string_view{});
  for (std::size_t i = 0; i < result.size(); ++i) {
    out.append(result[i].text);
    bool last = i + 1 == result.size();
    if (last) {
      out.append(final_eol);
    } else {
      out.append(result[i].eol.empty() ? file_eol : result[i].eol);
    }
  }
  return out;
}

}  // namespace zarvo::commands::linked_folders
