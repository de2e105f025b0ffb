#include "commands/renderer/markdown_streamer.h"

#include <cmark-gfm-core-extensions.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands/renderer/html_text.h"
#include "commands/renderer/joined_text.h"
#include "commands/renderer/sanitizer.h"
#include "commands/renderer/segment_render.h"
#include "commands/renderer/segment_scan.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/work_pool.h"

namespace zarvo::commands::renderer {

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::string_view TILDES = "~~~";
constexpr std::string_view THINK_OPEN = "<think>";
constexpr std::string_view THOUGHT_OPEN = "<thought>";
constexpr std::size_t UNKNOWN = std::string_view::npos - 1;
// A fence line is held back until its line end arrives (the language decides
// the grammar), but not beyond this many bytes.
constexpr std::size_t MAX_HELD_FENCE_LINE = 512;
// Under a grammar, the new bytes of an unfinished code line are sent once
// this many have come (or when the line ends). Each highlighting of the line
// so far searches with every pattern open where it takes the line up, however
// few bytes are new, so doing it for each token of two or three bytes made a
// streamed answer cost several times its whole render; most lines are
// shorter than this and are sent once, whole, in their final colours.
constexpr std::size_t CODE_SEND_STEP = 64;
// Past this many bytes an unfinished code line is not coloured further until
// its end (or the highlighting cap) is in: the whole render shows a line past
// the cap plain, and until the line ends the stream cannot know which it is,
// so colouring a long line ahead would be work thrown away for the longest
// lines, and colours the whole render does not show.
constexpr std::size_t CODE_COLOUR_AHEAD = 4 * 1024;
// Footnote labels remembered as defined across segments; an answer with more
// links every reference, as when its definitions are out of reach.
constexpr std::size_t MAX_DEFINED_NOTES = 4096;

// Highlighted HTML per byte of code at most: a span of its own per byte
// (`<span style="color:#rrggbb">`, `</span>`) around its longest escape.
constexpr std::size_t MAX_HTML_PER_CODE_BYTE = 48;
// Threads that highlight blocks apart, shared by every streamer of the
// process: one per core but the caller's, as one long answer full of code is
// what the user waits on, with a cap so that a machine with very many cores
// does not hold threads no answer can use; the calling thread works through
// the same queue while it waits.
constexpr std::size_t MAX_HIGHLIGHT_THREADS = 15;
// From this size of a call on, its markdown segments are rendered on the same
// threads as its code blocks. Such a call is kept as it stood at its start,
// so that it can be done again in line should it fail (see `run`); below it a
// call holds few segments to share out.
constexpr std::size_t SEGMENTS_APART_FROM = 16 * 1024;
// Segments that follow one another in the output go to a thread together, up
// to about this much text: one each cost a thread's wake-up per paragraph.
constexpr std::size_t SEGMENT_BATCH_BYTES = 16 * 1024;
// Highlighting a byte of code takes about as long as rendering this many
// bytes of markdown, for the order in which the threads take a call's parts.
constexpr std::size_t CODE_COST_PER_BYTE = 32;
// A large call's joined HTML is copied in stretches of this size, shared out
// among threads (see `joined_text`).
constexpr std::size_t COPY_STRETCH_BYTES = 4 * 1024 * 1024;
// The room left after it for what the call still appends, as a fraction of
// its size.
constexpr std::size_t JOINED_ROOM_FRACTION = 8;

std::size_t highlight_threads() {
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, MAX_HIGHLIGHT_THREADS + 1) - 1;
  return threads;
}

util::WorkPool& highlight_pool() {
  static util::WorkPool pool(highlight_threads(), highlight_threads() * 4);
  return pool;
}

// The HTML of whole code lines (the last may lack its line end), each
// highlighted from the state the line before left, as the streamer
// highlights them one by one; it stops between lines once `stop` is set.
std::string highlighted_lines(LineHighlighter& highlighter, std::string_view code, const std::atomic<bool>& stop) {
  std::string html;
  std::size_t start = 0;
  while (start < code.size() && !stop.load(std::memory_order_relaxed)) {
    std::size_t nl = code.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    std::string_view line = code.substr(start, end - start);
    append_highlighted_range(html, highlighter.highlight_or_plain(line), 0, line.size());
    start = end;
  }
  return html;
}

// Markdown past the bound on an answer's HTML, shown as the text it is:
// escaped, its lines kept, as one paragraph.
void append_plain_text(std::string& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  out += "<p>";
  for (;;) {
    const std::size_t nl = text.find('\n');
    append_escaped_html(out, text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += "<br/>";
    text.remove_prefix(nl + 1);
  }
  out += "</p>";
}

// What ends a code block: its tags, and its whole code as base64 for the
// page's copy button.
void append_code_block_end(std::string& out, std::uint32_t block, std::string_view code) {
  out += "</code></pre></div>";
  out += "<span class=\"code-block-data\" style=\"display:none;\" data-block-id=\"streamed-code-";
  out += std::to_string(block);
  out += "\" data-raw-content=\"";
  util::base64_append(out, code);
  out += "\"></span>";
}

// Bytes `append_code_block_end` writes at most for `code_size` bytes of code.
std::size_t code_block_end_bound(std::size_t code_size) {
  constexpr std::size_t MARKUP = 200;  // the tags and the block's number
  return MARKUP + (code_size + 2) / 3 * 4;
}

// The grammars that backtick fences at line starts in `input` name, at most
// this many, each read on a highlighting thread while the call goes on: the
// calling thread otherwise read a language's grammar (tens of milliseconds
// for the larger ones) when it reached the first fence of it. What a fence
// names is looked up as when the fence opens, and a grammar read by either
// thread is the same; one named by a fence that stays text is only read.
constexpr std::size_t MAX_GRAMMARS_AHEAD = 16;
constexpr std::size_t MAX_GRAMMAR_NAME_AHEAD = 64;

void read_grammars_ahead(std::string_view input) {
  std::set<std::string, std::less<>> names;
  for (std::size_t at = input.find(FENCE); at != std::string_view::npos && names.size() < MAX_GRAMMARS_AHEAD;
       at = input.find(FENCE, at + FENCE.size())) {
    if (at > 0 && input[at - 1] != '\n') continue;
    std::size_t end = std::min(input.find('\n', at), input.size());
    std::string_view info = util::trim_unicode(input.substr(at + FENCE.size(), end - at - FENCE.size()));
    if (info.empty() || info.size() > MAX_GRAMMAR_NAME_AHEAD || info.starts_with("block:") ||
        info.find('`') != std::string_view::npos || names.contains(info)) {
      continue;
    }
    names.emplace(info);
  }
  for (const auto& name : names) {
    if (!highlight_pool().try_post([name] { find_grammar(name); })) break;
  }
}

// Length of the longest proper prefix of `marker` that `text` ends with.
std::size_t held_prefix(std::string_view text, std::string_view marker) {
  for (std::size_t k = std::min(marker.size() - 1, text.size()); k > 0; --k) {
    if (text.ends_with(marker.substr(0, k))) return k;
  }
  return 0;
}

constexpr std::string_view THINK_HEADER =
    "<div class=\"block-container reasoning is-collapsed{}\" data-type=\"reasoning\" data-block-type=\"reasoning\" "
    "data-block-id=\"think-block-main\">\n"
    "  <button class=\"block-header\" aria-expanded=\"false\">\n"
    "    <span class=\"block-icon\"></span>\n"
    "    <div class=\"flex-1 min-w-0\">\n"
    "      <div class=\"block-title\">Thinking</div>\n"
    "      <div class=\"text-xs opacity-60\">\n"
    "        <span class=\"block-status\">Processing thoughts...</span>\n"
    "        <span class=\"block-summary\" style=\"display:none;\">Click to expand</span>\n"
    "      </div>\n"
    "    </div>\n"
    "    <svg class=\"block-chevron\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "aria-hidden=\"true\">\n"
    "      <polyline points=\"6 9 12 15 18 9\"></polyline>\n"
    "    </svg>\n"
    "  </button>\n"
    "  <div class=\"block-content collapsed\" style=\"max-height: 0px;\">\n";

// Whether a definition defines a label written in brackets before the
// definition's line. Labels are compared without regard to ASCII case, as
// written (one outside ASCII is taken to be used); past
// MAX_DEFINITIONS_LOOKED_AT it is taken that one may. Every byte is read a
// bounded number of times, however many "]:" a line holds.
constexpr std::size_t MAX_DEFINITIONS_LOOKED_AT = 16;
constexpr std::size_t MAX_LABEL_BYTES = 999;

bool defined_after_its_use(std::string_view text) {
  std::string lower;  // the text up to the last definition looked at, in lower case
  std::size_t looked_at = 0;
  std::size_t line = 0, next_line_end = text.find('\n');  // the line holding `at`, and its end
  for (std::size_t at = text.find("]:"); at != std::string_view::npos;) {
    while (next_line_end < at) {
      line = next_line_end + 1;
      next_line_end = text.find('\n', line);
    }
    // A line defines at its first "]:" or not at all: the rest of it is not looked at.
    const std::size_t open = text.find_first_not_of(" \t>", line);
    const std::size_t colon = at;
    at = next_line_end == std::string_view::npos ? next_line_end : text.find("]:", next_line_end);
    if (open >= colon || text[open] != '[' || colon - open > MAX_LABEL_BYTES + 1) continue;
    std::string_view label = text.substr(open + 1, colon - open - 1);
    if (label.empty() || label.front() == '^' || label.find_first_of("[]") != std::string_view::npos) continue;
    if (++looked_at > MAX_DEFINITIONS_LOOKED_AT) return true;
    lower += util::ascii_lower(text.substr(lower.size(), line - lower.size()));
    if (lower.find("[" + util::ascii_lower(label) + "]") != std::string::npos) return true;
    // The parser folds the case of other letters as Unicode does.
    if (!util::is_ascii(label)) return true;
  }
  return false;
}

}  // namespace

