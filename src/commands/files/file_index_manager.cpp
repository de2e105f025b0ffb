/*
 * Keeps built directory indexes in a sharded cache and hands them out as shared, read-only
 * pointers. Each public call that takes a directory first resolves it to a canonical key, which
 * picks the shard, and then works on that shard under its lock. Indexes are built with no lock
 * held, so a long walk doesn't block lookups. No method holds two shard locks at once, which rules
 * out lock-order deadlocks.
 */
#include "commands/files/file_index_manager.h"

#include <functional>

#include "framework/app_handle.h"
#include "framework/managed_state.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// Symlinks and ".." are resolved, so "/a/../b" and "/b" share one entry when they name the same
// directory. The error_code overload makes a missing path a returned error instead of an
// exception.
TextResult<std::string> canonical_key(std::string_view directory) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(directory)), ec);
  if (ec) return std::unexpected("Invalid path: " + ec.message());
  return canonical.string();
}

}  // namespace

FileIndexManager::Shard& FileIndexManager::shard_for(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// The pointer is copied under the lock, so the index outlives a later eviction or replacement.
// Staleness is left to the caller.
std::shared_ptr<const FileIndex> FileIndexManager::find(const std::string& key) const {
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.indexes.find(key);
  return it == shard.indexes.end() ? nullptr : it->second;
}

// Shards are locked one after another, so concurrent writers can make the total out of date.
std::size_t FileIndexManager::size() const {
  std::size_t total = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.indexes.size();
  }
  return total;
}

void FileIndexManager::evict_oldest_while_full() {
  // Stops one below the limit to leave room for the coming insert: with seven held after rebuilds,
  // three go and four stay.
  while (size() >= kMaxIndexes) {
    Shard* oldest_shard = nullptr;
    std::string oldest_key;
    std::chrono::steady_clock::time_point oldest{};
    for (auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, index] : shard.indexes) {
        if (!oldest_shard || index->built_at < oldest) {
          oldest_shard = &shard;
          // Copied because the map's own key may vanish once the shared lock is released.
          oldest_key = key;
          oldest = index->built_at;
        }
      }
    }
    // Another thread may have emptied the cache since the count.
    if (!oldest_shard) return;
    std::unique_lock lock(oldest_shard->mutex);
    oldest_shard->indexes.erase(oldest_key);
  }
}

TextResult<std::shared_ptr<const FileIndex>> FileIndexManager::get_or_build(std::string_view directory,
                                                                            const FileSearchOptions& options) {
  auto key = canonical_key(directory);
  if (!key) return std::unexpected(key.error());
  // An age of exactly 30 seconds still counts as fresh, as in status().
  if (auto cached = find(*key); cached && std::chrono::steady_clock::now() - cached->built_at <= kStaleAfter)
    return cached;
  auto index = std::make_shared<const FileIndex>(build_file_index(*key, options));
  // Must run before the shard is locked below: it locks the shards itself, and the mutex isn't
  // recursive.
  evict_oldest_while_full();
  Shard& shard = shard_for(*key);
  std::unique_lock lock(shard.mutex);
  shard.indexes[*key] = index;
  return index;
}

TextResult<std::shared_ptr<const FileIndex>> FileIndexManager::rebuild(std::string_view directory,
                                                                       const FileSearchOptions& options) {
  auto key = canonical_key(directory);
  if (!key) return std::unexpected(key.error());
  invalidate(*key);
  auto index = std::make_shared<const FileIndex>(build_file_index(*key, options));
  Shard& shard = shard_for(*key);
  std::unique_lock lock(shard.mutex);
  shard.indexes[*key] = index;
  return index;
}

FileIndexStatus FileIndexManager::status(std::string_view directory) const {
  auto key = canonical_key(directory);
  // An unresolvable path reports the same as an uncached one: not existing, and stale.
  if (!key) return {};
  auto index = find(*key);
  if (!index) return {};
  auto age = std::chrono::steady_clock::now() - index->built_at;
  // Seconds are truncated but staleness uses the full age, so 30.4 seconds reports 30 and stale.
  return FileIndexStatus{true, index->file_count,
                         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()),
                         age > kStaleAfter};
}

void FileIndexManager::invalidate(std::string_view directory) {
  auto key = canonical_key(directory);
  if (!key) return;
  Shard& shard = shard_for(*key);
  std::unique_lock lock(shard.mutex);
  shard.indexes.erase(*key);
}

void FileIndexManager::age_for_test(std::string_view directory, std::chrono::steady_clock::duration by) {
  auto key = canonical_key(directory);
  if (!key) return;
  Shard& shard = shard_for(*key);
  std::unique_lock lock(shard.mutex);
  auto it = shard.indexes.find(*key);
  if (it == shard.indexes.end()) return;
  // Callers may hold the cached index, so a changed copy replaces it.
  auto aged = std::make_shared<FileIndex>(*it->second);
  aged->built_at -= by;
  it->second = std::move(aged);
}

bool init_file_index_manager(framework::AppHandle& app) {
  return app.state().manage(std::make_shared<FileIndexManager>());
}

}  // namespace zarvo::commands::files
