// Hostile markdown on every path (one-shot, incremental, block tree): nothing
// that can run reaches the page, and nothing crashes.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <random>
#include <string>
#include <vector>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/html_to_markdown.h"
#include "commands/renderer/one_shot.h"
#include "commands/renderer/textmate.h"
#include "commands/renderer/token_stream.h"
#include "util/base64.h"

namespace zarvo::commands::renderer {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool dangerous_url(std::string_view value) {
  std::string v;
  for (char c : lower(value)) {
    if (static_cast<unsigned char>(c) > 0x20) v += c;
  }
  return v.starts_with("javascript:") || v.starts_with("vbscript:") ||
         (v.starts_with("data:") && !v.starts_with("data:image/"));
}

// The first thing `check` finds in an element of `html`; empty when nothing.
template <class Check>
std::string find_in_elements(std::string_view html, Check check) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string found;
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty() && found.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = node->v.element;
    found = check(el);
    for (unsigned i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return found;
}

// What in `html` could run or take over the page; empty when nothing.
std::string executable_markup(std::string_view html) {
  return find_in_elements(html, [](const GumboElement& el) {
    std::string found;
    GumboTag tag = el.tag;
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_IFRAME || tag == GUMBO_TAG_OBJECT ||
        tag == GUMBO_TAG_EMBED || tag == GUMBO_TAG_FORM || tag == GUMBO_TAG_BASE || tag == GUMBO_TAG_META ||
        tag == GUMBO_TAG_LINK) {
      found = std::string("element ") + gumbo_normalized_tagname(tag);
    }
    for (unsigned i = 0; i < el.attributes.length && found.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string name = lower(a->name);
      if (name.starts_with("on")) found = "handler " + name;
      if ((name == "href" || name == "src" || name == "xlink:href" || name == "action" || name == "formaction" ||
           name == "data-remote-src") &&
          dangerous_url(a->value)) {
        found = name + "=" + a->value;
      }
      if (name == "style" && (lower(a->value).find("url(") != std::string::npos ||
                              lower(a->value).find("position") != std::string::npos)) {
        found = std::string("style ") + a->value;
      }
      if (tag == GUMBO_TAG_IMG && name == "src" && (lower(a->value).starts_with("http"))) found = "remote image";
    }
    return found;
  });
}

std::string one_shot(const std::string& md) { return render_markdown_html({md, false}); }

// The token-stream path in pieces of `size` bytes (0: random sizes of 1 to
// 12), on a stream of its own id or, with `window`, on a window's stream.
std::string incremental(const std::string& md, std::size_t size, bool window = false) {
  static int stream = 0;
  std::string key = "hostile-" + std::to_string(++stream);
  TokenStreamCall call;
  if (window) {
    call.window = key;
  } else {
    call.stream_id = key;
  }
  std::mt19937 gen(static_cast<unsigned>(stream));
  std::string html;
  for (std::size_t i = 0; i < md.size();) {
    std::size_t n = size ? size : std::uniform_int_distribution<std::size_t>(1, 12)(gen);
    html += stream_token_html(md.substr(i, n), call);
    i += n;
  }
  return html + flush_thread_streamer(call);
}

// Everything the block tree hands the page: appended HTML, and each opened
// block written as a tag with its attributes.
std::string block_tree(const std::string& md) {
  RenderOpChannel channel;
  process_markdown_for_stream(md, false, channel);
  channel.close_sender();
  std::string html;
  while (auto op = channel.receive()) {
    if (auto* append = std::get_if<StreamAppend>(&*op)) html += append->html;
    if (auto* open = std::get_if<BlockOpen>(&*op)) {
      html += "<" + open->tag;
      for (auto it = open->attributes.begin(); it != open->attributes.end(); ++it) {
        // The page sets attributes as values, never as markup: escape them here.
        html += " " + it.key() + "=\"" + escape_html_attribute(it->is_string() ? it->get<std::string>() : it->dump()) +
                "\"";
      }
      html += "></" + open->tag + ">";
    }
  }
  return html;
}

