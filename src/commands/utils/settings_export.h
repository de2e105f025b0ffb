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

// A store's text with its secrets blanked, at any depth: the "key" of each
// "apiKeys" entry (the map of saved provider keys), the "value" of each entry
// of a header list ("headers", "customHeaders"), every text of a map named
// "env" or "headers" (a tool server's environment), and every text member
// whose name is in the shared secret list or holds a word the developer log
// masks on ("token", "password", ...). The secrets' texts become "", the
// credentials inside URLs are masked as the developer log masks them
// (`util::mask_url_credentials`), and every other byte stays as stored (a 30-digit number keeps its digits). The
// failure is the JSON reader's when the text does not parse.
std::expected<std::string, std::string> blank_stored_secrets_in_text(std::string_view text);

// Writes the archive of the stores found in `data_dir` into `download_dir`
// (created when missing) and answers its path. A store holding secrets that
// does not parse fails the export.
std::expected<std::filesystem::path, std::string> export_user_settings(
    const std::filesystem::path& data_dir, const std::filesystem::path& download_dir,
    std::chrono::system_clock::time_point when);

void register_utils_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::utils
