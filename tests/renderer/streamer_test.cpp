// The incremental path: what each piece of a streamed answer gives back, and
// what flush closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "commands/renderer/markdown_streamer.h"
#include "util/base64.h"

namespace zarvo::commands::renderer {
namespace {

MarkdownStreamer light() { return *MarkdownStreamer::create("InspiredGitHub"); }

std::string chunk(MarkdownStreamer& s, std::string_view text) {
  auto out = s.process_chunk(text);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? out->html : "";
}

// Everything a stream gives back, pieces then flush.
std::string stream_all(const std::vector<std::string_view>& pieces) {
  auto s = light();
  std::string html;
  for (auto p : pieces) html += chunk(s, p);
  auto rest = s.flush();
  EXPECT_TRUE(rest.has_value());
  return html + (rest ? *rest : "");
}

const std::string OPEN_1 =
    "<div class=\"code-block-wrapper\"><pre id=\"streamed-code-1\" data-raw=\"\" "
    "style=\"/*background-color:*/#ffffff;\">\n<code style=\"white-space: pre-wrap;\">";

std::string data_span(int n, std::string_view code) {
  return "<span class=\"code-block-data\" style=\"display:none;\" data-block-id=\"streamed-code-" + std::to_string(n) +
         "\" data-raw-content=\"" + util::base64_encode(code) + "\"></span>";
}

TEST(MarkdownStreamer, ThemesAreLookedUpByExactName) {
  EXPECT_TRUE(MarkdownStreamer::create("InspiredGitHub").has_value());
  EXPECT_TRUE(MarkdownStreamer::create("base16-ocean.dark").has_value());
  auto missing = MarkdownStreamer::create("inspiredgithub");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Syntax highlighting theme not found: inspiredgithub");
  EXPECT_EQ(missing.error().debug(), "ThemeNotFound(inspiredgithub)");
}

TEST(MarkdownStreamer, ParagraphWaitsThenPrecedesTheCodeBlock) {
  auto s = light();
  auto first = s.process_chunk("Hello\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->html, "");
  EXPECT_FALSE(first->produced);
  auto second = s.process_chunk("```zzz\nlet x = 1;\n```");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->produced);
  EXPECT_EQ(second->html, "<p>Hello</p>\n" + OPEN_1 + "<span style=\"color:#323232\">let x = 1;\n</span>" +
                              "</code></pre></div>" + data_span(1, "let x = 1;\n"));
  EXPECT_EQ(*s.flush(), "");
}

TEST(MarkdownStreamer, SegmentsEndAtBlankLinesThatDoNotContinueAList) {
  struct Case {
    std::string text;
    std::string expected;  // HTML given back before flush
  } cases[] = {
      {"one\n\ntwo", "<p>one</p>\n"},
      {"- a\n\n- b\n\nafter", "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n"},
      {"1. a\n\n2. b\n\nx", "<ol>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ol>\n"},
      {"1) a\n\n2) b", ""},  // a closing parenthesis numbers items as a full stop does
      {"1) a\n\n2) b\n\nx", "<ol>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ol>\n"},
      {"a\n\n-word", "<p>a</p>\n"},
      {"a\n\n    code", "<p>a</p>\n"},
      {"a\r\n\r\nb", ""},  // carriage returns: no blank line
  };
  for (const auto& c : cases) {
    auto s = light();
    EXPECT_EQ(chunk(s, c.text), c.expected) << c.text;
  }
}

TEST(MarkdownStreamer, UnfinishedCodeLineIsSentOnceAcrossCalls) {
  auto s = light();
  std::string html = chunk(s, "```zzz\nabc");
  EXPECT_EQ(html, OPEN_1 + "<span style=\"color:#323232\">abc</span>");
  EXPECT_EQ(chunk(s, "def\n"), "<span style=\"color:#323232\">def\n</span>");
  EXPECT_EQ(chunk(s, "```\n"), "</code></pre></div>" + data_span(1, "abcdef\n"));
}

// The text inside the spans of streamed code, tags dropped and entities read.
std::string span_text(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  for (auto [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at; (at = out.find(entity)) != std::string::npos;) out.replace(at, std::string_view(entity).size(), ch);
  }
  return out;
}

TEST(MarkdownStreamer, LongCodeLinesInPiecesKeepEveryByteOnce) {
  auto s = light();
  std::string html = chunk(s, "```js\n");
  std::string line;
  for (int i = 0; i < 400; ++i) line += "a" + std::to_string(i) + "=b<c;";
  for (std::size_t i = 0; i < line.size(); i += 7) html += chunk(s, line.substr(i, 7));
  html += chunk(s, "\nlet x = 'y';\n```");
  std::size_t code = html.find("<code");
  std::size_t end = html.find("</code>");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(span_text(html.substr(code, end - code)), line + "\nlet x = 'y';\n");
  EXPECT_NE(html.find(data_span(1, line + "\nlet x = 'y';\n")), std::string::npos);
}

// The colour of each character of highlighted code, in order.
std::vector<std::string> char_colours(std::string_view html) {
  std::vector<std::string> out;
  constexpr std::string_view OPEN = "<span style=\"color:#";
  for (std::size_t at = 0; (at = html.find(OPEN, at)) != std::string_view::npos;) {
    std::string colour(html.substr(at + OPEN.size(), 6));
    std::size_t text = html.find('>', at) + 1;
    std::size_t end = html.find("</span>", text);
    for (std::size_t i = text; i < end; ++i) {
      if (html[i] == '&') i = html.find(';', i);
      out.push_back(colour);
    }
    at = end;
  }
  return out;
}

TEST(MarkdownStreamer, UnfinishedLineIsColouredAsAWholeLineSoFar) {
  const std::string line = "let total = count + 1; // the comment stays grey\n";
  std::string whole = stream_all({"```ts\n" + line + "```"});
  std::vector<std::string_view> pieces{"```ts\n"};
  for (std::size_t i = 0; i < line.size(); ++i) pieces.push_back(std::string_view(line).substr(i, 1));
  pieces.push_back("```");
  std::string streamed = stream_all(pieces);
  auto a = char_colours(whole), b = char_colours(streamed);
  ASSERT_EQ(a.size(), line.size());
  ASSERT_EQ(b.size(), line.size());
  // Once the comment marker is whole, every character is already
  // comment-coloured when it is sent: the line so far decides it.
  std::size_t comment = line.find("//") + 2;
  for (std::size_t i = comment; i < line.size(); ++i) EXPECT_EQ(b[i], a[i]) << i << " in " << streamed;
}

TEST(MarkdownStreamer, LongLineInPiecesIsColouredAsTheWholeLineSoFar) {
  // Lines many sending steps long, a byte at a time: each step takes the line
  // up near where the last ended, so the comment one line ends with is
  // coloured as a comment, and the block comment the next one opens colours
  // the line after it as the whole render does.
  std::string statements;
  for (int i = 0; i < 30; ++i) statements += "f(a" + std::to_string(i) + ", 'é'); ";
  const std::string first = statements + "// a comment that runs on for a while\n";
  const std::string second = statements + "/* a block comment opens\n";
  const std::string third = "still inside */ let y = 2;\n";
  const std::string code = first + second + third;
  std::string whole = stream_all({"```ts\n" + code + "```"});
  std::vector<std::string_view> pieces{"```ts\n"};
  for (std::size_t i = 0; i < code.size(); ++i) pieces.push_back(std::string_view(code).substr(i, 1));
  pieces.push_back("```");
  std::string streamed = stream_all(pieces);
  EXPECT_NE(streamed.find(data_span(1, code)), std::string::npos);
  std::string text = span_text(streamed.substr(0, streamed.find("</code>")));
  EXPECT_EQ(text.substr(text.size() - code.size()), code);  // every byte once, the cut characters whole
  auto a = char_colours(whole), b = char_colours(streamed);  // a colour per byte
  ASSERT_EQ(a.size(), code.size());
  ASSERT_EQ(b.size(), code.size());
  for (std::size_t i = first.find("//") + 2; i < first.size(); ++i) EXPECT_EQ(b[i], a[i]) << i;
  for (std::size_t i = code.size() - third.size(); i < code.size(); ++i) EXPECT_EQ(b[i], a[i]) << i;
}

TEST(MarkdownStreamer, HighlightedCodeLineIsSentInSteps) {
  auto s = light();
  // Under a grammar an unfinished line waits for its end or a step's worth of
  // bytes, and then comes in the colours of the line so far.
  EXPECT_EQ(chunk(s, "```ts\nlet x"), OPEN_1);
  std::string line = chunk(s, " = 1;\n");
  EXPECT_EQ(span_text(line), "let x = 1;\n");
  EXPECT_NE(line.find("<span style=\"color:#"), line.rfind("<span style=\"color:#")) << line;  // more than one colour
  std::string long_line(80, 'a');
  long_line[64] = '\xC3';  // é, cut between two pieces: it waits for its second byte
  long_line[65] = '\xA9';
  EXPECT_EQ(span_text(chunk(s, long_line.substr(0, 65))), std::string(64, 'a'));
  EXPECT_EQ(span_text(chunk(s, long_line.substr(65) + "\n")), long_line.substr(64) + "\n");
}

TEST(MarkdownStreamer, LongUnfinishedLineWaitsUntilItsLengthIsKnown) {
  // Past a few kilobytes an unfinished line is held until its end shows
  // whether it is highlighted at all: one under the cap then comes in the
  // whole render's colours, one past the cap plain from the cap on, as the
  // whole render shows it (only what was sent before the hold keeps colour).
  constexpr std::size_t ahead = 4 * 1024;
  auto js_line = [](std::size_t bytes) {
    std::string line;
    for (int i = 0; line.size() < bytes; ++i) line += "let v" + std::to_string(i) + " = f('x'); ";
    return line;
  };
  struct Case {
    std::size_t bytes;
    std::size_t sent_while_unfinished;  // the most bytes of the line out before its end or the cap
  } cases[] = {{10 * 1024, ahead}, {LineHighlighter::MAX_HIGHLIGHTED_LINE + 3000, ahead}};
  for (const auto& c : cases) {
    const std::string line = js_line(c.bytes);
    const std::string whole = stream_all({"```js\n" + line + "\n```"});
    auto s = light();
    std::string streamed = chunk(s, "```js\n");
    std::size_t most_sent = 0;
    for (std::size_t i = 0; i < line.size(); i += 256) {
      streamed += chunk(s, std::string_view(line).substr(i, 256));
      if (i + 256 <= LineHighlighter::MAX_HIGHLIGHTED_LINE) most_sent = char_colours(streamed).size();
    }
    streamed += chunk(s, "\n```");
    streamed += *s.flush();
    EXPECT_LE(most_sent, c.sent_while_unfinished) << line.size();
    auto a = char_colours(whole), b = char_colours(streamed);
    ASSERT_EQ(a.size(), line.size() + 1);
    ASSERT_EQ(b.size(), line.size() + 1);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    if (line.size() <= LineHighlighter::MAX_HIGHLIGHTED_LINE) {
      for (std::size_t i = most_sent; i < a.size(); ++i) EXPECT_EQ(b[i], a[i]) << i;
    }
    EXPECT_LE(differing, ahead) << line.size();
  }
}

TEST(MarkdownStreamer, BlocksHighlightedApartGiveTheSameHtml) {
  // Blocks highlighted on the worker threads give the bytes the same blocks
  // highlighted in line give, whole or in pieces (a block begun in an earlier
  // piece goes on from its state there), and near the output bound.
  auto file = [](const char* name) {
    std::ifstream in(std::string(ZARVO_TEXTMATE_CORPUS) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string css, sql;
  for (int i = 0; i < 40; ++i) css += ".c" + std::to_string(i) + " { margin: " + std::to_string(i) + "px; color: #0a0b0c; } ";
  for (int i = 0; i < 40; ++i) sql += (i ? ", SUM(t" : "SELECT SUM(t") + std::to_string(i) + ".v) AS s" + std::to_string(i);
  std::string comment = "/* a comment of many lines\n";  // a state that outlives its lines
  for (int i = 0; i < 40; ++i) comment += "   line " + std::to_string(i) + " of the comment, <b> kept as text\n";
  comment += "*/ let after = 1;\n";
  std::string text;
  for (int round = 0; round < 3; ++round) {
    text += "```ts\n" + comment + "```\n\n";
    for (auto [language, name] : {std::pair{"c", "sample.c"}, {"json", "sample.json"}, {"py", "sample.py"},
                                  {"sh", "sample.sh"}, {"ts", "sample.ts"}}) {
      text += "Text " + std::to_string(round) + " before *" + name + "*:\n\n```" + language + "\n" + file(name) + "```\n\n";
    }
    text += "- item\n\n  ```css\n  " + css + "\n  ```\n\n```sql\n" + sql + " FROM t;\n```\n";
    text += "```ts\n/* a comment that the block closes inside\nstill a comment ``` after\n\n```zzz\nplain <b>\n```\n\n";
    // Blocks of a line or two, as documents hold hundreds of.
    text += "```js\nlet a = `x${1}`;\n```\n\n```sh\nls -la | grep \"<b>\"\n```\n\n```c\n#include <a.h>\n```\n";
  }
  auto render = [&](bool parallel, std::size_t piece, std::size_t bound) {
    auto s = light();
    s.set_parallel_highlighting(parallel);
    if (parallel) s.set_stop_check([] { return false; });  // asked, never stopping
    s.set_max_rendered_bytes(bound);
    std::vector<std::string> calls;  // each call's HTML, or its error
    for (std::size_t i = 0; i < text.size(); i += piece) {
      auto out = s.process_chunk(std::string_view(text).substr(i, piece));
      calls.push_back(out ? out->html : "error: " + out.error().text());
    }
    auto rest = s.flush();
    calls.push_back(rest ? *rest : "error: " + rest.error().text());
    return calls;
  };
  const auto in_line = render(false, text.size(), MarkdownStreamer::MAX_RENDERED_BYTES);
  ASSERT_NE(in_line[0].find("color:#"), std::string::npos);
  const std::size_t size = in_line[0].size() + in_line[1].size();
  for (std::size_t piece : {text.size(), std::size_t{3000}, std::size_t{700}}) {
    for (std::size_t bound : {MarkdownStreamer::MAX_RENDERED_BYTES, size * 2 / 3, size - 1}) {
      auto expected = render(false, piece, bound);
      EXPECT_EQ(render(true, piece, bound), expected) << piece << " " << bound;
      // Past the bound the rest is plain: never an error, and less HTML once
      // blocks are left to go plain (just below the whole size, the bound is
      // passed by the last line and nothing is left).
      EXPECT_FALSE(std::any_of(expected.begin(), expected.end(), [](const auto& c) { return c.starts_with("error:"); }))
          << piece << " " << bound;
      std::size_t total = 0;
      for (const auto& c : expected) total += c.size();
      if (bound <= size * 2 / 3) {
        EXPECT_LT(total, size) << piece << " " << bound;
      }
    }
  }
}

TEST(MarkdownStreamer, SegmentsRenderedApartGiveTheSameHtml) {
  // A large call's segments, rendered on the worker threads, give the bytes
  // the call gives rendering them in line, whole or in pieces, with what the
  // segments before a segment decide (footnotes defined earlier, numbered
  // custom blocks, LaTeX met before) and past the output bound, where the
  // call fails with the size it had reached in line and leaves the counters
  // where the in-line call left them.
  std::string text = "[^early]: A note defined before the code below.\n\n```\nx\n```\n\n";
  for (int round = 0; round < 250; ++round) {
    const std::string n = std::to_string(round);
    text += "## Part " + n + "\n\nProse with *emphasis*, `code <T>`, ~~struck~~ and [a link](https://x.test/" + n + ").\n";
    text += "A second line of the paragraph, $x^" + n + "$ and $$y$$ inline.\n\n";
    text += "- item one\n- item two\n\n  ```py\n  print(" + n + ")\n  ```\n\n";
    text += "| a | b |\n|---|---|\n| " + n + " | <b>bold</b> |\n\n";
    text += "> quoted " + n + "\n\n1. first\n2. second\n\n";
    if (round % 7 == 3) text += "- ```block:note|Note " + n + "\n  inside the note\n  ```\n\n";
    if (round % 10 == 5) text += "A note[^n" + n + "] here.\n\n";
    if (round % 10 == 6) text += "[^n" + std::to_string(round - 1) + "]: The note of part " + n + ".\n\n";
    text += "```ts\nconst v" + n + " = f(" + n + ");\n```\n\n<div>raw " + n + "</div>\n\n";
  }
  text += "The last line refers to the early note[^early].\n";
  ASSERT_GT(text.size(), std::size_t{64 * 1024});
  auto render = [&](bool parallel, std::size_t piece, std::size_t bound) {
    auto s = light();
    s.set_parallel_highlighting(parallel);
    s.set_max_rendered_bytes(bound);
    std::vector<std::string> calls;  // each call's HTML or its error, and the counters after it
    auto counters = [&] { return " " + std::to_string(s.block_counter()) + " " + std::to_string(s.code_block_counter()); };
    for (std::size_t i = 0; i < text.size(); i += piece) {
      auto out = s.process_chunk(std::string_view(text).substr(i, piece));
      calls.push_back((out ? out->html : "error: " + out.error().text()) + counters());
    }
    auto rest = s.flush();
    calls.push_back((rest ? *rest : "error: " + rest.error().text()) + counters());
    // The same streamer once more from a new start: its blocks go on from
    // the counters the answer left.
    s.reset_incremental_state();
    s.set_max_rendered_bytes(MarkdownStreamer::MAX_RENDERED_BYTES);
    calls.push_back(chunk(s, "```block:note|After\nx\n```\n\n```\ny\n```\n") + counters());
    return calls;
  };
  const auto whole = render(false, text.size(), MarkdownStreamer::MAX_RENDERED_BYTES);
  ASSERT_NE(whole[0].find("<del>struck</del>"), std::string::npos);
  ASSERT_NE(whole[1].find("early note<sup"), std::string::npos) << whole[1];
  const std::size_t size = whole[0].size() + whole[1].size();
  for (std::size_t piece : {text.size(), text.size() / 3, std::size_t{20000}}) {
    for (std::size_t bound : {MarkdownStreamer::MAX_RENDERED_BYTES, size / 3, size * 2 / 3, size - 100}) {
      auto in_line = render(false, piece, bound);
      EXPECT_EQ(render(true, piece, bound), in_line) << piece << " " << bound;
      // Past the bound the rest is plain text: never an error.
      EXPECT_FALSE(std::any_of(in_line.begin(), in_line.end(), [](const auto& c) { return c.starts_with("error:"); }))
          << piece << " " << bound;
      const auto unbounded = render(false, piece, MarkdownStreamer::MAX_RENDERED_BYTES);
      if (bound <= size * 2 / 3) {
        EXPECT_NE(in_line, unbounded) << piece << " " << bound;
      }
      if (bound >= size) {
        EXPECT_EQ(in_line, unbounded) << piece << " " << bound;
      }
    }
  }
}

TEST(MarkdownStreamer, AWholeAnswerGivesWhatAChunkAndAFlushGive) {
  // The whole answer at once renders its last segment while the threads make
  // the call's other parts: the same bytes, failures and counters as a call
  // and a flush, for last segments that read what came before them
  // (footnotes, link definitions, custom blocks, LaTeX), that the flush has
  // more to do for (a held fence, an open block or reasoning), and near the
  // output bound, where either part may fail.
  std::string body = "[^early]: A note defined at the start.\n\n[ref]: https://x.test/ref\n\n";
  for (int round = 0; round < 200; ++round) {
    const std::string n = std::to_string(round);
    body += "## Part " + n + "\n\nProse with *emphasis* and [a link](https://x.test/" + n + ").\n\n";
    body += "```ts\nconst v" + n + " = f(" + n + ");\n```\n\n- item\n\n  ```py\n  print(" + n + ")\n  ```\n\n";
  }
  ASSERT_GT(body.size(), std::size_t{16 * 1024});
  const std::vector<std::string> tails = {
      "",
      "The last paragraph refers to the early note[^early] and a later one[^late], sees [ref].\n[^late]: Late.\n",
      "A formula $x^2$ and $$y$$ in the last paragraph.\n",
      "- ```block:note|Last\n  inside\n  ```\n- and ```py\n  x = 1\n  ```\n",
      "Ends on a fence of two backticks ``",
      "```cpp\nint open_block = 1;\n",
      "<think>reasoning never closed",
      "```block:note|Unclosed\nbody\n",
  };
  auto render = [](const std::string& text, std::size_t bound, bool whole) {
    auto s = light();
    s.set_max_rendered_bytes(bound);
    std::string chunk, rest;
    if (whole) {
      auto out = s.process_whole(text);
      chunk = out.chunk ? out.chunk->html : "error: " + out.chunk.error().text();
      if (out.chunk) rest = out.rest ? *out.rest : "error: " + out.rest.error().text();
    } else {
      auto out = s.process_chunk(text);
      chunk = out ? out->html : "error: " + out.error().text();
      if (out) {
        auto flushed = s.flush();
        rest = flushed ? *flushed : "error: " + flushed.error().text();
      }
    }
    return std::vector<std::string>{chunk, rest, std::to_string(s.block_counter()) + " " + std::to_string(s.code_block_counter())};
  };
  for (const auto& tail : tails) {
    const std::string text = body + tail;
    const auto full = render(text, MarkdownStreamer::MAX_RENDERED_BYTES, false);
    const std::size_t size = full[0].size() + full[1].size();
    ASSERT_FALSE(full[1].starts_with("error:")) << tail;
    for (std::size_t bound : {MarkdownStreamer::MAX_RENDERED_BYTES, size - 1, full[0].size() - 1}) {
      EXPECT_EQ(render(text, bound, true), render(text, bound, false)) << tail << " " << bound;
    }
  }
  // What the flush renders of the last paragraph is there.
  const auto notes = render(body + tails[1], MarkdownStreamer::MAX_RENDERED_BYTES, true);
  EXPECT_NE(notes[1].find("early note<sup"), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find("https://x.test/ref"), std::string::npos) << notes[1];
}

TEST(MarkdownStreamer, CodeBlocksAreNumberedAcrossFlushes) {
  auto s = light();
  std::string html = chunk(s, "```\n```\n```\n```\n");
  EXPECT_NE(html.find("streamed-code-1"), std::string::npos);
  EXPECT_NE(html.find("streamed-code-2"), std::string::npos);
  EXPECT_NE(html.find(data_span(1, "")), std::string::npos);  // empty block, empty raw content
  ASSERT_TRUE(s.flush());
  EXPECT_NE(chunk(s, "```\nx\n```").find("streamed-code-3"), std::string::npos);
}

TEST(MarkdownStreamer, MarkersSplitAcrossCallsStillOpenAndClose) {
  // Each stream is the same text cut at a different place; all must agree.
  const std::string text = "intro\n```zzz\ncode line\n```\nafter <think>why</think> end";
  const std::string whole = stream_all({text});
  ASSERT_NE(whole.find("streamed-code-1"), std::string::npos);
  ASSERT_NE(whole.find("think-block-main"), std::string::npos);
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    std::string split = stream_all({std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)});
    EXPECT_NE(split.find(data_span(1, "code line\n")), std::string::npos) << "cut at " << cut << ": " << split;
    EXPECT_NE(split.find("<div class=\"block-container reasoning is-collapsed"), std::string::npos) << cut;
    EXPECT_EQ(split.find("```"), std::string::npos) << cut;
    EXPECT_EQ(split.find("&lt;think"), std::string::npos) << cut;
    EXPECT_EQ(split.find("&lt;/think"), std::string::npos) << cut;
  }
}

// A backtick run before a think tag may open a code span; when the rest of
// the paragraph closes none, the tag opens its block all the same, wherever
// the pieces were cut.
TEST(MarkdownStreamer, ThinkTagAfterAnUnclosedBacktickStillOpens) {
  const std::string text = "It costs 5` and <think>why *x* and\n\nmore</think> done\n\nnext";
  const std::string whole = stream_all({text});
  EXPECT_TRUE(whole.starts_with("<p>It costs 5` and</p>\n<div class=\"block-container reasoning is-collapsed\""))
      << whole;
  EXPECT_NE(whole.find("<p>why <em>x</em> and</p>\n<p>more</p>\n</div></div><p>done</p>\n<p>next</p>"),
            std::string::npos)
      << whole;
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    std::string split = stream_all({std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)});
    // Sent before its closing tag has come, the header says it is thinking.
    if (auto at = split.find(" is-thinking\""); at != std::string::npos) split.erase(at, 12);
    EXPECT_EQ(split, whole) << cut;
  }
  // Closed by a fence instead of a blank line, the same.
  EXPECT_NE(stream_all({"a ` b <think>c\n```\n", "x\n```\n</think>"}).find("think-block-main"), std::string::npos);
}

