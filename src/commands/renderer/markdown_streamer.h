#pragma once
// The markdown streamer: markdown that arrives in pieces becomes HTML as soon
// as each piece of it is complete. Code lines of fenced blocks (backtick and
// tilde) are highlighted as they arrive, reasoning between think tags goes
// into a collapsible container, and plain markdown is rendered one segment
// (up to a blank line) at a time. HTML once returned is never revised.
#include <cmark-gfm.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/renderer/code_scan.h"
#include "commands/renderer/highlighter.h"
#include "commands/renderer/latex.h"
#include "commands/renderer/markdown_error.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/segment_scan.h"
#include "commands/renderer/textmate.h"
#include "json/json.h"

namespace zarvo::commands::renderer {

struct DeferredHtmlQueue;

struct ThinkState {
  std::string content;
  std::size_t start = 0;  // bytes of `content` already rendered
  // Where the blank-line search resumes, so that a long reasoning paragraph
  // is scanned once rather than on every call; the lists and notes read so
  // far, and its code (every fence in it is the parser's).
  std::size_t blank_scan = 0;
  SegmentScan segments;
  CodeScan code{false, true};
  const Theme* theme = nullptr;
  std::uint32_t parser_options = 0;
  LatexCache latex_cache;
  std::uint32_t block_counter = 0;
};

struct BlockShape {
  std::string id;
  std::string tag;
  std::vector<std::string> classes;
  json::Json attributes = json::Json::object();
};

struct ChunkOutput {
  std::string html;
  bool produced = false;
};

// A whole answer's HTML: what `process_chunk` and then `flush` give.
struct WholeOutput {
  std::expected<ChunkOutput, MarkdownError> chunk;
  std::expected<std::string, MarkdownError> rest;
};

class MarkdownStreamer {
 public:
  static std::expected<MarkdownStreamer, MarkdownError> create(std::string_view theme_name);

  std::expected<ChunkOutput, MarkdownError> process_chunk(std::string_view chunk);
  std::expected<std::string, MarkdownError> flush();
  // A whole answer at once: `process_chunk(text)`, then `flush()` unless it
  // failed, each part as those give it. Since no text follows, the markdown
  // after the last cut (which only the flush renders) is rendered while the
  // threads still make the call's other parts, not after them.
  WholeOutput process_whole(std::string_view text);

  // The tag table: the block of one opening node of the parser.
  BlockShape block_shape_for_tag(cmark_node* node);
  BlockShape new_block_shape(std::string_view prefix, std::string tag, std::vector<std::string> classes,
                           json::Json attributes);

  // Back to the state of a new streamer, keeping the theme, the LaTeX cache
  // and both counters.
  void reset_incremental_state();

  // The most HTML one answer may render to; past it the rest of the answer
  // is written as the text it is, escaped: code without highlighting, and
  // markdown as paragraphs of plain text, so the answer keeps its content and
  // its HTML grows no faster than its text. A few kilobytes of code can take
  // tens of times their size as highlighted HTML, so the input bound alone
  // does not bound this.
  static constexpr std::size_t MAX_RENDERED_BYTES = 64 * 1024 * 1024;
  void set_max_rendered_bytes(std::size_t bytes) { max_rendered_bytes_ = bytes; }

  // Asked between steps, segments and code lines: once it says yes, the calls
  // stop where they are and what they return is incomplete. A cancelled job
  // rendering a whole document uses it so as not to finish for nobody.
  void set_stop_check(std::function<bool()> check) { stop_check_ = std::move(check); }

  // Code blocks that arrive whole within one call are highlighted on a few
  // worker threads, each from its block's own start state, while the call
  // goes on, and a large call's markdown segments are rendered there too;
  // their HTML is put in its place before the call returns, the same bytes
  // as when made in line. Off, every block and segment is made where it
  // stands.
  void set_parallel_highlighting(bool on) { parallel_highlighting_ = on; }

  const Theme& theme() const { return *theme_; }
  const std::string& theme_name() const { return theme_name_; }
  std::uint32_t parser_options() const { return parser_options_; }
  LatexCache& latex_cache() { return latex_cache_; }
  std::uint32_t block_counter() const { return block_counter_; }
  std::uint32_t code_block_counter() const { return code_block_counter_; }
  bool in_code_block() const { return in_code_block_; }
  bool in_think() const { return in_think_; }

 private:
  MarkdownStreamer(std::string name, const Theme& theme);

  using Status = std::expected<void, MarkdownError>;
  Status run(std::string_view input, bool final, std::string& out);
  Status run_steps(std::string_view input, bool final, std::string& out);
  // Notes whether the answer's HTML has passed the bound (`past_cap_`).
  void check_budget(std::string& out);
  bool should_stop();
  std::unexpected<MarkdownError> failed(MarkdownError error);
  Status markdown_step(std::string_view& rest, bool final, std::string& out, std::size_t absolute);
  void code_step(std::string_view& rest, bool final, std::string& out);
  void tilde_code_step(std::string_view& rest, bool final, std::string& out);
  void add_code(std::string_view code, bool closes, std::string& out);
  void think_step(std::string_view& rest, bool final, std::string& out);
  Status custom_step(std::string_view& rest, bool final, std::string& out);

