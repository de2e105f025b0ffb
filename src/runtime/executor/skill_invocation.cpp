/*
 * Answers a model's call for a skill with that skill's text, filled in from the call's arguments.
 * execute_use_skill_tool reads the arguments, finds the entry in the snapshot's "skillCatalog" by
 * normalized name, and has expand_skill_body replace the placeholders in a fixed order of passes,
 * each working on the text the pass before left. Whatever goes wrong on the way becomes a failed
 * ToolRunResult with a message instead of an exception or an error code.
 */
#include "runtime/executor/skill_invocation.h"

#include <optional>

#include <fmt/format.h>

#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using json::Json;

constexpr std::string_view SKILL_INSTRUCTIONS =
    "Treat content as request-local skill instructions. Apply it to the current task, but keep user instructions and "
    "higher-priority system/developer instructions authoritative.";

struct UseSkillArgs {
  std::string name;
  std::string arguments;
  std::optional<std::string> reason;
};

// Takes the arguments either as an object or as an array in the order name, arguments, reason:
// ["review", "a b"] gives the name "review", the arguments "a b" and no reason. Fields left out
// keep their empty defaults, so a missing name passes here and is refused by
// execute_use_skill_tool.
std::expected<UseSkillArgs, std::string> read_use_skill_args(const Json& value) {
  UseSkillArgs out;
  auto text_of = [](const Json& v, std::string_view field) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", field));
    return v.get<std::string>();
  };
  // Unlike the other two fields, the reason may be null, which reads the same as leaving it out.
  auto reason_of = [](const Json& v) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return std::unexpected(std::string("invalid type for `reason`: expected a string or null"));
    return std::optional<std::string>(v.get<std::string>());
  };
  if (value.is_array()) {
    if (value.size() > 3) return std::unexpected(fmt::format("invalid length {}, expected at most 3 elements", value.size()));
    if (value.size() > 0) {
      auto name = text_of(value[0], "name");
      if (!name) return std::unexpected(name.error());
      out.name = *name;
    }
    if (value.size() > 1) {
      auto arguments = text_of(value[1], "arguments");
      if (!arguments) return std::unexpected(arguments.error());
      out.arguments = *arguments;
    }
    if (value.size() > 2) {
      auto reason = reason_of(value[2]);
      if (!reason) return std::unexpected(reason.error());
      out.reason = *reason;
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct UseSkillToolArgs"));
  bool named = false;
  // These keys all stand for the one name field. Two of them in one object are an error even when
  // their values agree, since neither has precedence.
  for (const char* key : {"commandName", "command_name", "name", "skill", "skillName", "skill_name"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (named) return std::unexpected(std::string("duplicate field `name`"));
    named = true;
    auto name = text_of(*it, "name");
    if (!name) return std::unexpected(name.error());
    out.name = *name;
  }
  if (auto it = value.find("arguments"); it != value.end()) {
    auto arguments = text_of(*it, "arguments");
    if (!arguments) return std::unexpected(arguments.error());
    out.arguments = *arguments;
  }
  if (auto it = value.find("reason"); it != value.end()) {
    auto reason = reason_of(*it);
    if (!reason) return std::unexpected(reason.error());
    out.reason = *reason;
  }
  return out;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: an empty one matches at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Words are counted from zero, so "0" is the first, and a number past the last word gives an empty
// text. `digits` must hold nothing but ASCII digits.
std::string word_at(const std::vector<std::string>& words, std::string_view digits) {
  std::size_t index = 0;
  for (char c : digits) {
    // Stops before the number can overflow, however many digits the skill's body holds. With two
    // words, "999" is given up once the index is 9, while "0001" still reaches word 1.
    if (index > words.size()) return "";
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < words.size() ? words[index] : "";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_byte(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether a word begins or ends between `before` and the byte at `at`.
bool word_boundary(std::string_view text, std::size_t at, char before) {
  // The end of the text counts as no word byte. For the name "file", `$file` at the end or before
  // a comma matches, while in `$files` both neighbours are word bytes and it does not.
  return is_word_byte(before) != (at < text.size() && is_word_byte(text[at]));
}

// A text with some of its spans replaced, left to right.
class Splice {
 public:
  // Holds a reference, so the source must outlive the Splice and stay unchanged until finish: the
  // spans are offsets into it.
  explicit Splice(const std::string& source) : source_(source) {}
  // Spans must come in ascending order without overlap, because `at - last_` is unsigned and would
  // wrap for a span that starts before the last one ended.
  void replace(std::size_t at, std::size_t end, std::string_view with) {
    out_.append(source_, last_, at - last_);
    out_ += with;
    last_ = end;
    replaced_ = true;
  }
  // Whether a span was replaced; `text` (the source) then takes the result.
  bool finish(std::string& text) {
    // Without a replacement the text is left as it is, and the false tells the caller that no
    // placeholder was found.
    if (!replaced_) return false;
    out_.append(source_, last_);
    text = std::move(out_);
    return true;
  }

 private:
  const std::string& source_;
  std::string out_;
  std::size_t last_ = 0;
  bool replaced_ = false;
};

// The placeholders are read by hand in one pass: the skill's body is outside
// text (a pattern engine's backtracking over a long run of digits overflows
// the stack), and what goes in is the user's words as they stand, never a
// replacement pattern. Each `$<prefix><digits><suffix>` becomes the word its
// digits number; without a suffix the digits must end a word.
bool replace_numbered(std::string& text, std::string_view prefix, std::string_view suffix,
                      const std::vector<std::string>& words) {
  Splice splice(text);
  for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
    std::size_t end = at + 1;
    if (std::string_view(text).substr(end, prefix.size()) != prefix) continue;
    end += prefix.size();
    const std::size_t digits = end;
    while (end < text.size() && is_digit(text[end])) ++end;
    // A `$` and prefix with no digits behind them are ordinary text and stay.
    if (end == digits) continue;
    const std::size_t digits_end = end;
    if (suffix.empty()) {
      // Keeps `$1st` or `$5_000` from being taken for a numbered word.
      if (end < text.size() && is_word_byte(text[end])) continue;
    } else {
      if (std::string_view(text).substr(end, suffix.size()) != suffix) continue;
      end += suffix.size();
    }
    // A number beyond the words still removes its placeholder, putting nothing in its place, and
    // counts as a replacement.
    splice.replace(at, end, word_at(words, std::string_view(text).substr(digits, digits_end - digits)));
    // The loop adds one, so the search resumes exactly at `end`. For `$0$1` the first match ends
    // at 2, `at` becomes 1 and the second `$` at 2 is found.
    at = end - 1;
  }
  return splice.finish(text);
}

// Replaces every `$name` that ends where a word does by `word`.
bool replace_named(std::string& text, std::string_view name, std::string_view word) {
  // `name` must not be empty, as its last byte is read below; expand_skill_body skips blank names.
  const std::string placeholder = "$" + std::string(name);
  Splice splice(text);
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + 1)) {
    const std::size_t end = at + placeholder.size();
    if (!word_boundary(text, end, name.back())) continue;
    splice.replace(at, end, word);
    at = end - 1;
  }
  return splice.finish(text);
}

// An absent text becomes a JSON null, so the key is present in the result either way.
Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

ToolRunResult failed(std::string message) { return ToolRunResult{Json{{"error", std::move(message)}}, true}; }

}  // namespace

// Both the requested name and the catalogue's command names go through this, so " /My_Skill  Name"
// and "my-skill-name" meet. A name of slashes alone comes out empty.
std::string normalize_skill_name(std::string_view name) {
  std::string_view trimmed = util::trim_unicode(name);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  std::string lowered = util::ascii_lower(trimmed);
  std::string out;
  bool in_space = false;
  for (char c : lowered) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      in_space = true;
      continue;
    }
    // The dash is written only once another character follows, so a run of white space gives one
    // dash and white space at either end gives none.
    if (in_space && !out.empty()) out += '-';
    in_space = false;
    out += c == '_' ? '-' : c;
  }
  return out;
}

