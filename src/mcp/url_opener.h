#pragma once
// Opening a URL in the user's browser: "xdg-open" with the URL as its one
// argument, no shell. The setting ZARVO_URL_OPENER names another program to
// run the same way (tests put a recorder there).
#include <expected>
#include <string>
#include <string_view>

namespace zarvo::mcp {

std::expected<void, std::string> open_url(std::string_view url);

}  // namespace zarvo::mcp