  Status render_pending(std::string& out, bool last = false);
  // The markdown before a block that ends it: cut where a stream would have
  // cut it (the segments are the same however the text came), then the rest.
  Status end_markdown(std::string& out);
  // Cuts the segments that end at blank lines before `end` of the buffer.
  Status cut_segments(std::string& out, std::size_t end = std::string::npos);
  // Renders a segment; one that is not the answer's last may go to the
  // threads instead (see `defer_segment`).
  Status render_buffer_text(std::string text, std::string& out, bool last);
  // Hands a segment to the threads that highlight blocks, where this call
  // may and its render depends on nothing before it; true when handed over.
  bool defer_segment(std::string& text, const std::string& earlier_links, std::string& out);
  void send_segment_batch();
  // Whether the think tag at `at` of the buffer is text, as the line it is
  // on settles it however it ends (`rest` follows the tag on that line).
  std::optional<bool> think_tag_settled_on_its_line(std::size_t at, std::string_view rest) const;
  std::expected<bool, MarkdownError> open_waiting_tag(std::string_view& rest, std::string& store, std::string& out);
  std::expected<bool, MarkdownError> open_tilde_fence(std::string_view& rest, std::string& store, std::size_t taken,
                                                      bool final, std::string& out);
  void open_code_block(std::string info, std::string& out);
  void finish_code_line(std::string_view line, std::string& out);
  void emit_complete_lines(std::string& out);
  void emit_partial_line(std::string& out);
  void send_plain(std::string_view line, std::size_t end, std::string& out);
  bool send_growing(std::string_view line, bool finish, std::string& out);
  void close_code_block(std::string& out);
  bool defer_code_lines(std::string& out);
  void join_deferred_code(std::string& out);
  void open_think_block(std::string_view tag, bool closes_in_input, std::string& out);
  void close_think_block(std::string& out);
  void process_think_text(std::string_view text, std::string& out);
  void finish_think_text(std::string& out);
  std::string render_think_or_pre(std::string_view text);

  std::string theme_name_;
  const Theme* theme_;
  std::size_t max_rendered_bytes_ = MAX_RENDERED_BYTES;
  std::size_t rendered_bytes_ = 0;  // HTML given back by earlier calls
  std::function<bool()> stop_check_;
  bool stopped_ = false;
  bool past_cap_ = false;  // the HTML passed the bound: the rest goes plain
  std::uint32_t parser_options_ = DEFAULT_PARSER_OPTIONS;
  LatexCache latex_cache_;

  // Markdown not yet rendered is buffer_[buffer_start_, end); the consumed
  // front is dropped lazily so that cutting many segments stays linear.
  std::string buffer_;
  std::size_t buffer_start_ = 0;
  std::size_t blank_scan_ = 0;  // offset in buffer_ where the blank-line search resumes
  SegmentScan segment_scan_;
  // The code of the markdown in buffer_, so that a think tag written in code
  // stays text there.
  // It pauses at a tilde fence, which becomes a code block here unless the
  // parser is to place it.
  CodeScan code_scan_{true};
  // A think tag kept as text for now: a backtick run before it in its
  // paragraph may open a code span that holds it, and only the rest of the
  // paragraph tells. Its offset in buffer_ and its name.
  std::size_t waiting_tag_at_ = std::string::npos;
  std::string waiting_tag_;
  // Footnote labels defined in the segments rendered so far (lower case), up
  // to a bound; past it every reference counts as defined somewhere.
  std::set<std::string, std::less<>> defined_notes_;
  LinkDefinitions link_definitions_;  // those of the segments cut so far
  bool defined_notes_full_ = false;
  // Trailing bytes of the last call that may begin a marker (a fence, a think
  // tag, a fence line without its line end yet); they lead the next call.
  std::string carry_;

  bool in_think_ = false;
  std::string think_tag_;
  bool think_header_open_ = false;
  std::optional<ThinkState> think_state_;

  bool in_custom_block_ = false;

  bool in_code_block_ = false;
  std::string code_language_;
  std::string code_line_buffer_;
  std::string code_content_;
  // A tilde-fenced block: its run of tildes (0 for a backtick fence), the
  // spaces each line loses, whether the rest of its opening line is skipped
  // and whether the next byte starts a line.
  std::size_t tilde_run_ = 0, tilde_indent_ = 0;
  char tilde_mark_ = '~';  // the fence's character: a tilde, or a backtick for a run longer than three
  bool tilde_skip_line_ = false, tilde_line_start_ = true;
  std::optional<LineHighlighter> code_highlighter_;
  // Where highlighting of the unfinished line is taken up on its next piece;
  // the committed state above only ever moves past whole lines.
  GrowingLine code_growing_;
  std::size_t code_partial_emitted_ = 0;
  bool code_partial_plain_ = false;  // the grammar failed on the unfinished line
  bool code_end_deferred_ = false;  // the block's end is written by the thread that highlights it
  std::uint32_t code_block_counter_ = 0;
  std::uint32_t block_counter_ = 0;

  // Blocks being highlighted apart during the current call, with where their
  // HTML goes in its output, and the most HTML they can come to.
  bool parallel_highlighting_ = true;
  // This call may hand segments over, has done so, and one of them failed.
  bool segments_apart_ = false, segments_deferred_ = false, segment_failed_ = false;
  // Segments handed over but not yet sent, whose HTML goes at one place,
  // each with the lines of the earlier definitions it uses.
  struct HandedSegment {
    std::string text, earlier_links;
  };
  std::vector<HandedSegment> segment_batch_;
  std::size_t segment_batch_at_ = 0, segment_batch_bytes_ = 0;
  std::shared_ptr<DeferredHtmlQueue> deferred_;
  std::vector<std::size_t> deferred_at_;
  std::size_t deferred_bound_ = 0;
  // Within `process_whole`: the flush that follows will render only what is
  // left in the buffer, and that render (its HTML or failure) was made
  // already, while the call's parts were being made.
  bool whole_text_ = false;
  struct RenderedTail {
    std::string html;
    Status status;
    std::string text;  // its markdown, shown plain should the call pass the bound
  };
  std::optional<RenderedTail> rendered_tail_;
};

}  // namespace zarvo::commands::renderer
