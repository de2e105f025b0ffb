#pragma once
// Tags the page does not know are shown as text: "<custom-tag>" becomes
// "&lt;custom-tag&gt;" before any markdown parsing, code included.
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

std::string escape_unknown_html_tags(std::string_view text);

}  // namespace zarvo::commands::renderer
