/*
 * Searches the files of one linked folder, either line by line with a named pattern or through the
 * full-text index with a query. A preset walks the folder's indexed rows and runs its regex over
 * each file's lines. A query becomes a MATCH expression, and the hits are then read from disk
 * again to find the lines that hold a term. Both ways read text through the same path guards and
 * collect per-file results, which are finally stripped of repeated paths, counted and summed up in
 * a hint.
 */
#include "commands/linked_folders/folder_search.h"

#include <array>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/linked_folders/app_folders.h"
#include "commands/linked_folders/path_guards.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::linked_folders {

namespace {

// Caps the matches listed for one file, so a file full of hits cannot crowd out the rest;
// total_matches counts only the listed ones.
constexpr std::size_t MAX_MATCHES_PER_FILE = 5;

struct Preset {
  std::string_view name;
  std::string_view pattern;
};

// Patterns run on one line at a time, so "^" means the start of any line and no pattern can span a
// line break. A name added here must also go into the list in unknown_search_preset_text, which is
// written by hand.
constexpr std::array<Preset, 8> PRESETS{{
    {"wikilinks", R"(\[\[([^\]]+)\]\])"},
    {"tags", R"(#[a-zA-Z][a-zA-Z0-9_/-]*)"},
    {"tasks", R"(- \[[x ]\])"},
    {"tasks_open", R"(- \[ \])"},
    {"tasks_done", R"(- \[x\])"},
    {"headings", R"(^#{1,6}\s)"},
    {"codeblocks", "```"},
    {"frontmatter", "^---"},
}};

// Entries are lower case, so a word must be lowered before it is looked up. The views point at
// string literals, which live as long as the program.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words{
      "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
      "did", "will", "would", "could", "should", "may", "might", "must", "can", "of", "in", "to", "for", "with",
      "on", "at", "by", "from", "as", "into", "through", "during", "before", "after", "above", "below", "between",
      "under", "again", "further", "then", "once", "here", "there", "when", "where", "why", "how", "all", "each",
      "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so", "than",
      "too", "very", "just", "and", "but", "or", "if", "because", "until", "while", "about", "against", "it",
      "its", "you", "your", "me", "my", "i", "we", "they", "he", "she", "this", "that", "these", "those", "what",
      "which", "who", "whom", "find", "note", "file"};
  return words;
}

// Inside an FTS5 string a quote is written twice, so say"hi becomes "say""hi"*. The quotes keep
// operators and punctuation from being read as query syntax, and the star after the closing quote
// asks for a prefix match.
std::string quote_prefix_term(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    out += c;
    if (c == '"') out += '"';
  }
  out += "\"*";
  return out;
}

// `from` must not be empty: start would then never move on and the loop would not end. Replaced
// text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::string> context_lines(const std::vector<std::string_view>& lines, std::size_t i, std::size_t n,
                                       bool before) {
  std::vector<std::string> out;
  if (before) {
    std::size_t from = i > n ? i - n : 0;
    for (std::size_t j = from; j < i; ++j) out.emplace_back(lines[j]);
  } else {
    for (std::size_t j = i + 1; j < lines.size() && j <= i + n; ++j) out.emplace_back(lines[j]);
  }
  return out;
}

// A hit file's text, read through the guards; none when the path is refused,
// unreadable or not UTF-8.
std::optional<std::string> read_hit_text(const std::string& root_path, const std::string& relative_path,
                                         std::uint64_t max_bytes) {
  std::filesystem::path root;
  // Resolving also fills in `root`, which the protection check needs, so the order of these two
  // calls matters.
  auto target = resolve_linked_file_path(root_path, relative_path, &root);
  if (!target || is_protected_target(relative_path, *target, root)) return std::nullopt;
  auto bytes = read_file_bytes(*target, max_bytes);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> linked_folder_preset_pattern(std::string_view preset) {
  for (const auto& p : PRESETS) {
    if (p.name == preset) return std::string(p.pattern);
  }
  // An unknown name gives no pattern; unknown_search_preset_text has the message for that case.
  return std::nullopt;
}

std::string unknown_search_preset_text(std::string_view preset) {
  return fmt::format(
      "Unknown preset: '{}'. Available: wikilinks, tags, tasks, tasks_open, tasks_done, headings, codeblocks, "
      "frontmatter",
      preset);
}

// The two layers of the result differ: an empty optional means no match, the error side a failure
// while matching. A pattern that does not compile counts as no match and is not cached, so it is
// compiled again on the next call.
std::expected<std::optional<util::MatchRange>, std::string> find_with_cached_regex(std::string_view text,
                                                                                 const std::string& pattern) {
  static std::mutex lock;
  static std::map<std::string, util::Regex> cache;
  std::optional<util::Regex> regex;
  {
    // The lock covers the lookup and the compiling, since both touch the shared map. Matching runs
    // on a copy after the lock is released, so one long search does not hold up other threads.
    // Cached patterns stay until the program ends.
    std::lock_guard guard(lock);
    auto it = cache.find(pattern);
    if (it == cache.end()) {
      auto compiled = util::Regex::compile(pattern);
      if (!compiled) return std::nullopt;
      it = cache.emplace(pattern, std::move(*compiled)).first;
    }
    regex = it->second;  // shares the compiled code
  }
  return regex->find(text);
}

// Turns what was typed into an FTS5 expression. "find meeting agenda" loses the stop word "find"
// and becomes "meeting"* OR "agenda"*, so a file with either word is a hit.
std::string build_match_expression(std::string_view query) {
  std::string piped = replace_all(query, "|", " OR ");
  std::string_view trimmed = util::trim_unicode(piped);
  // A query with its own OR is passed on as an expression, without quoting, prefix stars or
  // stop-word removal: "foo|bar" becomes "foo OR bar" and is returned here.
  if (util::to_upper_unicode(trimmed).find(" OR ") != std::string::npos) return std::string(trimmed);
  std::vector<std::string> terms;
  for (auto word : util::split_unicode_whitespace(trimmed)) {
    if (stop_words().contains(util::to_lower_unicode(word))) continue;
    terms.push_back(quote_prefix_term(word));
  }
  // When only stop words were typed, the whole query is searched as one phrase rather than giving
  // an empty expression.
  if (terms.empty()) return quote_prefix_term(query);
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " OR ";
    out += terms[i];
  }
  return out;
}

