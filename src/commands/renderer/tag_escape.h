#pragma once
// Tags the page does not know are shown as text: "<custom-tag>" becomes
// "&lt;custom-tag&gt;" before any markdown parsing. Code (fenced, tilde and
// indented blocks, code spans) is left as written, think tags included, so it
// shows and copies unchanged; raw HTML in it never reaches the page as markup
// anyway, and the streamer opens no reasoning block inside code. Raw HTML
// blocks are left as written too: they are shown as their source, escaped
// once when written, so an escape made here would show as "&lt;".
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

std::string escape_unknown_html_tags(std::string_view text);

}  // namespace zarvo::commands::renderer
