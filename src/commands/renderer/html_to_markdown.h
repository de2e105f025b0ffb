#pragma once
// HTML to markdown: headings, paragraphs, emphasis, code, links, images,
// lists, block quotes, rules, line breaks and tables; scripts and styles are
// dropped. The tree is walked without recursion, so nesting depth is bounded
// by memory only.
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

std::string convert_html_to_markdown(std::string_view html);

}  // namespace zarvo::commands::renderer
