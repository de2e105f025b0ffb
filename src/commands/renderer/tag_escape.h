#pragma once
// Tags the page does not know are shown as text: "<custom-tag>" becomes
// "&lt;custom-tag&gt;" before any markdown parsing. Code (fenced blocks and
// code spans) is left as written, so it shows and copies unchanged; raw HTML
// in it never reaches the page as markup anyway.
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

std::string escape_unknown_html_tags(std::string_view text);

}  // namespace zarvo::commands::renderer