std::vector<std::string> hostile_inputs() {
  std::vector<std::string> inputs = {
      "<script>alert(1)</script>",
      "<style>body{display:none}</style>",
      "<img src=x onerror=alert(1)>",
      "<img class=\"katex\" src=x onerror=alert(1)>",
      "<span class='katex' onmouseover=alert(1)>x</span>",
      "<div class=\"katex-html\" style=\"position:fixed;inset:0;background:url(https://evil.test/a)\">x</div>",
      "<math><a xlink:href=\"javascript:alert(1)\">x</a></math>",
      "<span class=\"katex\"><a href=\"javascript:alert(1)\">x</a></span>",
      "<span class=\"katex\"><img src=\"https://evil.test/track.png\"></span>",
      "<svg onload=alert(1)><script>alert(1)</script></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<span class=\"katex\"><svg><animate attributeName=href to=javascript:alert(1) /></svg></span>",
      "[x](javascript:alert(1))",
      "[x](JaVaScRiPt:alert(1))",
      "[x](java&#x09;script:alert(1))",
      "![x](javascript:alert(1))",
      "![x](https://evil.test/pixel.png)",
      "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
      "[x](vbscript:msgbox(1))",
      "<a href=\"javascript:alert(1)\">x</a>",
      "<think>unclosed <script>alert(1)</script>",
      "<think>```\n<img src=x onerror=alert(1)>",
      "```\nunclosed <script>alert(1)</script>",
      "```block:tool-response|<img src=x onerror=alert(1)>\n<script>x</script>\n```\n",
      "```block:snippet|\"><img src=x onerror=alert(1)>\n<script>\n```\n",
      "$<img src=x onerror=alert(1)>^2$",
      "[x]($a\" onmouseover=\"alert(1)^2$)",
      "[x](https://x.test/ \"$a\" onmouseover=\"alert(1)^2$\")",
      "~~~block:note|t|$a\" onclick=\"alert(1)^2$\nbody\n~~~\n",
      "<javascript:alert(1)>",
      "[x](&#106;avascript:alert(1))",
      "| a |\n|---|\n| <img src=x onerror=alert(1)> |\n",
      "| a |\n|---|\n| <span class=\"katex\" onclick=\"x\">k</span> |\n",
      // Code is no longer touched by the tag pre-pass: the writer escapes it.
      "`<img src=x onerror=alert(1)>`",
      "``<script>alert(1)</script>``",
      "```html\n<script>alert(1)</script>\n```\n",
      "~~~\n<img src=x onerror=alert(1)>\n~~~\n",
      "`` ` <svg onload=alert(1)> ``",
      "[x](https://x.test/\"onmouseover=\"alert(1))",
      "A[^<img src=x onerror=alert(1)>]\n\n[^<img src=x onerror=alert(1)>]: n\n",
      // Definitions read from elsewhere in the answer and carried to the
      // segment that uses them.
      "Use [a], [b][] and [c].\n\n```\nx\n```\n\n[a]: javascript:alert(1)\n[b]: <data:text/html,<script>alert(1)</script>>\n"
      "[c]: https://x.test/ \"t\"><img src=x onerror=alert(1)>\n",
      "[a]: javascript:alert(1)\n\nMiddle.\n\nUse [a] and [x][a].\n",
      // A line the grammar gives up on is shown as plain code, escaped.
      "```hostile-runaway\n" + std::string(40, 'a') + " <img src=x onerror=alert(1)>!\n```\nafter <script>x</script>\n",
      "<think>```hostile-runaway\n" + std::string(40, 'a') + " <img src=x onerror=alert(1)>!\n```\n</think>",
      std::string(10000, '>') + " deep",
      std::string(10000, '[') + "x" + std::string(10000, ']'),
      std::string(10000, '*') + "x" + std::string(10000, '*'),
  };
  std::string spans, divs;
  for (int i = 0; i < 10000; ++i) spans += "<span class=\"katex\">";
  for (int i = 0; i < 10000; ++i) divs += "<div>";
  inputs.push_back(spans + "<img src=x onerror=alert(1)>");
  inputs.push_back(divs + "x");
  // Past the nesting cap a start tag is left out, which must not join what
  // is around it into a new tag.
  std::string cell = "| a |\n|---|\n| ";
  for (int i = 0; i < 600; ++i) cell += "<div>";
  inputs.push_back(cell + "<<div>img src=x onerror=alert(1)> <<div>script>alert(1)<</div>/script> |\n");
  return inputs;
}