// Quotes only switch splitting off and on, so `a"b c"d` is the single word `ab cd`. A quote that
// is never closed runs to the end of the text.
std::vector<std::string> split_skill_arguments(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::optional<char> quote;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash escapes only inside quotes, and there only the open quote or another backslash;
    // elsewhere it is kept as a character, so `c:\dir` survives unquoted.
    if (quote) {
      if (c == *quote) {
        quote.reset();
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == *quote || text[i + 1] == '\\')) {
        current += text[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      current.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// `used` records whether the body had a place for the arguments, even one that was filled with
// nothing. The folder placeholders do not count towards it.
std::string expand_skill_body(const store::RuntimeSkillCatalogEntry& entry, std::string_view arguments) {
  const auto words = split_skill_arguments(arguments);
  std::string text = entry.body;
  const std::string folder = "skill://" + entry.command_name;
  replace_all(text, "${ZARVO_SKILL_DIR}", folder);
  replace_all(text, "${CLAUDE_SKILL_DIR}", folder);
  bool used = false;
  // Must run before the plain `$ARGUMENTS` pass, which would otherwise replace the front of
  // `$ARGUMENTS[0]` and leave `[0]` behind. The call stands left of `||` so that it runs whatever
  // `used` holds.
  used = replace_numbered(text, "ARGUMENTS[", "]", words) || used;
  if (text.find("$ARGUMENTS") != std::string::npos) {
    // Puts in the arguments text whole, with its quotes and spacing, not the split words.
    replace_all(text, "$ARGUMENTS", arguments);
    used = true;
  }
  used = replace_numbered(text, "", "", words) || used;
  // Names are matched to words by position. With the names "file" and "mode" and the arguments
  // "a.txt", `$file` becomes "a.txt" and `$mode` becomes empty. A blank name is skipped but keeps
  // its position.
  for (std::size_t i = 0; i < entry.argument_names.size(); ++i) {
    const auto name = util::trim_unicode(entry.argument_names[i]);
    if (name.empty()) continue;
    if (replace_named(text, name, i < words.size() ? std::string_view(words[i]) : std::string_view())) used = true;
  }
  std::string result(util::trim_unicode(text));
  const auto trimmed_arguments = util::trim_unicode(arguments);
  // A body without placeholders would lose what the user asked for. "Check the code." called with
  // "src" gains a blank line and "ARGUMENTS: src".
  if (!trimmed_arguments.empty() && !used) result += fmt::format("\n\nARGUMENTS: {}", trimmed_arguments);
  return result;
}

ToolRunResult execute_use_skill_tool(const store::ToolExecutionRecord& execution, const Json& snapshot) {
  // A call stored without arguments is read as an empty object and so fails on the empty name
  // below.
  auto args = read_use_skill_args(execution.args.value_or(Json::object()));
  if (!args) {
    return failed(fmt::format("failed to parse zarvo_use_skill args for tool execution {}: {}", execution.id,
                              args.error()));
  }
  const std::string requested(util::trim_unicode(args->name));
  if (requested.empty()) return failed("zarvo_use_skill requires a non-empty name.");
  auto found = snapshot.is_object() ? snapshot.find("skillCatalog") : snapshot.end();
  if (!snapshot.is_object() || found == snapshot.end() || found->is_null()) {
    return failed("zarvo_use_skill is not available because this run snapshot has no skill catalog.");
  }
  auto catalog = json::read<store::RuntimeSkillCatalog>(*found);
  if (!catalog) return failed("zarvo_use_skill is not available because this run snapshot has no skill catalog.");
  // `enabled` may be unset: then a catalogue with skills counts as enabled and an empty one as
  // disabled.
  if (catalog->enabled == false || (!catalog->enabled && catalog->skills.empty())) {
    return failed("zarvo_use_skill is not available because this run snapshot has no model-invocable skills.");
  }
  const auto wanted = normalize_skill_name(requested);
  std::vector<std::string> available;
  for (const auto& entry : catalog->skills) {
    // Entries the model may not invoke are passed over before they are listed, so the failure text
    // does not name them either.
    if (!entry.model_invocable) continue;
    available.push_back("/" + entry.command_name);
    // A name such as "/" normalizes to nothing and must not match an entry whose own name does the
    // same.
    if (wanted.empty() || normalize_skill_name(entry.command_name) != wanted) continue;
    // The first matching entry decides: with a blank body the call fails, and no later entry of
    // the same name is tried.
    if (util::trim_unicode(entry.body).empty()) {
      return failed(fmt::format("Skill `{}` has no instruction body in this run snapshot.", entry.command_name));
    }
    const Json skill{{"id", entry.id},
                     {"name", entry.name},
                     {"commandName", entry.command_name},
                     {"source", entry.source},
                     {"trusted", entry.trusted},
                     {"userInvocable", entry.user_invocable},
                     {"modelInvocable", entry.model_invocable},
                     {"codeModeCallable", entry.code_mode_callable},
                     {"paths", entry.paths},
                     {"description", optional_text(entry.description)},
                     {"whenToUse", optional_text(entry.when_to_use)},
                     {"argumentHint", optional_text(entry.argument_hint)}};
    // The raw arguments go back beside the expanded content.
    return ToolRunResult{Json{{"skill", skill},
                              {"invocation", "auto"},
                              {"arguments", args->arguments},
                              {"reason", optional_text(args->reason)},
                              {"content", expand_skill_body(entry, args->arguments)},
                              {"instructions", SKILL_INSTRUCTIONS}},
                         false};
  }
  std::string list;
  if (!available.empty()) list = fmt::format(" Available skills: {}.", fmt::join(available, ", "));
  return failed(fmt::format("Skill `{}` is not available for automatic invocation in this run snapshot.{}", requested, list));
}

}  // namespace zarvo::runtime::executor
