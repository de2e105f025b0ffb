#include "commands/runtime/projection/thread_window_builder.h"

#include <memory>
#include <mutex>
#include <vector>

#include "commands/runtime/projection_version.h"
#include "database/app_db_changes.h"
#include "runtime/projection/thread_projection.h"

namespace zarvo::commands::runtime::projection {
namespace {

// A few threads, a bounded amount: the threads being paged through now. The
// bound counts the rows' JSON text; held as records they take a few times
// that.
constexpr std::size_t MAX_KEPT_THREADS = 4;
constexpr std::size_t MAX_KEPT_BYTES = 24u << 20;

struct KeptThread {
  std::string thread_id;
  database::AppDbChangeStamp stamp;
  ThreadProjection members;  // every member but the rows
  std::vector<UiMessageRowProjection> rows;  // in row order
  std::uint64_t fingerprint = 0;
  std::size_t bytes = 0;  // of the fingerprinted text: the size kept, roughly
};

class KeptThreads {
 public:
  std::shared_ptr<const KeptThread> find(std::string_view thread_id, const database::AppDbChangeStamp& stamp) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->thread_id != thread_id) continue;
      if ((*it)->stamp != stamp) {
        bytes_ -= (*it)->bytes;
        entries_.erase(it);
        return nullptr;
      }
      // Most recently used last.
      auto found = *it;
      entries_.erase(it);
      entries_.push_back(found);
      return found;
    }
    return nullptr;
  }

  void keep(std::shared_ptr<const KeptThread> entry) {
    if (entry->bytes > MAX_KEPT_BYTES) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
      if (e->thread_id != entry->thread_id) return false;
      bytes_ -= e->bytes;
      return true;
    });
    while (!entries_.empty() && (entries_.size() >= MAX_KEPT_THREADS || bytes_ + entry->bytes > MAX_KEPT_BYTES)) {
      bytes_ -= entries_.front()->bytes;
      entries_.erase(entries_.begin());
    }
    bytes_ += entry->bytes;
    entries_.push_back(std::move(entry));
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const KeptThread>> entries_;
  std::size_t bytes_ = 0;
};

KeptThreads& kept_threads() {
  static KeptThreads kept;
  return kept;
}

// A projection that a later build from the same stored rows could give
// differently is not kept: the empty thread's "updatedAt" is the time of the
// build, and a compression pass counts as running only until its start is
// old enough.
bool same_on_every_build(const ThreadProjection& p) {
  if (p.rows.empty()) return false;
  return !(p.compression && p.compression->activity &&
           p.compression->activity->status == compression_status::kCompressing);
}

std::expected<ThreadWindowProjection, std::string> window_of(const KeptThread& kept,
                                                             std::optional<std::string_view> before_cursor,
                                                             std::optional<std::int64_t> limit) {
  // The same fingerprint as the build that was kept: the version a build now
  // would be given, taken (as a build takes it) before the cursor is read.
  const auto version = next_thread_projection_version(kept.members.thread_id, kept.fingerprint);
  auto range = thread_window_range(kept.rows, before_cursor, limit);
  if (!range) return std::unexpected(std::move(range.error()));
  ThreadProjection p = kept.members;
  p.version = version;
  p.rows.assign(kept.rows.begin() + static_cast<std::ptrdiff_t>(range->first),
                kept.rows.begin() + static_cast<std::ptrdiff_t>(range->last));
  return assemble_thread_window(std::move(p), range->has_older);
}

}  // namespace

std::expected<ThreadWindowProjection, std::string> build_thread_window(std::string_view thread_id,
                                                                       std::optional<std::string_view> before_cursor,
                                                                       std::optional<std::int64_t> limit) {
  // Read before the thread's rows: a commit after it moves the stamp on.
  auto stamp = database::read_app_db_change_stamp();
  if (stamp) {
    if (auto kept = kept_threads().find(thread_id, *stamp)) return window_of(*kept, before_cursor, limit);
  }
  auto built = zarvo::runtime::projection::build_unstamped_thread_projection(thread_id);
  if (!built) return std::unexpected(std::move(built.error()));
  const auto content = thread_projection_content(*built);
  if (!stamp || !same_on_every_build(*built)) {
    built->version = next_thread_projection_version(built->thread_id, content.fingerprint);
    return cut_thread_window(std::move(*built), before_cursor, limit);
  }
  auto kept = std::make_shared<KeptThread>();
  kept->thread_id = std::string(thread_id);
  kept->stamp = *stamp;
  kept->rows = std::move(built->rows);
  sort_thread_window_rows(kept->rows);
  kept->members = std::move(*built);
  kept->members.rows.clear();
  kept->fingerprint = content.fingerprint;
  kept->bytes = content.bytes;
  auto window = window_of(*kept, before_cursor, limit);
  kept_threads().keep(std::move(kept));
  return window;
}

}  // namespace zarvo::commands::runtime::projection
