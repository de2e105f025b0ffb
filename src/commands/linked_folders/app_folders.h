#pragma once
// The app's own folders: its data (the database, the settings, the custom
// connections), its configuration (the credentials) and its runtime folder,
// found the way the program itself finds them. Nothing below a linked folder
// that lies in one of them is read, written, removed, listed or indexed, so
// a user who links their home folder does not hand the agent the app's own
// files with it.
#include <sys/types.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace zarvo::commands::linked_folders {

class AppFolders {
 public:
  // Resolved now: from the environment, and the folder of the open database.
  static AppFolders current();

  // True when `resolved` (absolute, links resolved) is one of the folders or
  // lies below one. Judged by path and by the identity of every existing
  // folder on the way up, so another name for the same folder counts too.
  bool hold(const std::filesystem::path& resolved) const;
  // True when the folder with this device and inode is one of them.
  bool is_one(dev_t device, ino_t inode) const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

}  // namespace zarvo::commands::linked_folders
