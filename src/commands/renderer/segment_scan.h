#pragma once
// What a piece of markdown holds that decides where the streamer may cut it:
// list items (a blank line inside a list does not end it) and footnotes (the
// parser keeps a definition only beside a reference to it, and links a
// reference only to a definition it sees).
#include <cmark-gfm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/renderer/code_scan.h"

namespace zarvo::commands::renderer {

// After a blank line at `p`: does the text from there continue a list (a
// bullet or a number of at most nine digits with a full stop or a closing
// parenthesis, after at most three spaces or tabs, then a space or tab)?
// Nothing while the text ends before that shows.
inline constexpr std::size_t MAX_ITEM_DIGITS = 9;
std::optional<bool> starts_list_item(std::string_view text, std::size_t p);
bool continues_list(std::string_view text, std::size_t p);
// An indented line after a blank line inside a list continues an item.
bool is_indented(std::string_view text, std::size_t p);

// Read line by line up to `pos`.
struct SegmentScan {
  // A raw HTML block that goes on over blank lines until a line holds its end.
  using Html = HtmlBlock;
  static constexpr std::uint8_t REFERENCED = 1, DEFINED = 2;
  struct Note {
    std::uint8_t seen = 0;
    std::string label;  // as first written
  };
  std::size_t pos = 0;
  bool list = false;                                // a line starts a list item
  std::map<std::string, Note, std::less<>> notes{};  // footnote labels, by lower-case form
  std::size_t unmatched_notes = 0;  // labels referenced but not defined, or defined but not referenced
  Html html = Html::None;           // the raw HTML block open at `pos`
  // Link reference labels (normalised): a full or collapsed reference
  // ("[text][label]", "[label][]") to a label that neither this text nor
  // `links_before` defines holds the segment open, as a footnote does; a
  // shortcut ("[label]") is too often plain text in brackets to hold one.
  std::map<std::string, std::uint8_t, std::less<>> links{};
  std::size_t unmatched_links = 0;
  const std::map<std::string, std::string, std::less<>>* links_before = nullptr;
  // The definition lines read so far, as written, by label (the first of a
  // label's); up to a bound.
  std::map<std::string, std::string, std::less<>> link_definitions{};
  std::size_t link_definition_bytes = 0;
  bool definition_may_start = true;  // the line before was blank or a definition: no paragraph goes on
  std::size_t quote_depth = 0;       // the quote marks the line before began with

  // With `code`, a line that starts in code opens no raw HTML block.
  void advance(std::string_view text, std::size_t to, const CodeScan* code = nullptr);
  void note(std::string_view label, std::uint8_t what);
  void link(std::string_view label, std::uint8_t what);
};

// The link definitions an answer has made so far, by label: a later segment
// is parsed with those its brackets may name.
struct LinkDefinitions {
  static constexpr std::size_t MAX_BYTES = 64 * 1024;
  std::map<std::string, std::string, std::less<>> lines;
  std::size_t bytes = 0;
  // The labels outside ASCII, whose case the parser folds as Unicode does,
  // and their lines' bytes (past MAX_UNICODE_BYTES they are not offered to
  // a text they may match, which would parse them again for each segment).
  static constexpr std::size_t MAX_UNICODE_BYTES = 4096;
  std::vector<std::string> unicode_labels;
  std::size_t unicode_bytes = 0;
  // Adds the definitions of a complete segment (outside its code).
  void add(std::string_view segment);
  // The lines of the definitions whose labels `segment` writes in brackets;
  // where a text in brackets outside ASCII names none as written, those of
  // every label outside ASCII, for the parser to match.
  std::string used_by(std::string_view segment) const;
};

// A link label as the parser compares labels: case and runs of white space
// do not count.
std::string normalised_link_label(std::string_view label);


// White space between a tag's parts.
bool is_tag_space(char c);
// Tag names that open a raw HTML block even inside a paragraph, or one that
// goes on over blank lines to its end tag.
bool is_block_tag_name(std::string_view lower);
// Whether `line` (from a "<" to its end) is one complete opening or closing
// tag and white space after it: a name, attributes (a name, and "=" with a
// value unquoted or in quotes), an optional "/" before the ">".
bool is_lone_tag(std::string_view line);
// The raw HTML block that `line` (from its "<" to its end) opens: one of
// those that go on over blank lines, `ToBlank` for a block-level tag's or,
// where `lone_tag_opens` (no paragraph goes on there), for any tag alone on
// its line, or none.
HtmlBlock html_block_start(std::string_view line, bool lone_tag_opens);
// Whether `line` holds the end of a raw HTML block of kind `html`; one that
// ends at a blank line ends on no line's text.
bool html_block_ends(std::string_view line, HtmlBlock html);

// A blank line inside a code block or a raw HTML block that goes on over it,
// or where a footnote's other half has not come yet, holds the segment open,
// but not past this many bytes.
inline constexpr std::size_t MAX_SEGMENT_HOLD = 256 * 1024;

// Where the first segment of text[start, ...) ends: just after a blank line
// that no list, footnote, code block or raw HTML block open before it goes on
// over, and after the complete blank lines that follow it (they render as
// nothing), as far as the text so far shows; nothing while it does not show
// yet. The look resumes at `blank_scan` and leaves it where the next look is
// to resume; `scan` reads the lines as the look passes them, and `code` has
// read the text so far. No segment ends past `limit`, but the text after it is
// looked at all the same, as it is when it came before the limit was known.
std::optional<std::size_t> next_segment_end(std::string_view text, std::size_t start, std::size_t& blank_scan,
                                            SegmentScan& scan, const CodeScan& code,
                                            std::size_t limit = std::string_view::npos);

// What the streamer knows of an answer's footnotes beyond one segment: the
// labels (lower case) that segments before it defined, and whether it is the
// answer's last, so that a reference it holds without a definition has none
// anywhere.
struct FootnoteScope {
  const std::set<std::string, std::less<>>* defined_before = nullptr;
  bool last = false;
};

// Footnotes whose other half lies in another segment: for each reference
// without a definition the text gets a stand-in definition, for each
// definition without a reference a stand-in reference, so that the parser
// links the reference and keeps the definition; `drop_footnote_stand_ins`
// then takes the stand-ins out of the parsed tree. A reference that is
// defined nowhere (the last segment's, not defined before) gets none: the
// parser shows it as written, as it does for a whole text.
std::string with_footnote_stand_ins(std::string_view text, const FootnoteScope* scope = nullptr);
// Unlinks the stand-ins; they stay alive in the returned list (the links of
// the tree still point at them) until the caller frees them after writing.
std::vector<cmark_node*> drop_footnote_stand_ins(cmark_node* root);

}  // namespace zarvo::commands::renderer