TEST(MarkdownStreamer, FenceLanguageSplitAcrossCallsIsReadWhole) {
  auto s = light();
  std::string html = chunk(s, "```ty");
  html += chunk(s, "pescript\nx\n```");
  EXPECT_EQ(html.find("pescript"), std::string::npos) << html;  // not code text
  EXPECT_NE(html.find(data_span(1, "x\n")), std::string::npos);
}

TEST(MarkdownStreamer, CustomBlockSpanningCallsIsClosedWhenItsFenceArrives) {
  auto s = light();
  std::string html = chunk(s, "\n\n```block:reasoning|Thinking\nstep one");
  EXPECT_EQ(html, "");
  html = chunk(s, " and two\n");
  EXPECT_EQ(html, "");
  html = chunk(s, "```\nThe answer\n\n");
  ASSERT_NE(html.find("<div class=\"block-container reasoning is-collapsed\""), std::string::npos) << html;
  EXPECT_NE(html.find("step one and two"), std::string::npos);
  EXPECT_NE(html.find("<p>The answer</p>"), std::string::npos);
  EXPECT_EQ(html.find("streamed-code"), std::string::npos);  // no code block opened by the closing fence
}

TEST(MarkdownStreamer, FlushClosesWhatIsOpen) {
  {
    auto s = light();
    std::string html = chunk(s, "```zzz\nunfinished");
    html += *s.flush();
    EXPECT_TRUE(html.ends_with("</code></pre></div>" + data_span(1, "unfinished"))) << html;
    EXPECT_FALSE(s.in_code_block());
  }
  {
    auto s = light();
    std::string html = chunk(s, "<think>word");
    EXPECT_NE(html.find(" is-thinking\""), std::string::npos);
    EXPECT_EQ(*s.flush(), "<p>word</p>\n</div></div>");
    EXPECT_EQ(*s.flush(), "");
  }
  {
    auto s = light();
    chunk(s, "```block:tool-response|Done\nresult text");
    std::string html = *s.flush();
    EXPECT_NE(html.find("data-block-type=\"tool-response\""), std::string::npos) << html;
    EXPECT_NE(html.find("result text"), std::string::npos);
  }
}