// The HTML of one part of a call made apart: a code block's lines from the
// highlighter's state at the block, or a markdown segment.
struct DeferredHtml {
  using Work = std::move_only_function<std::expected<std::string, MarkdownError>(const std::atomic<bool>& stop)>;
  DeferredHtml(Work w, std::size_t c) : work(std::move(w)), cost(c) {}
  Work work;
  std::size_t cost;  // what making it takes, roughly, in bytes of markdown to render
  std::string html;
  std::optional<MarkdownError> failure;
  std::exception_ptr error;
  std::atomic<bool> done{false};

  void run(const std::atomic<bool>& stop) {
    try {
      auto made = work(stop);
      if (made) {
        html = std::move(*made);
      } else {
        failure = std::move(made.error());
      }
    } catch (...) {
      error = std::current_exception();
    }
    work = nullptr;  // what it held (a block's highlighter, a segment's text) goes now, on this thread
    done.store(true, std::memory_order_release);
    done.notify_all();
  }
};

// The parts of one call, in the order of their places, taken by the pool's
// threads and by the call itself when it needs their HTML: the costliest not
// yet begun first. The call waits for its last part; taken in order, one
// long block queued behind many small ones began last and held the call up
// alone for as long as it takes.
struct DeferredHtmlQueue {
  std::mutex mutex;
  std::vector<std::shared_ptr<DeferredHtml>> jobs;
  // Those not yet begun, a heap of (cost, SIZE_MAX - index): of equal
  // costs, the earlier first.
  std::vector<std::pair<std::size_t, std::size_t>> waiting;
  std::size_t workers = 0;  // pool tasks taking jobs from here
  std::atomic<bool> stopped{false};  // the call was stopped: what is left is not wanted

  std::shared_ptr<DeferredHtml> take(bool worker) {
    std::lock_guard lock(mutex);
    if (!waiting.empty()) {
      std::pop_heap(waiting.begin(), waiting.end());
      std::size_t index = SIZE_MAX - waiting.back().second;
      waiting.pop_back();
      return jobs[index];
    }
    if (worker) --workers;
    return nullptr;
  }

  static void work(const std::shared_ptr<DeferredHtmlQueue>& queue) {
    while (auto job = queue->take(true)) job->run(queue->stopped);
  }

  void add(std::shared_ptr<DeferredHtml> job, const std::shared_ptr<DeferredHtmlQueue>& self) {
    {
      std::lock_guard lock(mutex);
      waiting.emplace_back(job->cost, SIZE_MAX - jobs.size());
      std::push_heap(waiting.begin(), waiting.end());
      jobs.push_back(std::move(job));
      if (workers >= highlight_threads()) return;
      ++workers;
    }
    if (!highlight_pool().try_post([self] { work(self); })) {
      std::lock_guard lock(mutex);
      --workers;  // every thread busy: the call takes the job itself
    }
  }
};

// A call that ends without taking its parts' HTML (stopped, failed, or by an
// exception) still waits for the parts the pool's threads are making: they
// read the grammars and themes, which must not go (at exit) while a part is
// still made. Parts not yet begun are not made; those begun stop between lines.
static void abandon_deferred(DeferredHtmlQueue& queue) {
  queue.stopped.store(true, std::memory_order_relaxed);
  while (auto job = queue.take(false)) job->run(queue.stopped);
  for (const auto& job : queue.jobs) job->done.wait(false, std::memory_order_acquire);
}

MarkdownStreamer::MarkdownStreamer(std::string name, const Theme& theme) : theme_name_(std::move(name)), theme_(&theme) {}

std::expected<MarkdownStreamer, MarkdownError> MarkdownStreamer::create(std::string_view theme_name) {
  const Theme* theme = find_theme(theme_name);
  if (!theme) return std::unexpected(MarkdownError::theme_not_found(std::string(theme_name)));
  return MarkdownStreamer(std::string(theme_name), *theme);
}

void MarkdownStreamer::reset_incremental_state() {
  rendered_bytes_ = 0;
  stopped_ = false;
  past_cap_ = false;
  buffer_.clear();
  buffer_start_ = blank_scan_ = 0;
  segment_scan_ = SegmentScan{};
  code_scan_ = CodeScan{true};
  waiting_tag_at_ = std::string::npos;
  waiting_tag_.clear();
  defined_notes_.clear();
  link_definitions_ = LinkDefinitions{};
  defined_notes_full_ = false;
  carry_.clear();
  in_think_ = think_header_open_ = false;
  think_tag_.clear();
  think_state_.reset();
  in_custom_block_ = false;
  in_code_block_ = false;
  code_language_.clear();
  code_line_buffer_.clear();
  code_content_.clear();
  tilde_run_ = tilde_indent_ = 0;
  tilde_skip_line_ = false;
  tilde_line_start_ = true;
  code_highlighter_.reset();
  code_growing_ = GrowingLine{};
  code_partial_emitted_ = 0;
  code_partial_plain_ = false;
  code_end_deferred_ = false;
  rendered_tail_.reset();
}

std::expected<ChunkOutput, MarkdownError> MarkdownStreamer::process_chunk(std::string_view chunk) {
  if (chunk.empty()) return ChunkOutput{};
  std::string joined;
  std::string_view input = chunk;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(chunk);
    input = joined;
  }
  std::string out;
  if (auto done = run(input, false, out); !done) return failed(done.error());
  check_budget(out);
  rendered_bytes_ += out.size();
  bool produced = !out.empty();
  return ChunkOutput{std::move(out), produced};
}