TextResult<LinkedFolderSearchResult> run_linked_folder_search(const SearchRequest& request) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  LinkedFolderSearchResult result;
  const std::size_t context = request.context_lines;
  std::vector<LinkedFolderSearchFileResult> found;

  if (request.preset) {
    auto pattern = linked_folder_preset_pattern(*request.preset).value_or("");
    auto rows = db->prepare(
        "SELECT id, relative_path, file_name FROM linked_folder_files WHERE folder_id = ?1 AND is_indexed = 1");
    if (!rows) return std::unexpected(rows.error().text());
    if (auto b = rows->bind_all(request.folder_id); !b) return std::unexpected(b.error().text());
    for (;;) {
      auto step = rows->step();
      if (!step || *step == database::StepResult::Done) break;
      auto id = rows->get<std::string>(0);
      auto relative = rows->get<std::string>(1);
      auto name = rows->get<std::string>(2);
      // A row with an unreadable column is skipped and not counted as searched.
      if (!id || !relative || !name) continue;
      // Tested before counting, so the row that ends the scan is not included in files_searched.
      // Here max_results limits files with matches, not files read.
      if (found.size() >= request.max_results) break;
      ++result.files_searched;
      // A refused or unreadable file still counts as searched but adds no result.
      auto text = read_hit_text(request.root_path, *relative, request.max_file_size);
      if (!text) continue;
      auto lines = split_text_lines(*text);
      LinkedFolderSearchFileResult file{*id, request.folder_id, *relative, *name, {}, 1.0};
      for (std::size_t i = 0; i < lines.size() && file.matches.size() < MAX_MATCHES_PER_FILE; ++i) {
        auto hit = find_with_cached_regex(lines[i], pattern);
        // A failure in the regex engine ends the whole search with its error, unlike a file that
        // cannot be read.
        if (!hit) return std::unexpected(std::move(hit.error()));
        if (!*hit) continue;
        // Line numbers start at 1 while `i` starts at 0. The start and end values are positions
        // within this line, not within the file.
        file.matches.push_back({i + 1, std::string(lines[i]), (*hit)->start, (*hit)->end,
                                context_lines(lines, i, context, true), context_lines(lines, i, context, false)});
      }
      if (!file.matches.empty()) found.push_back(std::move(file));
    }
  } else {
    std::string expression = build_match_expression(request.query);
    // FTS5's rank puts the best hits first. LIMIT works before the checks below drop any hit, so
    // the final list can be shorter than max_results even when further rows would match.
    auto rows = db->prepare(
        "SELECT relative_path, file_name FROM linked_folder_files_fts WHERE folder_id = ?1 AND "
        "linked_folder_files_fts MATCH ?2 ORDER BY rank LIMIT ?3");
    if (!rows) return std::unexpected(rows.error().text());
    if (auto b = rows->bind_all(request.folder_id, expression, static_cast<std::int64_t>(request.max_results)); !b) {
      return std::unexpected(b.error().text());
    }
    // The hits are collected in full before files are read and ids looked up, which also fixes
    // files_searched at the number of index hits.
    std::vector<std::pair<std::string, std::string>> hits;
    for (;;) {
      auto step = rows->step();
      if (!step || *step == database::StepResult::Done) break;  // a rejected expression yields no rows
      auto relative = rows->get<std::string>(0);
      auto name = rows->get<std::string>(1);
      if (!relative || !name) continue;
      hits.emplace_back(std::move(*relative), std::move(*name));
    }
    result.files_searched = hits.size();
    std::vector<std::string> terms;
    std::string lowered_query = util::to_lower_unicode(request.query);
    for (auto piece : util::split_unicode_whitespace(lowered_query)) {
      std::size_t start = 0;
      // Splits a piece at "|" so the terms fit what the index was asked for: "foo|bar" gives foo
      // and bar. After the last part start becomes size + 1 and the loop ends; "foo|" yields one
      // more, empty part, which is dropped.
      while (start <= piece.size()) {
        auto bar = piece.find('|', start);
        if (bar == std::string_view::npos) bar = piece.size();
        auto term = piece.substr(start, bar - start);
        if (!term.empty() && !stop_words().contains(term)) terms.emplace_back(term);
        start = bar + 1;
      }
    }
    // Returns the first term in the order typed, not the one that stands earliest in the text. The
    // pointer refers into `terms`, which must not change while it is in use.
    auto first_term_in = [&](std::string_view text) -> const std::string* {
      for (const auto& term : terms) {
        if (text.find(term) != std::string_view::npos) return &term;
      }
      return nullptr;
    };
    // Taken once and used for all hits of this search.
    const auto app = AppFolders::current();
    for (auto& [relative, name] : hits) {
      // Protected places never show, not even by name.
      if (is_protected_location(relative) || app.hold(disk_path(request.root_path, relative))) continue;
      std::string lower_name = util::to_lower_unicode(name);
      std::string lower_path = util::to_lower_unicode(relative);
      const std::string* name_hit = first_term_in(lower_name);
      const std::string* path_hit = first_term_in(lower_path);
      LinkedFolderSearchFileResult file{{}, request.folder_id, relative, name, {}, 1.0};
      if (auto text = read_hit_text(request.root_path, relative, request.max_file_size)) {
        auto lines = split_text_lines(*text);
        for (std::size_t i = 0; i < lines.size() && file.matches.size() < MAX_MATCHES_PER_FILE; ++i) {
          std::string lower = util::to_lower_unicode(lines[i]);
          // One match per line is enough: the first typed term found there is recorded and the
          // others are not tried.
          for (const auto& term : terms) {
            auto at = lower.find(term);
            if (at == std::string::npos) continue;
            file.matches.push_back({i + 1, std::string(lines[i]), at, at + term.size(),
                                    context_lines(lines, i, context, true), context_lines(lines, i, context, false)});
            break;
          }
        }
      }
      // The index can hit a file whose lines show no term, or whose text cannot be read. If the
      // name or path holds a term, one made-up match stands in for a line; its line number 0
      // cannot be a real one, because those start at 1.
      if (file.matches.empty() && (name_hit || path_hit)) {
        const std::string* term = name_hit ? name_hit : path_hit;
        file.matches.push_back({0,
                                fmt::format("[Matched '{}' in {}: {}]", *term, name_hit ? "filename" : "path",
                                            name_hit ? name : relative),
                                0, 0, {}, {}});
      }
      if (file.matches.empty()) continue;
      // The full-text query gives no id, so it is looked up by folder and path, and only for files
      // that will be kept. Without a row a new random id fills the field, which then names no
      // stored file.
      auto id = db->query_row("SELECT id FROM linked_folder_files WHERE folder_id = ?1 AND relative_path = ?2",
                              [](const database::Statement& r) { return r.get<std::string>(0); }, request.folder_id,
                              relative);
      file.file_id = id ? *id : util::new_uuid_v4();
      // A term in the file name weighs 2.0, one only in the path 1.5, and content alone 1.0. The
      // value is only reported: results stay in the order of the index.
      file.rank = name_hit ? 2.0 : path_hit ? 1.5 : 1.0;
      found.push_back(std::move(file));
    }
  }

  std::unordered_set<std::string> seen;
  for (auto& file : found) {
    // The first entry for a path wins. The set keeps its own copy of the path, so the later move
    // of `file` does not disturb it, and dropped repeats do not add to total_matches.
    if (!seen.insert(file.relative_path).second) continue;
    result.total_matches += file.matches.size();
    result.results.push_back(std::move(file));
  }
  const std::string& label = request.preset ? *request.preset : request.query;
  if (result.results.empty()) {
    result.hint = fmt::format(
        "No matches found for '{}' in {} files. Try different search terms or use a preset like 'tasks_open' or "
        "'wikilinks'.",
        label, result.files_searched);
  } else if (result.results.size() == 1 && result.results[0].matches.size() == 1) {
    const auto& only = result.results[0];
    std::uint64_t line = only.matches[0].line_number;
    result.hint = fmt::format(
        "Found 1 match in {} at line {}. To read more context: zarvo_fs_read with lines=\"{}-{}\".",
        only.relative_path, line, line > 20 ? line - 20 : 0, line + 20);
  } else {
    result.hint = fmt::format("Found {} matches in {} files. Use zarvo_fs_read on a specific file to see full content.",
                              result.total_matches, result.results.size());
  }
  return result;
}

}  // namespace zarvo::commands::linked_folders
