#include "commands/linked_folders/app_folders.h"

#include <sys/stat.h>

#include <algorithm>

#include "commands/linked_folders/path_guards.h"
#include "database/app_database.h"
#include "framework/app_handle.h"

#ifndef ZARVO_APP_IDENTIFIER
#define ZARVO_APP_IDENTIFIER "app.zarvo.desktop"
#endif

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

AppFolders AppFolders::current() {
  std::vector<fs::path> found;
  if (auto data = framework::resolve_app_data_dir(ZARVO_APP_IDENTIFIER)) found.push_back(std::move(*data));
  // The folder the database was opened in is the data folder in use, even
  // when it was chosen by other means than the environment.
  if (auto db = database::app_db_path()) found.push_back(db->parent_path().parent_path());
  if (auto config = framework::resolve_config_dir()) found.push_back(std::move(*config));
  found.push_back(framework::resolve_runtime_dir());
  AppFolders folders;
  for (auto& path : found) {
    if (!path.is_absolute()) continue;
    std::error_code ec;
    // Links on the way are resolved, so the comparison with a resolved
    // target holds; a folder not made yet keeps its missing tail as named.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = normalize_lexically(path);
    struct stat info {};
    if (::stat(resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) folders.ids_.emplace_back(info.st_dev, info.st_ino);
    folders.paths_.push_back(std::move(resolved));
  }
  return folders;
}

bool AppFolders::hold(const fs::path& resolved) const {
  for (const auto& path : paths_) {
    if (starts_with_components(resolved, path)) return true;
  }
  if (ids_.empty()) return false;
  for (fs::path at = resolved;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0 && is_one(info.st_dev, info.st_ino)) return true;
    if (!at.has_relative_path()) return false;
  }
}

bool AppFolders::is_one(dev_t device, ino_t inode) const {
  return std::find(ids_.begin(), ids_.end(), std::pair{device, inode}) != ids_.end();
}

}  // namespace zarvo::commands::linked_folders
