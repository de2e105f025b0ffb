#pragma once
// Where the code of a markdown text lies: code spans, indented blocks and
// fenced blocks, as far as the text read so far tells (raw HTML blocks hold
// none, and their lines open none). List items and quotes
// are followed far enough to place a fence or indented code in the one that
// holds it: such a block ends where its item or quote does, and a quote's
// lines lose their marks. Backtick fences outside them are not read here
// unless asked for: whoever reads the text stops at each one outside a fenced
// block (the streamer opens a code block there) and starts a new scan after
// the block.
//
// The text may come in pieces. What is code never depends on where they were
// cut, so the whole text and the same text streamed agree; where a piece
// leaves it open (a backtick run that the rest of its paragraph may or may not
// close) the answer waits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

// A raw HTML block: one that goes on over blank lines until a line holds its
// end ("<pre>", "<script>" or "<style>" to any of their end tags, a comment,
// a processing instruction, a declaration, CDATA), or one that a blank line
// ends (`ToBlank`: a block-level tag's, or a tag's alone on its line).
enum class HtmlBlock : std::uint8_t { None, Tags, Comment, Instruction, Declaration, Cdata, ToBlank };

// What follows the text given to `CodeScan::read`.
enum class TextEnd {
  More,   // more text may come
  Fence,  // a backtick fence: the scan ends there
  End,    // nothing
};

// A line longer than this is a tilde block's content, never its closing line,
// and only this much of an opening line is read for its language; so a line
// start is settled within a bounded look, the same way in pieces as whole.
inline constexpr std::size_t MAX_FENCE_LINE = 512;
// A fence's run is counted up to this many of its characters.
inline constexpr std::size_t MAX_TILDE_RUN = 64;

// What a line inside a fenced block of `run` tildes (or backticks, `mark`)
// is, as far as `line` (its bytes so far, without the line end; `ended` once
// that is known) shows: at most three spaces, at least `run` of the fence's
// characters and only white space after them close the block.
enum class FenceLine { Closes, Content, Unknown };
FenceLine tilde_fence_line(std::string_view line, bool ended, std::size_t run, char mark = '~');

// A line that opens indented code when it follows a blank line: four spaces
// or a tab, then text.
bool starts_indented_code(std::string_view text, std::size_t line);

class CodeScan {
 public:
  struct Range {
    std::size_t begin, end;
  };
  // A fenced block: where it starts (its opening line's start; in a list
  // item or a quote, its run), its run of tildes or backticks (`mark`,
  // counted up to a bound), the spaces before them within its list item,
  // which each of its lines loses, the column its item's or quote's text
  // starts at, 0 outside them, and how many items and quotes hold it.
  struct TildeFence {
    std::size_t at, run, indent;
    char mark = '~';
    std::size_t item = 0, depth = 0;
  };

  // Reads on in `text`; earlier calls were given a prefix of it (less what
  // `drop_front` took off).
  void read(std::string_view text, TextEnd end);
  // Whether the byte at `pos` is code; nothing while that is not known yet.
  std::optional<bool> is_code(std::size_t pos) const;
  // Whether a think tag at `pos` is the parser's text and opens no reasoning
  // block: in code, on a quote's line, or in a raw HTML block begun before
  // it (a comment, "<pre>", a block-level tag's lines). A model writes its
  // reasoning's tag at the top level; one quoted or in markup is a tag
  // written about, and taken as an opening there it would hide the rest of
  // the answer in a collapsed block. Nothing while that is not known yet.
  std::optional<bool> think_tag_is_text(std::size_t pos) const;
  // The code found so far, in text order; a block still open is not listed.
  const std::vector<Range>& ranges() const { return ranges_; }
  // Ranges that end at or before `pos` are no longer asked about.
  void forget_ranges_before(std::size_t pos);
  // Made to pause at a tilde fence outside list items, the scan reads nothing
  // past its opening line's start until `resume` is called: the reader may
  // take the block out of the text there. Asked to, it reads every backtick
  // fence as a block too, as a parser given the text does.
  explicit CodeScan(bool pause_at_fences = false, bool backtick_fences = false)
      : pause_at_fences_(pause_at_fences), backtick_fences_(backtick_fences) {}
  // Whether three backticks that began where `text` (read so far) ends are
  // the parser's to place: a fence in a list item, on the item's own line or
  // indented below it (a block of the item's, which this scan then reads),
  // anything on a quote's line or in a raw HTML block, or text of a fenced
  // or indented block (on a line that stays in what holds the block).
  bool backticks_are_parsers(std::string_view text) const;
  bool paused() const { return paused_; }
  void resume() { paused_ = false; }
  // The tilde-fenced block being read, if any: the text read so far ends in it.
  std::optional<TildeFence> open_fence() const;
  // The text lost its first `n` bytes, all of them read already.
  void drop_front(std::size_t n);