WholeOutput MarkdownStreamer::process_whole(std::string_view text) {
  struct Whole {
    MarkdownStreamer& streamer;
    explicit Whole(MarkdownStreamer& s) : streamer(s) { streamer.whole_text_ = true; }
    ~Whole() { streamer.whole_text_ = false; }
  };
  WholeOutput whole{ChunkOutput{}, std::string()};
  {
    Whole scope(*this);
    // A reference may come before its definition. A stream holds a segment
    // open for the definition of a full reference ("[text][label]") still to
    // come, but not past a code block or a reasoning block, nor for a label
    // alone ("[label]"), which may be only words in brackets: with the whole
    // text at hand, the definitions are known from the start where a label
    // is used before its definition (the scan for them costs a fifth of a
    // document's render).
    if (defined_after_its_use(text)) link_definitions_.add(text);
    whole.chunk = process_chunk(text);
  }
  if (whole.chunk) whole.rest = flush();
  rendered_tail_.reset();  // not wanted once the chunk failed
  return whole;
}

std::expected<std::string, MarkdownError> MarkdownStreamer::flush() {
  std::string out;
  std::optional<RenderedTail> tail = std::exchange(rendered_tail_, std::nullopt);
  if (should_stop()) return out;
  if (!carry_.empty() || waiting_tag_at_ != std::string::npos || code_scan_.open_fence()) {
    std::string held = std::move(carry_);
    carry_.clear();
    if (auto done = run(held, true, out); !done) return failed(done.error());
  }
  if (in_think_) {
    finish_think_text(out);
    close_think_block(out);
  }
  if (in_code_block_) {
    close_code_block(out);
  }
  in_custom_block_ = false;  // an unclosed custom fence renders with the rest of the buffer
  if (tail && past_cap_) {
    append_plain_text(out, tail->text);
  } else if (tail) {
    if (!tail->status) return failed(tail->status.error());
    out = std::move(tail->html);
  } else if (auto rendered = render_pending(out, true); !rendered) {
    return failed(rendered.error());
  }
  check_budget(out);
  rendered_bytes_ += out.size();
  return out;
}

std::unexpected<MarkdownError> MarkdownStreamer::failed(MarkdownError error) {
  return std::unexpected(std::move(error));
}

MarkdownStreamer::Status MarkdownStreamer::run(std::string_view input, bool final, std::string& out) {
  // Offsets into this call's output mean nothing to the next call, even when
  // this one ends by an exception.
  struct Forget {
    MarkdownStreamer& streamer;
    ~Forget() {
      if (streamer.deferred_) abandon_deferred(*streamer.deferred_);
      streamer.deferred_.reset();
      streamer.deferred_at_.clear();
      streamer.segment_batch_.clear();
      streamer.deferred_bound_ = 0;
    }
  } forget{*this};
  // A large call renders its segments apart, on the chance that it ends
  // well: its output is then the same. Where it fails (a segment's render, a
  // step, or the bound on its HTML, which the segments' HTML is not counted
  // against until it is in), in line it would have failed at the first such
  // place, stopping there with the state as it stood; the call is done again
  // from its start, every segment in line, to fail just so.
  std::optional<MarkdownStreamer> before;
  if (parallel_highlighting_ && input.size() >= SEGMENTS_APART_FROM) before.emplace(*this);
  segments_apart_ = before.has_value();
  segments_deferred_ = segment_failed_ = false;
  // What such a call writes itself (its blocks' frames and their code as
  // base64, the segments kept in line) comes to about its input and a half;
  // room for it at once spares the copies of growing to it. Pages never
  // written cost nothing, and the joined HTML replaces it.
  if (segments_apart_) {
    out.reserve(out.size() + input.size() + input.size() / 2);
    read_grammars_ahead(input);
  }
  auto status = run_steps(input, final, out);
  if (whole_text_ && status && deferred_ && !stopped_ && carry_.empty() && waiting_tag_at_ == std::string::npos &&
      !code_scan_.open_fence() && !in_think_ && !in_code_block_ && !in_custom_block_) {
    // All the flush will do is render the rest of the buffer, as the answer's
    // last segment; the parts in the threads' hands read nothing it changes.
    // A call done again in line below starts from a state without it.
    rendered_tail_.emplace();
    if (buffer_start_ < buffer_.size()) rendered_tail_->text = buffer_.substr(buffer_start_);
    rendered_tail_->status = render_pending(rendered_tail_->html, true);
  }
  join_deferred_code(out);
  segments_apart_ = false;
  if (segments_deferred_ && !stopped_ &&
      (!status || segment_failed_ || rendered_bytes_ + out.size() > max_rendered_bytes_)) {
    *this = std::move(*before);
    out.clear();
    status = run_steps(input, final, out);
    join_deferred_code(out);
  }
  return status;
}