TEST(HostileInput, NoExecutableMarkupOnAnyPath) {
  // A grammar whose pattern runs out of its backtracking budget on a line of
  // word characters followed by something else.
  ASSERT_TRUE(register_grammar(
      R"({"scopeName":"source.hostile-runaway","patterns":[{"match":"^(\\w+\\s?)*$","name":"x"}]})",
      {"hostile-runaway"}));
  for (const auto& md : hostile_inputs()) {
    std::string label = md.substr(0, 60);
    EXPECT_EQ(executable_markup(one_shot(md)), "") << "one-shot: " << label;
    for (std::size_t size : {1u, 7u, 0u}) {
      EXPECT_EQ(executable_markup(incremental(md, size)), "") << "pieces of " << size << ": " << label;
    }
    EXPECT_EQ(executable_markup(incremental(md, 0, true)), "") << "window stream: " << label;
    EXPECT_EQ(executable_markup(block_tree(md)), "") << "block tree: " << label;
    // Read as HTML, turned into markdown and rendered again.
    EXPECT_EQ(executable_markup(one_shot(convert_html_to_markdown(md))), "") << "from HTML: " << label;
  }
}

// The hooks the page acts on (a block's buttons and their actions, a code
// block's id and copy text, a table's copy text) that `html` holds with the
// values an answer wrote, looking into every copy text too; empty when none.
std::string forged_hooks(std::string_view html, int depth = 0) {
  return find_in_elements(html, [depth](const GumboElement& el) {
    std::string found;
    for (unsigned i = 0; i < el.attributes.length && found.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      const std::string name = lower(a->name), value = a->value;
      if (name == "id" || name == "data-action" || name == "data-raw-content" ||
          (name == "class" && value.find("block-") != std::string::npos) || value.find("FORGED") != std::string::npos) {
        found = name + "=" + value;
      } else if (name == "data-raw" && depth < 2) {
        const auto copy = util::base64_decode(value);
        if (!copy) {
          found = "data-raw not base64";
        } else if (auto bad = executable_markup(*copy); !bad.empty()) {
          found = "data-raw holds " + bad;
        } else if (auto forged = forged_hooks(*copy, depth + 1); !forged.empty()) {
          found = "data-raw holds " + forged;
        }
      }
    }
    return found;
  });
}

// Markup an answer writes cannot pass for the renderer's own: in a table
// cell, or dressed as KaTeX output, it keeps no id, action or copy text, and
// a table's copy text is as clean as the table.
TEST(HostileInput, AnswerMarkupForgesNoHookOfThePage) {
  const std::string container =
      "<div class=\"block-container assistant\" data-raw-content=\"FORGED\"><button class=\"block-install-btn\" "
      "data-action=\"install\">go</button></div>";
  const std::string pre = "<pre id=\"streamed-code-1\" data-raw=\"FORGED\">x</pre>";
  const std::string inputs[] = {
      "| a | b |\n|---|---|\n| " + container + " | " + pre + " |\n",
      "| a |\n|---|\n| <script>alert(1)</script> |\n| <img src=x onerror=alert(1)> |\n",
      "| a |\n|---|\n| <span class=\"katex\" id=\"streamed-code-1\" data-action=\"install\">k</span> |\n",
      "<span class=\"katex\"><button class=\"block-install-btn\" data-action=\"install\">go</button></span>\n",
      "<div class=\"katex-html\">\n" + container + "\n</div>\n",
  };
  for (const auto& md : inputs) {
    const std::string label = md.substr(0, 70);
    EXPECT_EQ(forged_hooks(one_shot(md)), "") << "one-shot: " << label << "\n" << one_shot(md);
    for (std::size_t size : {1u, 7u}) {
      EXPECT_EQ(forged_hooks(incremental(md, size)), "") << "pieces of " << size << ": " << label;
    }
    EXPECT_EQ(forged_hooks(block_tree(md)), "") << "block tree: " << label;
  }
  // The renderer's own hooks are still there, so the check can see them.
  EXPECT_NE(forged_hooks(one_shot("```block:assistant|a\nx\n```\n")), "");
}

}  // namespace
}  // namespace zarvo::commands::renderer