 private:
  // List items and quotes are followed at most this deep here. A line whose
  // marks open more starts a region that is all the parser's (read as code
  // is: nothing in it is escaped, no fence or think tag in it is taken out),
  // up to the first line that leaves one of the containers followed.
  static constexpr std::size_t MAX_DEPTH = 16;
  enum class Mode { Text, Span, Tilde, Indented, Html, Deep, Done };
  enum class LineKind { Unknown, Blank, Fence, Indented, Html, Deep, Other };
  // What a line holds at its start, past the list markers and quote marks on
  // it: a block's start (its run's offset), the column its container's text
  // starts at (`item`) and how many containers hold it.
  struct LineStart {
    LineKind kind = LineKind::Unknown;
    std::size_t fence_at = 0, run = 0, indent = 0, item = 0, depth = 0;
    char mark = 0;
    HtmlBlock html = HtmlBlock::None;
    bool ends_paragraph = false;  // a rule or an empty item: no paragraph goes on after it
    bool quoted = false;          // its text begins with a quote's marker
    std::size_t content = 0;      // where the text past its marks starts
    std::size_t keep = 0;  // open containers the line stays in
    std::size_t pushed = 0;  // containers its marks open
    // As many as the scan follows in all: a line of quote marks or list
    // markers alone may open every one of them.
    std::size_t opened[MAX_DEPTH] = {};
  };
  // How far a line's marks and indent go on with the open containers: how
  // many it stays in, where the text past them starts, at which column, and
  // the column the innermost one's text starts at.
  struct Match {
    std::size_t kept = 0, at = 0, column = 0, base = 0;
  };
  std::optional<Match> match_containers(std::string_view text, std::size_t line, bool more, std::size_t depth) const;
  // Whether the line's containers include a quote: all of it is the parser's.
  bool quoted_line(const LineStart& ls) const;
  LineStart line_start(std::string_view text, std::size_t line, bool more, std::size_t& white) const;
  bool step(std::string_view text, bool more);
  bool text_step(std::string_view text, bool more);
  bool span_step(std::string_view text, bool more);
  bool tilde_step(std::string_view text, bool more);
  bool indented_step(std::string_view text, bool more);
  bool html_step(std::string_view text, bool more);
  bool deep_step(std::string_view text, bool more);
  bool to_next_line(std::string_view text);
  void end_html_block(std::size_t end);
  void fail_span();

  bool pause_at_fences_ = false, backtick_fences_ = false, paused_ = false;
  Mode mode_ = Mode::Text;
  std::size_t at_ = 0;       // next byte to read
  bool line_start_ = true;   // `at_` starts a line
  bool line_blank_ = true;   // the line read so far holds only white space
  bool prev_blank_ = true;   // the line before it was blank (or there is none)
  bool lazy_ = false;        // the line before it was paragraph text, which an under-indented line may go on
  bool quoted_ = false;      // that paragraph text was in a quote
  bool line_quoted_ = false;  // the line being read is in a quote
  // The open list items (their content indents, in columns) and quotes
  // (`QUOTE`), innermost last.
  static constexpr std::size_t QUOTE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> containers_;
  std::size_t line_at_ = 0;  // where the line being read starts
  // A block being read: where it began, a tilde fence's run and indent, the
  // end of an indented block's last line with text, whether the tilde fence's
  // opening line is being read.
  std::size_t open_at_ = 0, fence_run_ = 0, fence_indent_ = 0, block_end_ = 0;
  char fence_mark_ = '~';
  std::size_t block_item_ = 0;   // column the text of the container holding the block starts at
  std::size_t block_depth_ = 0;  // containers holding the block
  bool opening_line_ = false;
  // A raw HTML block being read: its kind, where its text starts on the line
  // being read, and whether that line holds its end.
  HtmlBlock html_ = HtmlBlock::None;
  std::size_t html_line_ = 0;
  bool html_closed_ = false;
  // A backtick run that may open a span, and where the search for the run
  // that closes it goes on.
  std::size_t span_at_ = 0, span_run_ = 0, search_ = 0;
  // How far the white space at the start of the line at `at_` was read.
  std::size_t white_ = 0;
  std::vector<Range> ranges_;
  // Where a think tag is text though not code (see `think_tag_is_text`), in
  // text order: quotes' lines and raw HTML blocks past their first byte.
  std::vector<Range> tag_text_;
  std::size_t html_at_ = 0;  // where the raw HTML block being read began
};

}  // namespace zarvo::commands::renderer
