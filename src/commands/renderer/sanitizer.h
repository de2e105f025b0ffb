#pragma once
// The allow-list sanitiser every piece of markdown-made HTML passes before it
// reaches the page.
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

// Elements and attributes outside the renderer's lists are removed (script and
// style elements with their content); link and image addresses must use an
// allowed scheme; style attributes survive only in the forms the renderer
// itself writes; remote images lose their src and carry the address in
// "data-remote-src" so that the page loads them only when asked to.
std::string sanitize_rendered_html(std::string_view html);

// The address checks of the sanitiser, shared with the block tree.
enum class UrlUse { Link, Image };
// True when `url` may be used: no scheme (relative), or a listed one.
bool is_allowed_url(std::string_view url, UrlUse use);
// True for http and https addresses (images the page must not load unasked).
bool is_remote_url(std::string_view url);

}  // namespace zarvo::commands::renderer
