#pragma once
// HTML escaping, for the renderer's output and for the tagged elements of a
// prompt alike.
#include <string>
#include <string_view>

namespace zarvo::util {

// "&", "<" and ">" as entities; quotes stay.
void append_escaped_html(std::string& out, std::string_view text);
std::string escape_html_text(std::string_view text);

// As above, and a double quote as "&quot;": for a double-quoted attribute.
void append_escaped_html_attribute(std::string& out, std::string_view text);
std::string escape_html_attribute(std::string_view text);

}  // namespace zarvo::util