MarkdownStreamer::Status MarkdownStreamer::run_steps(std::string_view input, bool final, std::string& out) {
  std::string_view rest = input;
  // Next positions of the markdown-mode markers in `input`, found once and
  // searched again only after the cursor passes them.
  std::size_t next_fence = UNKNOWN, next_think = UNKNOWN, next_thought = UNKNOWN, next_tildes = UNKNOWN;
  auto next = [&](std::string_view marker, std::size_t& cached) {
    std::size_t cursor = static_cast<std::size_t>(rest.data() - input.data());
    if (cached == UNKNOWN || (cached != std::string_view::npos && cached < cursor)) cached = input.find(marker, cursor);
    return cached == std::string_view::npos ? cached : cached - cursor;
  };
  // Text read again in think mode, once a waiting think tag turned out to open
  // a block.
  std::string reread;
  // The first `n` bytes of the rest are markdown: into the buffer, and read
  // for code. True when a waiting tag opened a reasoning block, or a tilde
  // fence a code block; the rest then goes on from just after the tag or the
  // fence's line. The end that follows matters only once neither is open.
  auto take_markdown = [&](std::size_t n, TextEnd end) -> std::expected<bool, MarkdownError> {
    buffer_.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (waiting_tag_at_ == std::string::npos) code_scan_.forget_ranges_before(std::max(blank_scan_, buffer_start_));
    code_scan_.read(buffer_, TextEnd::More);
    auto opened = open_waiting_tag(rest, reread, out);
    if (opened && !*opened) opened = open_tilde_fence(rest, reread, n, final, out);
    if (opened && !*opened && end != TextEnd::More) {
      code_scan_.read(buffer_, end);
      opened = open_waiting_tag(rest, reread, out);
    }
    if (opened && *opened) {
      input = rest;
      next_fence = next_think = next_thought = next_tildes = UNKNOWN;
    }
    return opened;
  };
  while (true) {
    check_budget(out);
    if (should_stop()) return {};
    if (rest.empty()) {
      // The end of the answer settles a tag still waiting on a code span, and
      // a tilde fence whose opening line has no end.
      if (!final || (waiting_tag_at_ == std::string::npos && !code_scan_.open_fence())) break;
      auto opened = take_markdown(0, TextEnd::End);
      if (!opened) return std::unexpected(opened.error());
      if (!*opened) break;
      continue;
    }
    if (in_think_) {
      think_step(rest, final, out);
      continue;
    }
    if (in_code_block_) {
      code_step(rest, final, out);
      continue;
    }
    if (in_custom_block_) {
      if (auto s = custom_step(rest, final, out); !s) return s;
      continue;
    }
    std::size_t fence = next(FENCE, next_fence);
    std::size_t think = next(THINK_OPEN, next_think);
    std::size_t thought = next(THOUGHT_OPEN, next_thought);
    std::size_t tag = std::string_view::npos;
    std::string_view tag_name;
    if (think != std::string_view::npos && (thought == std::string_view::npos || think < thought)) {
      tag = think;
      tag_name = "think";
    } else if (thought != std::string_view::npos) {
      tag = thought;
      tag_name = "thought";
    }
    // Markdown is taken up to the end of a line with tildes on it before any
    // later marker: if a tilde fence opens there, little is given back.
    if (std::size_t tildes = next(TILDES, next_tildes); tildes != std::string_view::npos) {
      std::size_t line_end = rest.find('\n', tildes);
      if (line_end != std::string_view::npos && line_end < std::min(fence, tag)) {
        auto opened = take_markdown(line_end + 1, TextEnd::More);
        if (!opened) return std::unexpected(opened.error());
        if (!*opened && rest.empty()) {
          if (auto s = cut_segments(out); !s) return s;
        }
        continue;
      }
    }
    if (fence == std::string_view::npos && tag == std::string_view::npos) {
      std::size_t hold = 0;
      if (!final) {
        for (auto marker : {FENCE, THINK_OPEN, THOUGHT_OPEN}) hold = std::max(hold, held_prefix(rest, marker));
      }
      auto opened = take_markdown(rest.size() - hold, final ? TextEnd::End : TextEnd::More);
      if (!opened) return std::unexpected(opened.error());
      if (*opened) continue;
      carry_.assign(rest);
      rest = {};
      if (auto s = cut_segments(out); !s) return s;
      break;
    }
    if (fence != std::string_view::npos && (tag == std::string_view::npos || fence < tag)) {
      std::size_t line_end = rest.find('\n', fence + FENCE.size());
      bool held = line_end == std::string_view::npos && !final && rest.size() - fence <= MAX_HELD_FENCE_LINE;
      if (line_end != std::string_view::npos) line_end -= fence;
      // The spaces before a fence that starts its line (at most three) are
      // taken off each line of a block that a longer run opens.
      std::size_t fence_indent = 0;
      {
        // At most four bytes back, in this call's text and then the held markdown.
        std::size_t spaces = 0;
        bool line_start = false;
        for (std::size_t back = 1; back <= 4 && !line_start; ++back) {
          char c;
          if (back <= fence) {
            c = rest[fence - back];
          } else if (back - fence <= buffer_.size() - buffer_start_) {
            c = buffer_[buffer_.size() - (back - fence)];
          } else {
            line_start = true;  // the text begins here
            break;
          }
          if (c == '\n') line_start = true;
          else if (c == ' ') ++spaces;
          else break;
        }
        if (line_start && spaces <= 3) fence_indent = spaces;
      }
      // What stands before the fence is markdown either way; a tag waiting on
      // a span learns that none closes it.
      auto opened = take_markdown(fence, TextEnd::More);
      if (!opened) return std::unexpected(opened.error());
      if (*opened) continue;
      if (code_scan_.backticks_are_parsers(buffer_)) {
        // In a fenced block that the parser places (a list item's), the run
        // is the block's text, as in indented code; a fence that opens one in
        // an item is left to the parser too, which places it in its item.
        opened = take_markdown(FENCE.size(), TextEnd::More);
        if (!opened) return std::unexpected(opened.error());
        continue;
      }
      if (!held) {
        // A fence's info never holds a backtick: with one later on the line
        // the run opens a code span, and the line stays markdown. Only as far
        // as a line is held is looked at, so that pieces and the whole text
        // decide alike.
        std::size_t info_end = std::min(line_end == std::string_view::npos ? rest.size() : line_end, MAX_HELD_FENCE_LINE);
        const std::size_t run = std::min(rest.find_first_not_of('`'), info_end);
        if (rest.substr(run, info_end - run).find('`') != std::string_view::npos) {
          opened = take_markdown(line_end == std::string_view::npos ? rest.size() : line_end + 1, TextEnd::More);
          if (!opened) return std::unexpected(opened.error());
          continue;
        }
        opened = take_markdown(0, TextEnd::Fence);
      }
      if (!opened) return std::unexpected(opened.error());
      if (*opened) continue;
      if (held) {
        carry_.assign(rest);
        rest = {};
        if (auto s = cut_segments(out); !s) return s;
        break;
      }
      if (auto s = end_markdown(out); !s) return s;
      std::size_t info_end = line_end == std::string_view::npos ? rest.size() : line_end;
      // A longer run is closed only by a line of as many backticks or more,
      // so that the block can show shorter fences as its text.
      const std::size_t run = std::min(rest.find_first_not_of('`'), info_end);
      std::string_view raw_info = rest.substr(run, info_end - run);
      std::string info(util::trim_unicode(raw_info));
      std::size_t after = line_end == std::string_view::npos ? rest.size() : line_end + 1;
      if (run > FENCE.size() && !info.starts_with("block:")) {
        open_code_block(std::move(info), out);
        tilde_run_ = std::min(run, MAX_TILDE_RUN);
        tilde_mark_ = '`';
        tilde_indent_ = fence_indent;
        tilde_skip_line_ = false;
        tilde_line_start_ = true;
      } else if (info.size() >= 6 && info.starts_with("block:")) {
        // The custom block is rendered whole once its closing fence arrives.
        in_custom_block_ = true;
        buffer_.assign(rest.substr(0, after));
        buffer_start_ = blank_scan_ = 0;
        segment_scan_ = SegmentScan{};
      } else {
        open_code_block(std::move(info), out);
      }
      rest = rest.substr(after);
      continue;
    }
    auto opened = take_markdown(tag, TextEnd::More);
    if (!opened) return std::unexpected(opened.error());
    if (*opened) continue;
    std::size_t tag_size = tag_name.size() + 2;
    std::size_t at = buffer_.size();
    buffer_.append(rest.substr(0, tag_size));
    rest.remove_prefix(tag_size);
    // Written in code, a quote or markup, a think tag is text; while an earlier tag waits on a
    // span, so does this one (it is reasoning text if that one opens).
    if (waiting_tag_at_ != std::string::npos) continue;
    code_scan_.read(buffer_, TextEnd::More);
    std::optional<bool> code = code_scan_.think_tag_is_text(at);
    if (!code && !final && rest.find('\n') == std::string_view::npos) code = think_tag_settled_on_its_line(at, rest);
    if (!code) {
      waiting_tag_at_ = at;
      waiting_tag_ = std::string(tag_name);
      continue;
    }
    if (*code) continue;
    buffer_.resize(at);
    if (auto s = end_markdown(out); !s) return s;
    std::string closing = "</" + std::string(tag_name) + ">";
    open_think_block(tag_name, rest.find(closing) != std::string_view::npos, out);
  }
  return {};
}

std::optional<bool> MarkdownStreamer::think_tag_settled_on_its_line(std::size_t at, std::string_view rest) const {
  // The scan reads a line once it has ended. Whatever the rest of the tag's
  // line holds, only whether the line is the tag alone could change what it
  // is: when the line ending now and the line going on with text agree, that
  // is what it is, and the call that brought the tag opens the reasoning.
  std::optional<bool> settled;
  for (std::string_view end : {"\n", "x\n"}) {
    CodeScan probe = code_scan_;
    std::string text = buffer_;
    text.append(rest);
    text.append(end);
    probe.read(text, TextEnd::More);
    std::optional<bool> is_text = probe.think_tag_is_text(at);
    if (!is_text || (settled && *settled != *is_text)) return std::nullopt;
    settled = is_text;
  }
  return settled;
}

