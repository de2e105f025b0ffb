#pragma once
// A small cache of the entries used last, bounded in count and in bytes, for
// values that are costly to make and few enough to search one by one.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo::util {

// `Entry` has `std::size_t bytes() const`. Entries are shared and immutable,
// so a caller copies out of a found one without holding the lock.
template <class Entry>
class RecentEntries {
 public:
  RecentEntries(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The most recent entry for which `matches(entry)` holds, made the most
  // recent; entries for which `stale(entry)` holds are dropped on the way.
  template <class Matches, class Stale>
  std::shared_ptr<const Entry> find(Matches matches, Stale stale) {
    std::lock_guard lock(mutex_);
    drop_locked(stale);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!matches(**it)) continue;
      std::rotate(entries_.begin(), it, it + 1);  // the front is the most recent
      return entries_.front();
    }
    return nullptr;
  }
  template <class Matches>
  std::shared_ptr<const Entry> find(Matches matches) {
    return find(matches, [](const Entry&) { return false; });
  }

  // Keeps `entry` as the most recent, in place of the entries for which
  // `replaces(entry)` holds; the least recent go while the bounds are passed.
  // An entry larger than the whole bound is not kept.
  // Drops every entry for which `drop(entry)` holds.
  template <class Drop>
  void forget(Drop drop) {
    std::lock_guard lock(mutex_);
    drop_locked(drop);
  }

  template <class Replaces>
  void keep(std::shared_ptr<const Entry> entry, Replaces replaces) {
    if (entry->bytes() > max_bytes_) return;
    std::lock_guard lock(mutex_);
    drop_locked(replaces);
    bytes_ += entry->bytes();
    entries_.insert(entries_.begin(), std::move(entry));
    while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
      bytes_ -= entries_.back()->bytes();
      entries_.pop_back();
    }
  }

 private:
  template <class Drop>
  void drop_locked(Drop drop) {
    std::erase_if(entries_, [&](const std::shared_ptr<const Entry>& e) {
      if (!drop(*e)) return false;
      bytes_ -= e->bytes();
      return true;
    });
  }

  const std::size_t max_entries_, max_bytes_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace zarvo::util
