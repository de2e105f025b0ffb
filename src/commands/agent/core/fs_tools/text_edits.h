#pragma once
// The in-memory edits of the agent's write tool: a line range guarded by
// `lineMatch`, or a pattern (literal, regex or fuzzy). Pure: they read and
// write no file. Linked-folder files get the full set; saved artifacts and
// uploads the literal subset through `apply_text_edit_action`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::commands::agent::core::fs_tools {

template <class T>
using TextResult = std::expected<T, std::string>;

struct PatternEdit {
  std::string pattern;
  std::string mode = "literal";  // "literal", "regex", "fuzzy"; any other text is literal
  bool case_insensitive = false;
  bool multiline = false;
  bool replace_all = false;
};

// Lines [start, end] (1-based, already checked) of `text` replaced, preceded,
// followed or deleted by `action`; every line end of the result is the
// text's own ("\r\n" when it holds one anywhere), and a final line end stays.
TextResult<std::string> apply_line_edit(std::string_view text, std::uint64_t start, std::uint64_t end,
                                        std::string_view action, std::string_view content);

// The line edit of a linked-folder file: range, `lineMatch` check, edit.
// `empty_text` is the message for a text without lines.
TextResult<std::string> edit_text_lines(std::string_view text, std::string_view lines, std::string_view line_match,
                                        std::string_view action, std::string_view content,
                                        std::string_view empty_text);

// The pattern edit of a linked-folder file.
TextResult<std::string> apply_pattern_edit(std::string_view text, const PatternEdit& edit, std::string_view action,
                                           std::string_view content);

// An action other than "replace" with neither `lines` nor `pattern` has no
// place to apply: refused rather than writing `content` as the whole text.
std::string unplaced_action_text(std::string_view action);

// The new text of a saved artifact or upload for one zarvo_fs_write call.
TextResult<std::string> apply_text_edit_action(std::string_view source, const json::Json& args,
                                               std::string_view operation);

}  // namespace zarvo::commands::agent::core::fs_tools