std::expected<bool, MarkdownError> MarkdownStreamer::open_waiting_tag(std::string_view& rest, std::string& store,
                                                                      std::string& out) {
  if (waiting_tag_at_ == std::string::npos) return false;
  std::optional<bool> code = code_scan_.think_tag_is_text(waiting_tag_at_);
  if (!code) return false;
  std::size_t at = std::exchange(waiting_tag_at_, std::string::npos);
  if (*code) return false;
  // No span holds it: the tag opens a reasoning block after all, and what
  // came after it is reasoning text, read again in think mode. Nothing of it
  // was rendered: segments are cut at blank lines, and the first blank line
  // after the tag settles it.
  std::string tag = std::move(waiting_tag_);
  std::string text = buffer_.substr(at + tag.size() + 2);
  text.append(rest);
  buffer_.resize(at);
  if (auto s = end_markdown(out); !s) return std::unexpected(s.error());
  store = std::move(text);
  rest = store;
  open_think_block(tag, rest.find("</" + tag + ">") != std::string_view::npos, out);
  return true;
}

std::expected<bool, MarkdownError> MarkdownStreamer::open_tilde_fence(std::string_view& rest, std::string& store,
                                                                      std::size_t taken, bool final, std::string& out) {
  if (code_scan_.paused()) {
    auto fence = code_scan_.open_fence();
    // The opening line names the language: it is waited for up to its end,
    // or up to a bound past which the rest of it is skipped.
    std::string line = buffer_.substr(fence->at, MAX_FENCE_LINE + 1);
    if (line.find('\n') == std::string::npos) line.append(rest.substr(0, MAX_FENCE_LINE + 1 - line.size()));
    std::size_t nl = line.find('\n');
    bool capped = nl == std::string::npos && line.size() > MAX_FENCE_LINE;
    if (nl == std::string::npos && !capped && !final) return false;
    std::size_t line_size = nl != std::string::npos ? nl : std::min(line.size(), MAX_FENCE_LINE);
    std::size_t consumed = nl != std::string::npos ? nl + 1 : line_size;
    // The segments before the fence are cut as when it is known, so that
    // they read the same in any pieces. (A fence in a list item is the
    // parser's, placed with its item: the scan does not pause there.)
    if (auto s = cut_segments(out, fence->at); !s) return std::unexpected(s.error());
    fence = code_scan_.open_fence();  // the cut may have dropped the buffer's front
    // What follows the opening line is the block's, read again as code: the
    // bytes this call put in the buffer go back to the rest they came from;
    // older ones (at most a held line's) are copied.
    std::size_t line_end = fence->at + consumed;
    if (line_end > buffer_.size()) {
      rest.remove_prefix(line_end - buffer_.size());
    } else if (std::size_t back = buffer_.size() - line_end; back <= taken) {
      rest = std::string_view(rest.data() - back, rest.size() + back);
    } else {
      store = buffer_.substr(line_end) + std::string(rest);
      rest = store;
    }
    buffer_.resize(fence->at);
    std::string_view info = std::string_view(line).substr(0, line_size).substr(fence->indent);
    info.remove_prefix(std::min(info.size(), info.find_first_not_of('~')));
    if (auto s = render_pending(out); !s) return std::unexpected(s.error());
    open_code_block(std::string(util::trim_unicode(info)), out);
    tilde_run_ = fence->run;
    tilde_mark_ = '~';
    tilde_indent_ = fence->indent;
    tilde_skip_line_ = capped;
    tilde_line_start_ = !capped;
    return true;
  }
  return false;
}

void MarkdownStreamer::check_budget(std::string& out) {
  if (past_cap_) return;
  // Blocks still being highlighted count at their most; only when that could
  // pass the bound is their HTML waited for and counted as it is.
  if (rendered_bytes_ + out.size() + deferred_bound_ > max_rendered_bytes_) join_deferred_code(out);
  past_cap_ = rendered_bytes_ + out.size() > max_rendered_bytes_;
}

bool MarkdownStreamer::should_stop() {
  if (!stopped_ && stop_check_ && stop_check_()) stopped_ = true;
  return stopped_;
}

MarkdownStreamer::Status MarkdownStreamer::render_buffer_text(std::string text, std::string& out, bool last) {
  if (past_cap_) {
    append_plain_text(out, text);
    return {};
  }
  // Definitions reach the segments after the one that makes them, deferred
  // or not; a segment is parsed with those made before it.
  const std::string earlier_links = link_definitions_.used_by(text);
  link_definitions_.add(text);
  if (!last && defer_segment(text, earlier_links, out)) return {};
  FootnoteScope notes{&defined_notes_, last && !defined_notes_full_};
  RenderContext ctx{theme_, parser_options_, &latex_cache_, &block_counter_, &notes};
  ctx.link_definitions = earlier_links.empty() ? nullptr : &earlier_links;
  auto html = render_markdown_segment(text, ctx, true);
  if (!html) return std::unexpected(html.error());
  out += *html;
  if ((parser_options_ & PARSE_FOOTNOTES) && !defined_notes_full_ && text.find("[^") != std::string_view::npos) {
    SegmentScan scan;
    scan.advance(text, text.size());
    for (const auto& [label, note] : scan.notes) {
      if (!(note.seen & SegmentScan::DEFINED)) continue;
      if (defined_notes_.size() >= MAX_DEFINED_NOTES) {
        defined_notes_full_ = true;
        defined_notes_.clear();
  link_definitions_ = LinkDefinitions{};
        break;
      }
      defined_notes_.insert(label);
    }
  }
  return {};
}

MarkdownStreamer::Status MarkdownStreamer::render_pending(std::string& out, bool last) {
  // A new stretch of markdown starts after this: its code is scanned afresh.
  code_scan_ = CodeScan{true};
  waiting_tag_at_ = std::string::npos;
  if (buffer_start_ >= buffer_.size()) {
    buffer_.clear();
    buffer_start_ = blank_scan_ = 0;
    segment_scan_ = SegmentScan{};
    return {};
  }
  std::string text = buffer_.substr(buffer_start_);
  buffer_.clear();
  buffer_start_ = blank_scan_ = 0;
  segment_scan_ = SegmentScan{};
  return render_buffer_text(std::move(text), out, last);
}

MarkdownStreamer::Status MarkdownStreamer::end_markdown(std::string& out) {
  if (auto s = cut_segments(out); !s) return s;
  return render_pending(out);
}

MarkdownStreamer::Status MarkdownStreamer::cut_segments(std::string& out, std::size_t end) {
  std::string_view text = buffer_;
  while (true) {
    // Set on each look: the streamer may have moved since the last one.
    segment_scan_.links_before = &link_definitions_.lines;
    auto p = next_segment_end(text, buffer_start_, blank_scan_, segment_scan_, code_scan_, end);
    if (!p) break;
    // A think tag waiting on a code span is settled by the first blank line
    // after it, before any cut could take it.
    if (waiting_tag_at_ != std::string::npos && *p > waiting_tag_at_) break;
    if (should_stop()) return {};
    std::string segment(text.substr(buffer_start_, *p - buffer_start_));
    buffer_start_ = blank_scan_ = *p;
    segment_scan_ = SegmentScan{};
    segment_scan_.pos = *p;
    if (auto s = render_buffer_text(std::move(segment), out, false); !s) return s;
    check_budget(out);
  }
  if (buffer_start_ > 0 && buffer_start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, buffer_start_);
    code_scan_.drop_front(buffer_start_);
    if (waiting_tag_at_ != std::string::npos) waiting_tag_at_ -= buffer_start_;
    blank_scan_ -= std::min(blank_scan_, buffer_start_);
    segment_scan_.pos -= std::min(segment_scan_.pos, buffer_start_);
    buffer_start_ = 0;
  }
  return {};
}

