/*
 * Walks the folders app/{root}/{date}/{conversation} below the data folder, either to remove one
 * conversation's folders or to find a generated image by its id. The caller does not give a date,
 * so both functions go through the date folders on disk, and nothing is remembered between calls.
 * Ids are checked before they become part of a path or of a name to match. Deletion logs a folder
 * it could not remove and goes on, while the search stops at its first match.
 */
#include "commands/files/stored_files.h"

#include <fmt/format.h>

#include "util/file_access.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// An empty id would make the joined path name the date folder itself, and ".." the folder above
// it, so other conversations would be deleted too. The length 4 is spelled out because the set
// ends in a NUL, which a plain literal would lose.
bool is_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

TextResult<std::uint32_t> delete_conversation_attachments(const TextResult<fs::path>& app_data,
                                                          std::string_view conversation_id) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  std::uint32_t count = 0;
  // A refused id is not a failure: nothing is touched and the count stays 0.
  if (is_folder_name(conversation_id)) {
    for (const char* root : {"attachments", "message"}) {
      std::error_code ec;
      fs::directory_iterator dates(*app_data / "app" / root, ec);
      if (ec) continue;
      for (; dates != fs::directory_iterator(); dates.increment(ec)) {
        if (ec) break;
        // Removed from the data folder's root without following a link: a
        // date folder or conversation folder that is a link loses the link,
        // never what it points to.
        fs::path candidate = fs::path("app") / root / dates->path().filename() / std::string(conversation_id);
        std::uint64_t entries = 0;
        auto removed = util::remove_tree_beneath(*app_data, candidate, &entries);
        count += static_cast<std::uint32_t>(entries);
        // A date that lacks this conversation, or a plain file among the dates, is expected and
        // stays out of the log.
        if (!removed && !removed.error().missing() && removed.error().error != ENOTDIR)
          fmt::print(stderr, "[Attachments] Failed to delete conversation dir {}: {}\n", (*app_data / candidate).string(),
                     removed.error().text);
      }
    }
  }
  console("[Attachments] Deleted {} files for conversation {}", count, conversation_id);
  return count;
}

TextResult<std::optional<std::string>> find_generated_message_image_path(const TextResult<fs::path>& app_data,
                                                                        std::string_view image_id) {
  if (image_id.empty() || image_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      image_id.find("..") != std::string_view::npos)
    return std::unexpected(std::string("Invalid image ID"));
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  fs::path root = *app_data / "app" / "message";
  std::string prefix = "generated_" + std::string(image_id);
  std::error_code ec;
  fs::directory_iterator dates(root, ec);
  // No folder yet means no image was stored, which is an empty answer and not a failure.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec) return std::unexpected(fmt::format("Failed to scan message image directory {}: {}", root.string(), ec.message()));
  auto valid_name = [](const fs::path& path) { return util::is_valid_utf8(path.filename().string()); };
  for (; dates != fs::directory_iterator(); dates.increment(ec)) {
    if (ec) return std::unexpected("Failed to read date directory entry: " + ec.message());
    std::error_code e2;
    if (!fs::is_directory(dates->path(), e2) || !valid_name(dates->path())) continue;
    fs::directory_iterator conversations(dates->path(), e2);
    if (e2) continue;
    for (; conversations != fs::directory_iterator(); conversations.increment(e2)) {
      if (e2) return std::unexpected("Failed to read conversation directory entry: " + e2.message());
      std::error_code e3;
      if (!fs::is_directory(conversations->path(), e3) || !valid_name(conversations->path())) continue;
      fs::directory_iterator files(conversations->path(), e3);
      if (e3) continue;
      for (; files != fs::directory_iterator(); files.increment(e3)) {
        if (e3) return std::unexpected("Failed to read message file entry: " + e3.message());
        std::error_code e4;
        // The status of the entry itself: unlike the folder checks above, this does not follow a
        // link, so a link to an image is passed over.
        auto status = files->symlink_status(e4);
        if (e4 || !fs::is_regular_file(status)) continue;
        std::string name = files->path().filename().string();
        // The id must end where the name's one extension begins (or the
        // name ends): "generated_img42.png" belongs to "img42", not to "img4".
        if (!util::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        // For "img4", "generated_img42.png" leaves "2.png" and is skipped; for "img42" it leaves
        // ".png" and matches. "generated_img42.tar.gz" leaves ".tar.gz", whose second dot rules it
        // out.
        if (!rest.empty() && (rest[0] != '.' || rest.find('.', 1) != std::string_view::npos)) continue;
        return std::optional<std::string>(fmt::format("app/message/{}/{}/{}", dates->path().filename().string(),
                                                      conversations->path().filename().string(), name));
      }
    }
  }
  return std::optional<std::string>();
}

}  // namespace zarvo::commands::files
