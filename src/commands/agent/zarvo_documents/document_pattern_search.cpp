// The "search" read of the documents tool: lines that match a regular
// expression, each with a fragment of context lines.
#include <re2/re2.h>

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/agent/zarvo_documents/documents_read_tool.h"
#include "json/record.h"

namespace zarvo::commands::agent::zarvo_documents {

namespace {

using json::Json;

// Lengths here are bytes, not characters, so a line of multi-byte text reaches the limit with
// fewer than 1000 characters. A line of exactly 1000 bytes is still shown whole.
constexpr std::size_t LONG_LINE_BYTES = 1000;
constexpr std::size_t MATCH_SIDE_BYTES = 400;

// UTF-8 bytes of the form 10xxxxxx continue a character. A position at or past the end is no
// continuation, so the end of the text counts as a boundary.
bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// A cut position moved back onto a character boundary, so a cut never splits
// a character.
std::size_t char_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && is_continuation(text, at)) --at;
  return at;
}

// A line as a fragment shows it: long lines are cut, the matching one around
// its match.
std::string fragment_text(std::string_view line, std::optional<std::size_t> match_start) {
  if (line.size() <= LONG_LINE_BYTES) return std::string(line);
  if (!match_start) return std::string(line.substr(0, char_boundary(line, LONG_LINE_BYTES))) + "...";
  // The window runs 400 bytes to each side of where the match starts: a match at byte 1500 of a
  // 3000-byte line shows bytes 1100 to 1900 with dots at both ends. A match longer than 400 bytes
  // is itself cut here, while `matchedText` keeps it whole.
  const std::size_t s = *match_start;
  const std::size_t from = char_boundary(line, s >= MATCH_SIDE_BYTES ? s - MATCH_SIDE_BYTES : 0);
  const std::size_t to = char_boundary(line, std::min(line.size(), s + MATCH_SIDE_BYTES));
  std::string out = s > MATCH_SIDE_BYTES ? "..." : "";
  out.append(line.substr(from, to - from));
  if (s + MATCH_SIDE_BYTES < line.size()) out += "...";
  return out;
}

}  // namespace

// Case is ignored by putting the inline flag (?i) before the pattern. A bad pattern comes back as
// an error text, so callers may dereference the pointer once they hold a value.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_search_pattern(const std::string& pattern,
                                                                                   bool case_sensitive) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto expression = std::make_shared<const re2::RE2>(case_sensitive ? pattern : "(?i)" + pattern, options);
  if (!expression->ok()) return std::unexpected("Invalid regex pattern: " + expression->error());
  return expression;
}

// Reports at most one match per line, the first one found, and stops after `max_matches` matching
// lines. The lines are views into `text`, which has to stay alive during the call; the answer
// holds copies.
Json search_document_text(const documents::DocumentRecord& document, std::string_view text,
                          const re2::RE2& expression, const ReadOperation& search) {
  const auto lines = split_document_lines(text);
  const std::size_t total = lines.size();
  const std::uint64_t context = search.context;
  Json matches = Json::array();
  std::vector<std::size_t> match_lines;
  std::uint64_t characters = 0;
  std::vector<std::string> rendering;
  for (std::size_t i = 0; i < total && match_lines.size() < search.max_matches; ++i) {
    re2::StringPiece found;
    const std::string_view line = lines[i];
    if (!expression.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, &found, 1)) {
      continue;
    }
    // `found` points into the bytes of `line`, so the pointer difference is the byte offset that
    // `fragment_text` centres on.
    const std::size_t match_start = static_cast<std::size_t>(found.data() - line.data());
    // The indices are unsigned, so the start is tested before subtracting: with a context of 5,
    // index 2 starts at 0 and index 9 at 4.
    const std::size_t first = i >= context ? i - static_cast<std::size_t>(context) : 0;
    const std::size_t last = std::min<std::uint64_t>(total - 1, i + context);
    Json fragment_lines = Json::array();
    // Recorded before the heading is made, because the new size of `match_lines` is the match's
    // number, counted from 1.
    match_lines.push_back(i + 1);
    rendering.push_back(fmt::format("\nMatch {} at line {}:", match_lines.size(), i + 1));
    for (std::size_t j = first; j <= last; ++j) {
      const bool is_match = j == i;
      std::string shown = fragment_text(lines[j], is_match ? std::optional(match_start) : std::nullopt);
      // Counts the bytes as shown, dots included. A line that lies in the fragments of two matches
      // counts twice.
      characters += shown.size();
      rendering.push_back(fmt::format("{}{:>4} | {}", is_match ? " \xE2\x86\x92 " : "   ", j + 1, shown));
      // `shown` is moved away here, so the count and the rendering must come first.
      fragment_lines.push_back({{"isMatch", is_match}, {"number", j + 1}, {"text", std::move(shown)}});
    }
    matches.push_back({{"fragment", {{"lines", std::move(fragment_lines)}, {"range", {{"end", last + 1}, {"start", first + 1}}}}},
                       {"line", i + 1},
                       {"matchIndex", match_lines.size()},
                       {"matchedText", std::string(found.data(), found.size())}});
  }
  const std::size_t n = match_lines.size();
  Json navigation;
  std::string msg;
  // Without a match `navigation` stays null, and the division by `total`, which is 0 for an empty
  // text, is not reached.
  if (n == 0) {
    msg = fmt::format("Pattern '{}' found no matches in {}", search.pattern, document.name);
  } else {
    const std::size_t first = match_lines.front();
    const std::size_t last = match_lines.back();
    const std::size_t end_threshold = total >= 10 ? total - 10 : 0;
    const double percent = std::round(static_cast<double>(last) / static_cast<double>(total) * 100.0);
    navigation = {{"position",
                   {{"atEnd", last >= end_threshold},
                    {"atStart", first <= 10},
                    {"currentRange",
                     {{"end", std::min<std::uint64_t>(last + context, total)},
                      {"start", first > context ? first - context : 1}}},
                    {"percentThrough", static_cast<std::int64_t>(percent)}}}};
    // The heading goes in front only now, since the number of matches and their lines are known
    // after the loop.
    rendering.insert(rendering.begin(), fmt::format("Pattern '{}' found {} matches in {} (lines {})\n", search.pattern,
                                                    n, document.name, fmt::join(match_lines, ", ")));
    msg = fmt::format("{}", fmt::join(rendering, "\n"));
  }
  return Json{{"_msg", std::move(msg)},
              {"matches", std::move(matches)},
              {"navigation", std::move(navigation)},
              {"operation",
               {{"caseSensitive", search.case_sensitive},
                {"contextLines", context},
                {"pattern", search.pattern},
                {"type", "search"}}},
              {"source",
               {{"documentId", document.id},
                {"documentName", document.name},
                {"sizeChars", text.size()},
                {"totalLines", total}}},
              {"stats", {{"charactersReturned", characters}, {"matchCount", n}, {"returnedCount", n}, {"truncated", false}}},
              {"status", "success"}};
}

}  // namespace zarvo::commands::agent::zarvo_documents