MarkdownStreamer::Status MarkdownStreamer::custom_step(std::string_view& rest, bool final, std::string& out) {
  std::size_t close = rest.find(FENCE);
  if (close == std::string_view::npos) {
    std::size_t hold = final ? 0 : held_prefix(rest, FENCE);
    buffer_.append(rest.substr(0, rest.size() - hold));
    carry_.assign(rest.substr(rest.size() - hold));
    rest = {};
    return {};
  }
  buffer_.append(rest.substr(0, close + FENCE.size()));
  rest = rest.substr(close + FENCE.size());
  in_custom_block_ = false;
  return render_pending(out);
}

void MarkdownStreamer::open_code_block(std::string info, std::string& out) {
  in_code_block_ = true;
  code_language_ = std::move(info);
  code_line_buffer_.clear();
  code_content_.clear();
  code_partial_emitted_ = 0;
  code_partial_plain_ = false;
  ++code_block_counter_;
  code_highlighter_.emplace(find_grammar(code_language_), *theme_);
  code_growing_ = GrowingLine{};
  std::string snippet = theme_start_snippet(*theme_);
  std::size_t at = 0;
  while ((at = snippet.find("background-color:", at)) != std::string::npos) {
    snippet.replace(at, 17, "/*background-color:*/");
    at += 21;
  }
  if (std::size_t pre = snippet.find("<pre"); pre != std::string::npos) {
    snippet.replace(pre, 4, "<pre id=\"streamed-code-" + std::to_string(code_block_counter_) + "\" data-raw=\"\"");
  }
  out += "<div class=\"code-block-wrapper\">";
  out += snippet;
  out += "<code style=\"white-space: pre-wrap;\">";
}

void MarkdownStreamer::send_plain(std::string_view line, std::size_t end, std::string& out) {
  append_highlighted_range(out, {{code_highlighter_->base_style(), line}}, code_partial_emitted_, end);
}

bool MarkdownStreamer::send_growing(std::string_view line, bool finish, std::string& out) {
  std::size_t from = 0;
  auto regions = code_highlighter_->highlight_growing(line, code_growing_, finish, from);
  if (regions && from > code_partial_emitted_) {
    // Tokens taken up past what was sent (a pattern's capture reached ahead):
    // the line once more from its start.
    code_growing_ = GrowingLine{};
    regions = code_highlighter_->highlight_growing(line, code_growing_, finish, from);
  }
  if (!regions) return false;
  append_highlighted_range(out, *regions, code_partial_emitted_ - from, line.size() - from);
  return true;
}

void MarkdownStreamer::finish_code_line(std::string_view line, std::string& out) {
  if (past_cap_) {
    append_escaped_html(out, line.substr(std::min(code_partial_emitted_, line.size())));
  } else if (code_partial_plain_) {
    // The grammar failed on this line's beginning; the parse state stays as it
    // was before the line, as for any line it fails on.
    send_plain(line, line.size(), out);
  } else if (code_partial_emitted_ > 0 && code_highlighter_->has_grammar()) {
    if (!send_growing(line, true, out)) send_plain(line, line.size(), out);
  } else {
    auto regions = code_highlighter_->highlight_or_plain(line);
    append_highlighted_range(out, regions, code_partial_emitted_, line.size());
  }
  code_growing_ = GrowingLine{};
  code_partial_emitted_ = 0;
  code_partial_plain_ = false;
}

void MarkdownStreamer::emit_complete_lines(std::string& out) {
  std::size_t start = 0;
  std::size_t nl;
  while ((nl = code_line_buffer_.find('\n', start)) != std::string::npos && !should_stop()) {
    check_budget(out);
    finish_code_line(std::string_view(code_line_buffer_.data() + start, nl + 1 - start), out);
    start = nl + 1;
  }
  code_line_buffer_.erase(0, start);
}

void MarkdownStreamer::emit_partial_line(std::string& out) {
  std::string_view line = code_line_buffer_;
  if (line.size() <= code_partial_emitted_) return;
  if (past_cap_) {
    append_escaped_html(out, line.substr(code_partial_emitted_));
    code_partial_emitted_ = line.size();
    return;
  }
  if (code_partial_plain_ || !code_highlighter_->has_grammar()) {
    // Nothing to work out: the bytes go as they come.
    send_plain(line, line.size(), out);
    code_partial_emitted_ = line.size();
    return;
  }
  // A character cut by the piece waits for its other bytes.
  std::size_t lead = line.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    if ((static_cast<unsigned char>(line[--lead]) & 0xC0) != 0x80) break;
  }
  line = line.substr(0, line.size() - util::utf8_unfinished_tail(line.substr(lead)).value_or(0));
  if (line.size() > LineHighlighter::MAX_HIGHLIGHTED_LINE) {
    // Past the cap already: the whole render shows this line plain, and so
    // does the stream from here on.
    code_partial_plain_ = true;
    send_plain(line, line.size(), out);
    code_partial_emitted_ = line.size();
    return;
  }
  if (line.size() > CODE_COLOUR_AHEAD) return;  // held until the line's end shows its length
  if (line.size() < code_partial_emitted_ + CODE_SEND_STEP) return;
  // The line so far, taken up near where the last piece ended, so its colours
  // are the ones the finished line gets as far as the text so far decides
  // them; the committed state meets the line once, when it ends.
  if (!send_growing(line, false, out)) {
    code_partial_plain_ = true;
    send_plain(line, line.size(), out);
  }
  code_partial_emitted_ = line.size();
}

void MarkdownStreamer::close_code_block(std::string& out) {
  if (!code_line_buffer_.empty()) {
    finish_code_line(code_line_buffer_, out);
    code_line_buffer_.clear();
  }
  if (!code_end_deferred_) append_code_block_end(out, code_block_counter_, code_content_);
  code_end_deferred_ = false;
  in_code_block_ = false;
  tilde_run_ = tilde_indent_ = 0;
  tilde_skip_line_ = false;
  tilde_line_start_ = true;
  code_language_.clear();
  code_highlighter_.reset();
  code_growing_ = GrowingLine{};
  code_partial_emitted_ = 0;
  code_partial_plain_ = false;
}

bool MarkdownStreamer::defer_code_lines(std::string& out) {
  // Only a block whose lines are all still to send, under a grammar. Small
  // blocks too: a few lines of a script under its grammar take longer to
  // colour than to hand over, and documents hold hundreds of them.
  if (past_cap_ || !parallel_highlighting_ || code_partial_emitted_ > 0 || code_partial_plain_ ||
      !code_highlighter_->has_grammar() || code_line_buffer_.empty()) {
    return false;
  }
  // Within the bound even at its most, so every check the lines would have
  // met in line passes as it would have.
  // A block whose lines all go to the thread (none was sent by an earlier
  // call) is ended there too: the base64 of its code, as long as the code
  // and a third, is work the call need not do itself.
  const bool ends_apart = code_line_buffer_.size() == code_content_.size();
  std::size_t bound = code_line_buffer_.size() * MAX_HTML_PER_CODE_BYTE;
  if (ends_apart) bound += code_block_end_bound(code_content_.size());
  if (rendered_bytes_ + out.size() + deferred_bound_ + bound > max_rendered_bytes_) {
    // The blocks in the threads' hands count at their most until their HTML
    // is in, which is mostly a third of that: once it is, what is left may
    // hold this block too. Else an answer with more than a megabyte or so of
    // code would colour all its later blocks in line, one after another.
    if (!deferred_ || rendered_bytes_ + out.size() + bound > max_rendered_bytes_) return false;
    join_deferred_code(out);
    if (rendered_bytes_ + out.size() + bound > max_rendered_bytes_) return false;
  }
  send_segment_batch();  // the parts go in the order of their places
  const std::size_t cost = code_line_buffer_.size() * CODE_COST_PER_BYTE;
  auto job = std::make_shared<DeferredHtml>(
      [highlighter = std::move(*code_highlighter_), code = std::move(code_line_buffer_),
       end = ends_apart ? std::optional<std::uint32_t>(code_block_counter_) : std::nullopt](
          const std::atomic<bool>& stop) mutable -> std::expected<std::string, MarkdownError> {
        std::string html = highlighted_lines(highlighter, code, stop);
        if (end) append_code_block_end(html, *end, code);  // a stopped call's block ends as well, as in line
        return html;
      },
      cost);
  code_end_deferred_ = ends_apart;
  code_line_buffer_.clear();
  if (!deferred_) deferred_ = std::make_shared<DeferredHtmlQueue>();
  deferred_->add(std::move(job), deferred_);
  deferred_at_.push_back(out.size());
  deferred_bound_ += bound;
  return true;
}

