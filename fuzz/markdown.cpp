// Markdown and HTML from a model or a page: the one-shot renderer, the
// streamer fed in small pieces, the tag pre-pass, the sanitiser and the
// HTML-to-markdown converter must take any bytes without crashing; where the
// code of a text lies must not depend on how the text was cut, and the tag
// escape changes nothing but tags; the converter's markdown is UTF-8, as
// the parser hands it the page's text, with none of the bytes it marks its
// own places with left in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/renderer/code_scan.h"
#include "commands/renderer/html_to_markdown.h"
#include "commands/renderer/markdown_streamer.h"
#include "commands/renderer/sanitizer.h"
#include "commands/renderer/tag_escape.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo::commands::renderer;
  if (size == 0) return 0;
  // The first byte chooses the piece size of the streamed run.
  std::size_t piece = 1 + data[0] % 13;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto streamer = MarkdownStreamer::create("InspiredGitHub");
  if (!streamer) return 0;
  for (std::size_t i = 0; i < text.size(); i += piece) (void)streamer->process_chunk(text.substr(i, piece));
  (void)streamer->flush();
  auto whole = MarkdownStreamer::create("base16-ocean.dark");
  (void)whole->process_chunk(text);
  (void)whole->flush();
  // The one-shot render, which may read the whole text's link definitions first.
  auto one_shot = MarkdownStreamer::create("InspiredGitHub");
  (void)one_shot->process_whole(text);
  // The tag escape only writes "<" and ">" as references (taking a
  // backslash that escaped one): no other byte is lost, added or moved.
  auto bare = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 4, "&lt;") == 0 || s.compare(i, 4, "&gt;") == 0) {
        out += s[i + 1] == 'l' ? '<' : '>';
        i += 3;
      } else if (s[i] != '\\') {
        out += s[i];
      }
    }
    return out;
  };
  if (bare(escape_unknown_html_tags(text)) != bare(text)) __builtin_trap();
  // The answer's scan, and the reasoning's, which reads backtick fences too.
  for (bool backtick_fences : {false, true}) {
    CodeScan whole_scan(false, backtick_fences), piece_scan(false, backtick_fences);
    whole_scan.read(text, TextEnd::End);
    for (std::size_t i = 0; i < text.size(); i += piece) piece_scan.read(text.substr(0, i + piece), TextEnd::More);
    piece_scan.read(text, TextEnd::End);
    const auto& a = whole_scan.ranges();
    const auto& b = piece_scan.ranges();
    if (a.size() != b.size()) __builtin_trap();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].begin != b[i].begin || a[i].end != b[i].end) __builtin_trap();
    }
  }
  (void)sanitize_rendered_html(text);
  if (!zarvo::util::is_valid_utf8(convert_html_to_markdown(text))) __builtin_trap();
  return 0;
}
