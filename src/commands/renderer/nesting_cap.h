#pragma once
// A bound on how deep an HTML text can make gumbo's stack of open elements.
// gumbo scans that stack on nearly every tag, so a text that nests deeply
// costs it depth times tags; nothing in gumbo itself stops at a depth.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

// The same parser compares every attribute's name with all those before it
// in the tag, so one tag of many attributes costs it their count squared.
//
// `html` without the start tags (and as many of the end tags after them)
// that could take the stack of open elements past `max_depth`, and without
// the attributes of a tag past its first `max_attributes`, each stretch
// left out replaced by a space so that the text around it cannot join into
// a new tag; empty when nothing had to be left out.
//
// The scan follows the parser's rules only as far as it can be sure of them
// and otherwise assumes the deeper outcome: an end tag closes elements only
// when it certainly is markup (not inside a comment, raw text or an attribute
// value, counting every place that might be one), a self-closing slash on an
// HTML element opens it as the parser does, and a void element is assumed to
// nest unless it certainly stands in HTML content.
std::string cap_html_nesting(std::string_view html, std::size_t max_depth, std::size_t max_attributes);

}  // namespace zarvo::commands::renderer