bool MarkdownStreamer::defer_segment(std::string& text, const std::string& earlier_links, std::string& out) {
  // Only text whose render reads nothing that the segments before it change:
  // no footnote (the labels defined so far) and no custom block (the block
  // counter). Its LaTeX fragments are built in a cache of its own, the same
  // as the streamer's would hold.
  if (!segments_apart_ || text.find("[^") != std::string::npos || text.find("block:") != std::string::npos) {
    return false;
  }
  if (!segment_batch_.empty() && (segment_batch_at_ != out.size() || segment_batch_bytes_ >= SEGMENT_BATCH_BYTES)) {
    send_segment_batch();
  }
  if (segment_batch_.empty()) {
    segment_batch_at_ = out.size();
    segment_batch_bytes_ = 0;
  }
  segment_batch_bytes_ += text.size();
  segment_batch_.push_back({std::move(text), earlier_links});
  segments_deferred_ = true;
  return true;
}

void MarkdownStreamer::send_segment_batch() {
  if (segment_batch_.empty()) return;
  std::size_t cost = 0;
  for (const auto& [text, links] : segment_batch_) {
    bool fenced = text.find("```") != std::string::npos || text.find("~~~") != std::string::npos;
    cost += text.size() * (fenced ? CODE_COST_PER_BYTE : 1);  // the parser's blocks are highlighted in its render
  }
  auto job = std::make_shared<DeferredHtml>(
      [texts = std::move(segment_batch_), theme = theme_, options = parser_options_](
          const std::atomic<bool>& stop) -> std::expected<std::string, MarkdownError> {
        std::string html;
        LatexCache cache;
        std::uint32_t counter = 0;
        for (const auto& [text, links] : texts) {
          if (stop.load(std::memory_order_relaxed)) break;
          RenderContext ctx{theme, options, &cache, &counter};
          ctx.link_definitions = links.empty() ? nullptr : &links;
          auto one = render_markdown_segment(text, ctx, true);
          if (!one) return std::unexpected(std::move(one.error()));
          html += *one;
        }
        return html;
      },
      cost);
  segment_batch_.clear();
  if (!deferred_) deferred_ = std::make_shared<DeferredHtmlQueue>();
  deferred_->add(std::move(job), deferred_);
  deferred_at_.push_back(segment_batch_at_);
}

void MarkdownStreamer::join_deferred_code(std::string& out) {
  send_segment_batch();
  if (!deferred_) return;
  auto queue = std::move(deferred_);
  auto at = std::move(deferred_at_);
  deferred_.reset();
  deferred_at_.clear();
  deferred_bound_ = 0;
  // A stopped call's output is incomplete anyway: the blocks not yet done
  // stop between lines.
  while (auto job = queue->take(false)) {
    if (should_stop()) queue->stopped.store(true, std::memory_order_relaxed);
    job->run(queue->stopped);
  }
  if (should_stop()) queue->stopped.store(true, std::memory_order_relaxed);
  for (const auto& job : queue->jobs) {
    job->done.wait(false, std::memory_order_acquire);
    if (job->error) std::rethrow_exception(job->error);
    if (job->failure) segment_failed_ = true;  // only a segment fails so; `run` does the call again in line
  }
  // The call's own HTML between the parts made apart, in order.
  std::vector<std::string_view> texts;
  texts.reserve(at.size() * 2 + 1);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    texts.push_back(std::string_view(out).substr(copied, at[i] - copied));
    texts.push_back(queue->jobs[i]->html);
    copied = at[i];
  }
  texts.push_back(std::string_view(out).substr(copied));
  // With room for the segment a whole text's flush renders after this
  // (its last), which would otherwise copy the whole HTML once more.
  std::size_t joined = 0;
  for (std::string_view text : texts) joined += text.size();
  out = joined_text(texts, COPY_STRETCH_BYTES, highlight_pool(), highlight_threads(), joined / JOINED_ROOM_FRACTION);
}

void MarkdownStreamer::add_code(std::string_view code, bool closes, std::string& out) {
  code_line_buffer_.append(code);
  code_content_.append(code);
  if (closes) {
    if (defer_code_lines(out)) {
      close_code_block(out);
      return;
    }
    emit_complete_lines(out);
    if (stopped_) return;  // the lines left are not rendered at all
    close_code_block(out);
    return;
  }
  emit_complete_lines(out);
  if (!stopped_) emit_partial_line(out);
}

void MarkdownStreamer::code_step(std::string_view& rest, bool final, std::string& out) {
  if (tilde_run_ > 0) return tilde_code_step(rest, final, out);
  std::size_t close = rest.find(FENCE);
  if (close != std::string_view::npos) {
    std::string_view code = rest.substr(0, close);
    rest = rest.substr(close + FENCE.size());
    add_code(code, true, out);
    return;
  }
  std::size_t hold = final ? 0 : held_prefix(rest, FENCE);
  std::string_view code = rest.substr(0, rest.size() - hold);
  carry_.assign(rest.substr(rest.size() - hold));
  rest = {};
  add_code(code, false, out);
}

// A tilde block's lines, each less the spaces before its opening fence, up
// to its closing line; backtick runs and think tags in it are its text.
void MarkdownStreamer::tilde_code_step(std::string_view& rest, bool final, std::string& out) {
  std::string code;
  while (!rest.empty()) {
    if (tilde_skip_line_ || !tilde_line_start_) {
      std::size_t nl = rest.find('\n');
      std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
      if (!tilde_skip_line_) code.append(rest.substr(0, end));
      rest.remove_prefix(end);
      if (nl != std::string_view::npos) {
        tilde_skip_line_ = false;
        tilde_line_start_ = true;
      }
      continue;
    }
    std::string_view ahead = rest.substr(0, MAX_FENCE_LINE + 1);
    std::size_t nl = ahead.find('\n');
    FenceLine kind = tilde_fence_line(ahead.substr(0, nl), nl != std::string_view::npos || final, tilde_run_, tilde_mark_);
    if (kind == FenceLine::Unknown) {
      carry_.assign(rest);  // at most a line's bound
      rest = {};
      break;
    }
    if (kind == FenceLine::Closes) {
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      add_code(code, true, out);
      return;
    }
    // Up to the fence's indent in columns: a tab that reaches past it leaves
    // the columns it has left as spaces.
    std::size_t column = 0, i = 0;
    while (i < rest.size() && column < tilde_indent_ && (rest[i] == ' ' || rest[i] == '\t')) {
      std::size_t width = rest[i] == '\t' ? 4 - column % 4 : 1;
      if (column + width > tilde_indent_) code.append(column + width - tilde_indent_, ' ');
      column += width;
      ++i;
    }
    rest.remove_prefix(i);
    tilde_line_start_ = false;
  }
  add_code(code, false, out);
}

