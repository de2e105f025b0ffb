#pragma once
// The user's settings stores packed into one ZIP archive in the download
// folder, with the stored provider keys and header values blanked.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::utils {

// The stores exported, in archive order.
inline constexpr std::string_view EXPORTED_SETTINGS_FILES[] = {
    "user.json", "assistants.json", "snippets.json", "conversations.json", "customConnections.json", "messages.json"};

// "zarvo-settings-%Y-%m-%d_%H-%M-%S.zip" for `when` in local time.
std::string settings_archive_name(std::chrono::system_clock::time_point when);

// A store's text with its secrets blanked, at any depth, by place and by
// name: every value under "apiKeys"; every value of an environment ("env",
// as a map or as a list of {key, value}); a header's value ("headers",
// "customHeaders", as a map or a list) when the header's name marks a
// credential; a server's "args" masked as the developer log masks them; the
// user info and credential parameters of a URL, masked "[REDACTED]" as the
// developer log masks them (`util::mask_url_credentials`); and every text member whose
// name is a credential's ("apiKey", "pin", "accessToken", ...). A "@keychain"
// placeholder stays. The secrets' texts become "" and every other byte stays
// as stored (a 30-digit number keeps its digits). The failure is the JSON
// reader's when the text does not parse.
std::expected<std::string, std::string> blank_stored_secrets_in_text(std::string_view text);

// Writes the archive of the stores found in `data_dir` into `download_dir`
// (created when missing) and answers its path. A store holding secrets that
// does not parse fails the export.
std::expected<std::filesystem::path, std::string> export_user_settings(
    const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
    std::chrono::system_clock::time_point when);

void register_utils_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::utils
