#pragma once
// Managed state of the file index commands: one in-memory index per directory.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::files {

struct FileIndex;  // defined with the file index

class FileIndexManager {
 public:
  // An index older than this is reported stale.
  static constexpr std::chrono::seconds kStaleAfter{30};

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return indexes_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FileIndex>> indexes_;
};

// Creates the manager and registers it as managed state; false when one was
// already registered.
bool init_file_index_manager(framework::AppHandle& app);

}  // namespace zarvo::commands::files