void MarkdownStreamer::open_think_block(std::string_view tag, bool closes_in_input, std::string& out) {
  in_think_ = true;
  think_tag_ = std::string(tag);
  think_state_.emplace();
  think_state_->theme = theme_;
  think_state_->parser_options = parser_options_;
  std::string header(THINK_HEADER);
  header.replace(header.find("{}"), 2, closes_in_input ? "" : " is-thinking");
  out += header;
  think_header_open_ = true;
}

void MarkdownStreamer::close_think_block(std::string& out) {
  if (think_header_open_) out += "</div></div>";
  in_think_ = think_header_open_ = false;
  think_state_.reset();
  think_tag_.clear();
}

void MarkdownStreamer::think_step(std::string_view& rest, bool final, std::string& out) {
  std::string closing = "</" + think_tag_ + ">";
  std::size_t close = rest.find(closing);
  if (close == std::string_view::npos) {
    std::size_t hold = final ? 0 : held_prefix(rest, closing);
    process_think_text(rest.substr(0, rest.size() - hold), out);
    carry_.assign(rest.substr(rest.size() - hold));
    rest = {};
    return;
  }
  process_think_text(rest.substr(0, close), out);
  finish_think_text(out);
  close_think_block(out);
  rest = rest.substr(close + closing.size());
}

std::string MarkdownStreamer::render_think_or_pre(std::string_view text) {
  if (past_cap_) {
    std::string plain;
    append_plain_text(plain, text);
    return plain;
  }
  ThinkState& st = *think_state_;
  RenderContext ctx{st.theme, st.parser_options, &st.latex_cache, &st.block_counter};
  auto html = render_think_segment(text, ctx);
  if (!html) return "<pre>" + escape_html_text(text) + "</pre>";
  return std::move(*html);
}

// Reasoning text is cut where the answer's markdown is, at blank lines that
// end every block before them; a fence inside it is the parser's, and a blank
// line in its code is the block's.
void MarkdownStreamer::process_think_text(std::string_view text, std::string& out) {
  if (!think_state_) return;
  ThinkState& st = *think_state_;
  st.content.append(text);
  st.code.forget_ranges_before(std::max(st.blank_scan, st.start));
  st.code.read(st.content, TextEnd::More);
  while (auto cut = next_segment_end(st.content, st.start, st.blank_scan, st.segments, st.code)) {
    // A long reasoning text is many segments: a stop is honoured between them.
    if (should_stop()) break;
    std::string segment = st.content.substr(st.start, *cut - st.start);
    st.start = st.blank_scan = *cut;
    st.segments = SegmentScan{};
    st.segments.pos = *cut;
    out += render_think_or_pre(segment);
  }
  if (st.start > 0 && st.start * 2 >= st.content.size()) {
    st.content.erase(0, st.start);
    st.code.drop_front(st.start);
    st.blank_scan -= std::min(st.blank_scan, st.start);
    st.segments.pos -= std::min(st.segments.pos, st.start);
    st.start = 0;
  }
}

void MarkdownStreamer::finish_think_text(std::string& out) {
  if (!think_state_) return;
  ThinkState& st = *think_state_;
  if (st.start >= st.content.size() || should_stop()) return;
  std::string rest = st.content.substr(st.start);
  st.content.clear();
  st.start = st.blank_scan = 0;
  st.segments = SegmentScan{};
  st.code = CodeScan{false, true};
  out += render_think_or_pre(rest);
}

BlockShape MarkdownStreamer::new_block_shape(std::string_view prefix, std::string tag, std::vector<std::string> classes,
                                           json::Json attributes) {
  ++block_counter_;
  return BlockShape{std::string(prefix) + ":" + std::to_string(block_counter_), std::move(tag), std::move(classes),
                   std::move(attributes)};
}

BlockShape MarkdownStreamer::block_shape_for_tag(cmark_node* node) {
  using json::Json;
  auto kind = [](std::string_view k) { return Json{{"data-kind", k}}; };
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH: return new_block_shape("paragraph", "p", {"prose"}, kind("paragraph"));
    case CMARK_NODE_HEADING: {
      int level = cmark_node_get_heading_level(node);
      return new_block_shape("heading", "h" + std::to_string(level), {"prose"},
                            Json{{"data-kind", "heading"}, {"level", level}});
    }
    case CMARK_NODE_BLOCK_QUOTE: return new_block_shape("blockquote", "blockquote", {"prose"}, kind("blockquote"));
    case CMARK_NODE_CODE_BLOCK: {
      int len = 0, offset = 0;
      char ch = 0;
      std::string language = "text";
      if (cmark_node_get_fenced(node, &len, &offset, &ch)) {
        const char* info = cmark_node_get_fence_info(node);
        language = info ? info : "";
      }
      return new_block_shape("code", "pre", {"code"}, Json{{"data-kind", "code"}, {"language", language}});
    }
    case CMARK_NODE_LIST:
      if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
        return new_block_shape("ordered-list", "ol", {"prose"},
                              Json{{"data-kind", "list"}, {"ordered", true}, {"start", cmark_node_get_list_start(node)}});
      }
      return new_block_shape("unordered-list", "ul", {"prose"}, Json{{"data-kind", "list"}, {"ordered", false}});
    case CMARK_NODE_ITEM: return new_block_shape("list-item", "li", {"prose"}, kind("list-item"));
    case CMARK_NODE_EMPH: return new_block_shape("emphasis", "em", {}, kind("emphasis"));
    case CMARK_NODE_STRONG: return new_block_shape("strong", "strong", {}, kind("strong"));
    case CMARK_NODE_LINK: {
      const char* url = cmark_node_get_url(node);
      const char* title = cmark_node_get_title(node);
      std::string href = url ? url : "";
      Json attributes{{"data-kind", "link"}, {"title", title ? title : ""}};
      // Addresses follow the sanitiser's scheme list on this path too; a link
      // without one has no href, since an empty one reloads the page.
      if (!href.empty() && is_allowed_url(href, UrlUse::Link)) attributes["href"] = href;
      return new_block_shape("link", "a", {}, std::move(attributes));
    }
    case CMARK_NODE_IMAGE: {
      const char* url = cmark_node_get_url(node);
      const char* title = cmark_node_get_title(node);
      std::string src = url ? url : "";
      if (!is_allowed_url(src, UrlUse::Image)) src.clear();
      Json attributes{{"data-kind", "image"}, {"src", src}, {"title", title ? title : ""}};
      if (is_remote_url(src)) {
        // Remote images wait for the user's request before the page loads them.
        attributes["src"] = "";
        attributes["data-remote-src"] = src;
      }
      return new_block_shape("image", "img", {"prose"}, std::move(attributes));
    }
    default: break;
  }
  std::string_view type = node_type_name(node);
  if (cmark_node_get_type(node) == CMARK_NODE_FOOTNOTE_DEFINITION) return new_block_shape("span", "span", {}, kind("inline"));
  if (type == "table") return new_block_shape("table", "table", {"table"}, kind("table"));
  // The head row of a table is a node of its own kind, holding the head cells.
  if (type == "table_header" || (type == "table_row" && cmark_gfm_extensions_get_table_row_is_header(node))) {
    return new_block_shape("table-head", "thead", {}, kind("table-head"));
  }
  if (type == "table_row") return new_block_shape("table-row", "tr", {}, kind("table-row"));
  if (type == "table_cell") return new_block_shape("table-cell", "td", {}, kind("table-cell"));
  if (type == "strikethrough") return new_block_shape("strikethrough", "del", {}, kind("strikethrough"));
  return new_block_shape("span", "span", {}, kind("inline"));
}

}  // namespace zarvo::commands::renderer