TEST(MarkdownStreamer, ThinkBlocks) {
  auto s = light();
  std::string html = chunk(s, "intro\n<think>a</think>b");
  EXPECT_EQ(html.find("is-thinking"), std::string::npos);
  EXPECT_TRUE(html.starts_with("<p>intro</p>\n<div class=\"block-container reasoning is-collapsed\""));
  EXPECT_TRUE(html.ends_with("<p>a</p>\n</div></div>")) << html;
  EXPECT_EQ(*s.flush(), "<p>b</p>\n");

  auto t = light();
  html = chunk(t, "<think>x</thought> y");
  EXPECT_NE(html.find(" is-thinking"), std::string::npos);  // "</thought>" does not close "<think>"
  html = chunk(t, "</think><thought>z</thought>");
  EXPECT_NE(html.find("x&lt;/thought&gt; y"), std::string::npos) << html;
  EXPECT_NE(html.find("data-block-id=\"think-block-main\""), std::string::npos);
  // A fence inside reasoning is reasoning text: no streamed code block.
  auto u = light();
  html = chunk(u, "<think>```zzz\ncode\n```\n</think>");
  EXPECT_EQ(html.find("streamed-code"), std::string::npos);
  EXPECT_NE(html.find("code-block-wrapper"), std::string::npos);
}

