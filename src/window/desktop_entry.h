#pragma once
// Registering the deep-link scheme with the desktop: a desktop entry that
// handles "x-scheme-handler/<scheme>" by starting this executable with the
// link, made the default handler with xdg-mime.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo::window {

inline constexpr std::string_view kDesktopEntryName = "zarvo-handler.desktop";

// The entry's text; fails for an executable path that an entry cannot carry
// (control characters).
std::expected<std::string, std::string> desktop_entry_text(std::string_view product_name,
                                                           const std::filesystem::path& executable,
                                                           std::string_view scheme);

// Writes the entry into "<data_home>/applications" and runs
// `xdg-mime default <entry> x-scheme-handler/<scheme>`.
std::expected<void, std::string> register_url_scheme(const std::filesystem::path& data_home,
                                                     std::string_view product_name,
                                                     const std::filesystem::path& executable,
                                                     std::string_view scheme,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zarvo::window
