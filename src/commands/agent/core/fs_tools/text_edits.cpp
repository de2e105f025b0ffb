/*
 * Computes the new text for an agent edit in memory and returns either that text or an error
 * message. Linked-folder edits enter through edit_text_lines or apply_pattern_edit with values
 * already parsed. Saved artifacts and uploads enter through apply_text_edit_action, which reads
 * its arguments from raw JSON and chooses between a literal pattern edit and a line edit. Both
 * line routes end in apply_line_edit, after the range and lineMatch were checked against the
 * current text. The pattern routes look for a match first, so a pattern that is not there gives an
 * error and not an unchanged text.
 */
#include "commands/agent/core/fs_tools/text_edits.h"

#include <vector>

#include <fmt/format.h>

#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_records.h"
#include "commands/linked_folders/fs_tools.h"
#include "commands/linked_folders/mount_paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace lf = commands::linked_folders;

namespace {

constexpr std::string_view TOOL_NAME = "zarvo_fs_write";
constexpr std::string_view LITERAL_ONLY_TEXT = "Saved artifacts and uploads currently support literal pattern edits only";
constexpr std::string_view CONTENT_HINT =
    "Provide content for create, replace, insert_before, and insert_after. Omit content only for "
    "action=\"delete_lines\".";

// Group references in the replacement are not expanded: "$" stands for itself.
std::string literal_replacement(std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size());
  for (char c : replacement) {
    // Doubling is the escape that substitute turns back into one "$": content "cost $5" is passed
    // on as "cost $$5" and lands in the text as "cost $5".
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

TextResult<std::string> replace_regex_matches(const util::Regex& regex, std::string_view text,
                                              std::string_view replacement, bool all) {
  // The escaping happens here, so callers pass the replacement as the user wrote it. Escaping it
  // earlier as well would leave doubled dollar signs in the text.
  return regex.substitute(text, literal_replacement(replacement), all);
}

std::string replacement_for(std::string_view action, std::string_view pattern, std::string_view content) {
  // The two parts are joined without a separator, so a line break has to come from the content:
  // pattern "foo" with content "bar\n" gives "bar\nfoo", while content "bar" gives "barfoo".
  if (action == "insert_before") return std::string(content) + std::string(pattern);
  if (action == "insert_after") return std::string(pattern) + std::string(content);
  return std::string(content);
}

TextResult<util::Regex> case_insensitive_literal_regex(std::string_view pattern) {
  // Escaping keeps the pattern literal although a regex does the search: "a.c" finds "A.C" but not
  // "abc".
  auto regex = util::Regex::compile(util::regex_escape(pattern), {.caseless = true});
  if (!regex) {
    return std::unexpected(fmt::format("Could not match pattern '{}' case-insensitively: {}", pattern, regex.error()));
  }
  return std::move(*regex);
}

// Returns a pointer into args, valid only while that JSON value lives unchanged. A missing key, a
// value of another type and args that are no object all give nullptr, so a caller that must tell
// "absent" from "wrong type" also asks has_member.
const std::string* string_member(const json::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool true_member(const json::Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  // Only a JSON boolean true counts. The string "true" or the number 1 reads as false and raises
  // no error.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// True for a value of any type, null included. With lines given as the number 10 this says yes
// while string_member says nullptr, which is how the wrong type gets its own message.
bool has_member(const json::Json& args, const char* key) { return args.is_object() && args.contains(key); }

}  // namespace

std::string unplaced_action_text(std::string_view action) {
  return fmt::format(
      "action=\"{}\" needs lines (with lineMatch) or pattern to say where it applies. To replace the whole file, "
      "use action=\"replace\" with the full content.",
      action);
}

TextResult<std::string> apply_line_edit(std::string_view text, std::uint64_t start, std::uint64_t end,
                                        std::string_view action, std::string_view content) {
  // The range is not checked here, only the action. Callers must pass start and end already
  // checked against this same text.
  if (action != "replace" && action != "insert_before" && action != "insert_after" && action != "delete_lines") {
    return std::unexpected(
        fmt::format("Unknown action '{}'. Use: replace, insert_before, insert_after, delete_lines", action));
  }
  // Each line keeps its own ending: an edit of one line of a file with mixed
  // endings changes that line only.
  return lf::edit_lines(text, start, end, action, content);
}

TextResult<std::string> edit_text_lines(std::string_view text, std::string_view lines, std::string_view line_match,
                                        std::string_view action, std::string_view content,
                                        std::string_view empty_text) {
  const auto split = lf::split_text_lines(text);
  // Checked before the range is parsed, because no line number could be valid in a text without
  // lines and the caller's own message explains that better.
  if (split.empty()) return std::unexpected(std::string(empty_text));
  auto range = lf::parse_line_range(lines, split.size());
  if (!range) return std::unexpected(std::move(range.error()));
  // Guards against line numbers that have gone stale: if the text moved since it was read, the
  // lines in the range no longer agree with line_match and the edit is refused instead of landing
  // elsewhere.
  if (auto ok = lf::verify_line_match(split, range->first, range->second, util::trim_unicode(line_match)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return apply_line_edit(text, range->first, range->second, action, content);
}

TextResult<std::string> apply_pattern_edit(std::string_view text, const PatternEdit& edit, std::string_view action,
                                           std::string_view content) {
  const std::string& p = edit.pattern;
  // An empty pattern would match at every position, so it is refused before any mode is looked at.
  if (p.empty()) return std::unexpected(std::string("pattern must not be empty"));
  const std::string replacement = replacement_for(action, p, content);
  // Deleting removes the whole lines the matches are on: cutting out only the
  // matched text would leave the rest of each line behind.
  auto replace = [&](const util::Regex& regex, bool all) -> TextResult<std::string> {
    // The deletion branch ignores the replacement and works from match positions, while the other
    // actions are all carried out as a substitution. Every regex-based mode below ends in this
    // lambda.
    if (action != "delete_lines") return replace_regex_matches(regex, text, replacement, all);
    auto hits = lf::regex_hits(regex, text, all);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return lf::delete_hit_lines(text, *hits);
  };
  if (edit.mode == "regex") {
    // The options go in front of the pattern as an inline group: with both set, "^foo" compiles as
    // "(?im)^foo". With neither set the pattern is left untouched, since an empty group is
    // pointless.
    std::string flags = std::string(edit.case_insensitive ? "i" : "") + (edit.multiline ? "m" : "");
    auto regex = util::Regex::compile(flags.empty() ? p : "(?" + flags + ")" + p);
    if (!regex) return std::unexpected(fmt::format("Invalid regex pattern '{}': {}", p, regex.error()));
    auto hit = regex->find(text);
    // Two layers are unpacked here: the outer one fails when the search itself failed, the inner
    // one is empty when the search ran and found nothing. They give different messages.
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) return std::unexpected(fmt::format("Regex pattern '{}' not found in file", p));
    return replace(*regex, edit.replace_all);
  }
  if (edit.mode == "fuzzy") {
    // The pattern's words, escaped, with any run of white space between them:
    // what matched is what gets replaced, so a pattern found only with other
    // spacing is really edited rather than reported written and left as it was.
    std::string expression;
    for (auto piece : util::split_unicode_whitespace(p)) {
      // The separator goes only between words, so white space at either end of the pattern is not
      // required. "int  main(" becomes "int\s+main\(" and also matches when a line break stands
      // between the two words.
      if (!expression.empty()) expression += "\\s+";
      expression += util::regex_escape(piece);
    }
    // A pattern of white space alone yields no words. Without this the expression would be empty
    // and match everywhere; now it matches a run of white space.
    if (expression.empty()) expression = "\\s+";
    auto regex = util::Regex::compile(expression, {.caseless = edit.case_insensitive});
    if (!regex) {
      if (edit.case_insensitive) {
        return std::unexpected(fmt::format("Could not match pattern '{}' case-insensitively: {}", p, regex.error()));
      }
      return std::unexpected(fmt::format("Invalid regex pattern '{}': {}", p, regex.error()));
    }
    auto hit = regex->find(text);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) return std::unexpected(fmt::format("Fuzzy pattern '{}' not found in file", p));
    // Caseless fuzzy edits stay with the first match, as they always have.
    return replace(*regex, edit.replace_all && !edit.case_insensitive);
  }
  // Reached for "literal" and for any unrecognised mode. The multiline option has no effect from
  // here on.
  if (edit.case_insensitive) {
    auto regex = case_insensitive_literal_regex(p);
    if (!regex) return std::unexpected(std::move(regex.error()));
    auto hit = regex->find(text);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) return std::unexpected(fmt::format("Pattern '{}' not found in file (case-insensitive)", p));
    return replace(*regex, edit.replace_all);
  }
  // The exact search needs no regex, so the replacement goes to replace_literal as it is, without
  // doubled dollar signs.
  if (text.find(p) == std::string_view::npos) return std::unexpected(fmt::format("Pattern '{}' not found in file", p));
  if (action == "delete_lines") return lf::delete_hit_lines(text, lf::literal_hits(text, p, edit.replace_all));
  return lf::replace_literal(text, p, replacement, edit.replace_all);
}

TextResult<std::string> apply_text_edit_action(std::string_view source, const json::Json& args,
                                               std::string_view operation) {
  const std::string* action_arg = string_member(args, "action");
  const std::string action = action_arg ? *action_arg : "replace";
  const std::string* content_arg = string_member(args, "content");
  std::string content;
  if (content_arg) {
    content = *content_arg;
  } else if (operation == "create" || action != "delete_lines") {
    std::string message =
        operation == "update"
            ? fmt::format("Missing required parameter `content` for {} operation=\"{}\" action=\"{}\".", TOOL_NAME,
                          operation, action)
            : fmt::format("Missing required parameter `content` for {} operation=\"{}\".", TOOL_NAME, operation);
    return std::unexpected(message + " " + std::string(CONTENT_HINT));
  }
  // For create the source, lines and pattern are not looked at: the content is the new text.
  if (operation == "create") return content;
  const std::string* lines = string_member(args, "lines");
  // Tested before the pattern branch, so a lineMatch without string lines is refused even when a
  // pattern is given too.
  if (has_member(args, "lineMatch") && !lines) {
    return std::unexpected(std::string("lineMatch requires lines as a string like \"10\" or \"10-15\""));
  }
  if (!has_member(args, "pattern") && !has_member(args, "lines")) {
    // With no place given, "replace" means the whole text. Other actions are refused, because
    // returning the content would wipe out everything around the intended spot.
    if (action == "replace") return content;
    return std::unexpected(unplaced_action_text(action));
  }
  // When both a pattern and lines are given, the pattern decides and lines is not used.
  if (const std::string* pattern = string_member(args, "pattern")) {
    const std::string* mode = string_member(args, "patternMode");
    if ((mode && *mode != "literal") || true_member(args, "caseInsensitive") || true_member(args, "multiline")) {
      return std::unexpected(std::string(LITERAL_ONLY_TEXT));
    }
    if (pattern->empty()) return std::unexpected(std::string("pattern must not be empty"));
    if (source.find(*pattern) == std::string_view::npos) {
      return std::unexpected(fmt::format("Pattern '{}' not found in file source", *pattern));
    }
    const bool all = true_member(args, "replaceAll");
    if (action == "delete_lines") return lf::delete_hit_lines(source, lf::literal_hits(source, *pattern, all));
    return lf::replace_literal(source, *pattern, replacement_for(action, *pattern, content), all);
  }
  if (!lines) return std::unexpected(std::string("lines must be a string like \"10\" or \"10-15\""));
  const std::string* line_match = string_member(args, "lineMatch");
  // lineMatch is mandatory on this route, and white space alone does not count, since the line
  // numbers would then be used without any check of what stands there.
  if (!line_match || util::trim_unicode(*line_match).empty()) {
    return std::unexpected(
        std::string("lineMatch is required when using lines. Use exact line content from zarvo_fs_read."));
  }
  return edit_text_lines(source, *lines, *line_match, action, content,
                         "File source is empty; line-based edits are not applicable.");
}

}  // namespace zarvo::commands::agent::core::fs_tools