// A think tag that ends a call opens the reasoning container in that call,
// not when the next piece arrives.
TEST(MarkdownStreamer, ThinkTagEndingACallOpensAtOnce) {
  for (const std::string_view first : {"<think>", "intro\n\n<think>", "intro <think>", "<thought>", "a\n<think>"}) {
    auto s = light();
    const std::string html = chunk(s, first);
    EXPECT_NE(html.find("data-block-id=\"think-block-main\""), std::string::npos) << first << "\n" << html;
    EXPECT_NE(html.find(" is-thinking\""), std::string::npos) << first;
    const std::string rest = chunk(s, "why</" + std::string(first.ends_with("<thought>") ? "thought" : "think") + ">");
    EXPECT_EQ(rest.find("think-block-main"), std::string::npos) << first << "\n" << rest;
    EXPECT_NE(rest.find("<p>why</p>"), std::string::npos) << first << "\n" << rest;
  }
}

// A stop is honoured between the segments of a reasoning block too: a long
// one does not render to its end once begun.
TEST(MarkdownStreamer, StopIsHonouredInsideAReasoningBlock) {
  std::string reasoning;
  for (int i = 0; i < 2000; ++i) reasoning += "Step " + std::to_string(i) + " of the reasoning.\n\n";
  for (const std::string& text : {"<think>" + reasoning + "</think>after", "<think>" + reasoning}) {
    auto s = light();
    int asked = 0;
    s.set_stop_check([&] { return ++asked > 5; });
    std::string html = chunk(s, text);
    html += *s.flush();
    EXPECT_NE(html.find("Step 0 of"), std::string::npos) << html;
    EXPECT_EQ(html.find("Step 10 of"), std::string::npos) << html.size();
    EXPECT_EQ(html.find("after"), std::string::npos);
  }
}

