#pragma once
// Managed state of the file index commands: the cached index of up to five
// directories, keyed by canonical path, each fresh for 30 seconds.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "commands/files/file_index.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::files {

class FileIndexManager {
 public:
  // An index older than this is stale.
  static constexpr std::chrono::seconds kStaleAfter{30};
  static constexpr std::size_t kMaxIndexes = 5;

  // The fresh cached index, or a new one (evicting the oldest while five or
  // more are held); "Invalid path: " and the cause when `directory` does not
  // resolve.
  TextResult<std::shared_ptr<const FileIndex>> get_or_build(std::string_view directory,
                                                            const FileSearchOptions& options);
  // A new index whatever the cache holds; no eviction.
  TextResult<std::shared_ptr<const FileIndex>> rebuild(std::string_view directory, const FileSearchOptions& options);
  FileIndexStatus status(std::string_view directory) const;
  void invalidate(std::string_view directory);

  std::size_t size() const;
  // For tests: moves a cached index's build instant into the past.
  void age_for_test(std::string_view directory, std::chrono::steady_clock::duration by);

 private:
  static constexpr std::size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<const FileIndex>> indexes;
  };
  Shard& shard_for(const std::string& key) const;
  std::shared_ptr<const FileIndex> find(const std::string& key) const;
  void evict_oldest_while_full();

  mutable std::array<Shard, kShards> shards_;
};

// Creates the manager and registers it as managed state; false when one was
// already registered.
bool init_file_index_manager(framework::AppHandle& app);

}  // namespace zarvo::commands::files