// Highlighted code can take many times its size as HTML: one answer's HTML
// is bounded, and past the bound the rest of the answer comes as the text it
// is, escaped, whether it comes in one call or in many: every block and its
// code are there, the code no longer highlighted.
TEST(MarkdownStreamer, PastTheHtmlBoundTheRestIsPlainText) {
  std::string fences;
  for (int i = 0; i < 50; ++i) fences += "```ts\nconst a" + std::to_string(i) + " = [1, 2, 3] < b;\n```\n\nText " + std::to_string(i) + " *after*.\n\n";
  auto check = [&](const std::string& html, const char* how) {
    EXPECT_LT(html.size(), 4000 + fences.size() * 6) << how;
    std::size_t ends = 0;
    for (std::size_t at = 0; (at = html.find("</code></pre></div>", at)) != std::string::npos; ++at) ++ends;
    EXPECT_EQ(ends, 50u) << how;
    // The last block's code and text, plain.
    EXPECT_NE(html.find("const a49 = [1, 2, 3] &lt; b;"), std::string::npos) << how;
    EXPECT_NE(html.find("<p>Text 49 *after*.</p>"), std::string::npos) << how;
    EXPECT_NE(html.find("color:#"), std::string::npos) << how;  // highlighted before the bound
  };
  auto whole = light();
  whole.set_max_rendered_bytes(4000);
  auto out = whole.process_chunk(fences);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto rest = whole.flush();
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  check(out->html + *rest, "whole");
  auto pieces = light();
  pieces.set_max_rendered_bytes(4000);
  std::string html;
  for (std::size_t i = 0; i < fences.size(); i += 16) {
    auto piece = pieces.process_chunk(fences.substr(i, 16));
    ASSERT_TRUE(piece.has_value()) << piece.error().text();
    html += piece->html;
  }
  auto flushed = pieces.flush();
  ASSERT_TRUE(flushed.has_value());
  check(html + *flushed, "in pieces");
}

TEST(MarkdownStreamer, EmptyChunkGivesNothing) {
  auto s = light();
  auto out = s.process_chunk("");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->html, "");
  EXPECT_FALSE(out->produced);
}

}  // namespace
}  // namespace zarvo::commands::renderer
