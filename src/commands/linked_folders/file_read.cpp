/*
 * Reads one file below a linked folder and answers with numbered lines, a short content hash and a
 * hint on how to go on. linked_folder_read_file looks up the folder and its size maximum;
 * read_linked_file then resolves and checks the path, opens the file, and either returns the raw
 * text alone or streams the bytes through the hasher and the line splitter. On request the hash is
 * stored under the canonical path in a process-wide cache, from which cached_read_hash hands it
 * out. Lookups share the cache's lock, and storing takes it alone.
 */
#include "commands/linked_folders/file_read.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "commands/linked_folders/path_guards.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::commands::linked_folders {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_CACHE_CAPACITY = 100;
// Bytes of text one answer may show. The gathering loop applies it to the bare lines, the final
// cut to the text with its line numbers.
constexpr std::size_t CONTENT_LIMIT = 500000;
constexpr std::uint64_t READ_CHUNK = 1 << 20;

// Maps a canonical path to its hash and the time it was stored, in Unix milliseconds. The time
// serves to pick the entries to drop; lock has to be held around every use of entries.
struct ReadCache {
  std::shared_mutex lock;
  std::map<std::string, std::pair<std::string, std::int64_t>> entries;
};

ReadCache& read_cache() {
  static ReadCache cache;
  return cache;
}

// Counts decimal digits by dividing down to below ten. 0 gives 1, and 1234 gives 4 after three
// divisions.
std::size_t digits(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> number_lines(const std::vector<std::string_view>& lines, std::uint64_t start_index,
                                      std::size_t width) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // start_index is zero-based and the printed number one-based: with start_index 8 and width 2
    // the first two lines begin with " 9|" and "10|".
    out.push_back(fmt::format("{:>{}}|{}", start_index + i + 1, width, lines[i]));
  }
  return out;
}

// Stores or replaces the hash of a path, then drops the oldest entries beyond the capacity.
// Looking a hash up does not renew its time, so age counts from the last store, not the last use.
void remember_read_hash(const std::string& canonical_path, const std::string& hash) {
  auto& cache = read_cache();
  std::unique_lock guard(cache.lock);
  cache.entries[canonical_path] = {hash, std::max<std::int64_t>(util::now_unix_millis(), 0)};
  if (cache.entries.size() <= READ_CACHE_CAPACITY) return;
  // The paths are copied out, so erasing from the map does not disturb the list. With 101 entries
  // the excess is 1 and the one with the smallest time goes; equal times keep path order.
  std::vector<std::pair<std::int64_t, std::string>> by_age;
  for (const auto& [path, entry] : cache.entries) by_age.emplace_back(entry.second, path);
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t excess = cache.entries.size() - READ_CACHE_CAPACITY;
  for (std::size_t i = 0; i < excess; ++i) cache.entries.erase(by_age[i].second);
}

// Returns a copy, which stays valid after the lock is released and the entry is replaced or
// dropped.
std::optional<std::string> cached_read_hash(const std::string& canonical_path) {
  auto& cache = read_cache();
  std::shared_lock guard(cache.lock);
  auto it = cache.entries.find(canonical_path);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second.first;
}

TextResult<LinkedFolderReadResult> read_linked_file(const std::string& root_path, const std::string& folder_id,
                                                    const std::string& relative_path, const ReadOptions& options) {
  fs::path canonical_root;
  auto target = resolve_linked_file_path(root_path, relative_path, &canonical_root);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path* root = &canonical_root;
  // Judged by the name as asked for and by the resolved target, and before the file is opened.
  if (is_protected_target(relative_path, *target, *root)) return std::unexpected(std::string(READ_PROTECTED_TEXT));

  auto file = util::open_regular_file(*target);
  if (!file) return std::unexpected("Failed to read file: " + file.error().text);
  LinkedFolderReadResult result;
  result.folder_id = folder_id;
  result.relative_path = relative_path;
  // The replaced text is never shorter than the bytes, so a larger file
  // cannot fit the raw limit: refused before anything is read.
  const std::uint64_t raw_limit = options.text_only ? options.raw_limit : RAW_READ_LIMIT;
  const bool range_raw = options.include_raw && options.raw_of_range && !options.text_only &&
                         (options.start_line || options.end_line);
  // A range is exempt from this size test, because its own bytes are counted in the loop below.
  if (options.include_raw && !range_raw && static_cast<std::uint64_t>(file->info.st_size) > raw_limit) {
    return std::unexpected(raw_too_large_text());
  }
  if (options.text_only && options.include_raw) {
    bool over = false;
    // The size was taken at opening and the file may have grown since, so the read itself also
    // reports when the limit is passed.
    auto bytes = util::read_up_to(file->fd.get(), raw_limit, &over);
    if (!bytes) return std::unexpected("Failed to read file: " + bytes.error().text);
    if (over) return std::unexpected(raw_too_large_text());
    std::string text = util::utf8_lossy(*bytes);
    result.valid_utf8 = util::is_valid_utf8(*bytes);
    result.raw_content = std::move(text);
    return result;
  }

  // The file is read in chunks: the hash covers every byte, the lines are
  // counted, and only the selected lines are kept, and of those no more than
  // the answer can show. A huge file costs time, not memory; one above the
  // folder's maximum is not read past what the answer shows.
  const bool partial = options.whole_limit && static_cast<std::uint64_t>(file->info.st_size) > *options.whole_limit &&
                       !(options.include_raw && !range_raw);
  // Set when a partial read ends before the end of the file was seen. The hash would then cover a
  // part, so it is neither returned nor cached.
  bool stopped_early = false;
  std::uint64_t start_index = 0;
  if (options.start_line && *options.start_line > 0) start_index = *options.start_line - 1;
  const std::uint64_t end_limit = options.end_line.value_or(std::numeric_limits<std::uint64_t>::max());
  util::Blake3 hasher;
  std::string raw_bytes;
  std::vector<std::string> kept;
  std::size_t kept_bytes = 0;
  std::string line;          // the selected line being gathered
  bool line_cut = false;     // gathered only in part
  bool line_open = false;    // bytes seen since the last line break
  std::uint64_t line_index = 0;
  // Closes the current line and moves line_index on, for unselected lines too, as it becomes the
  // line count. Once kept_bytes is four or more past the limit, further lines arrive here empty
  // and are not stored, which bounds kept.
  auto finish_line = [&](bool at_break) {
    if (line_index >= start_index && line_index < end_limit && (kept_bytes <= CONTENT_LIMIT || !line.empty())) {
      // The '\r' belongs to a "\r\n" only if the line was gathered whole and ended at a break;
      // otherwise it is content and stays.
      if (at_break && !line_cut && !line.empty() && line.back() == '\r') line.pop_back();
      kept_bytes += line.size() + 1;
      kept.push_back(util::utf8_lossy(line));
    }
    line.clear();
    line_cut = false;
    line_open = false;
    ++line_index;
  };
  std::string chunk;
  for (;;) {
    auto got = util::read_chunk(file->fd.get(), READ_CHUNK);
    if (!got) return std::unexpected("Failed to read file: " + got.error().text);
    if (got->empty()) break;
    chunk = std::move(*got);
    hasher.update(chunk);
    if (options.include_raw && !range_raw) {
      if (raw_bytes.size() + chunk.size() > RAW_READ_LIMIT) return std::unexpected(raw_too_large_text());
      raw_bytes += chunk;
    }
    std::string_view rest = chunk;
    while (!rest.empty()) {
      // Without a break in the chunk, part is all that is left and the line stays open, so the
      // next chunk continues it.
      std::size_t nl = rest.find('\n');
      std::string_view part = rest.substr(0, nl);
      line_open = true;
      if (range_raw && line_index >= start_index && line_index < end_limit) {
        raw_bytes.append(part);
        if (nl != std::string_view::npos) raw_bytes += '\n';
        if (raw_bytes.size() > RAW_READ_LIMIT) return std::unexpected(raw_too_large_text());
      }
      if (line_index >= start_index && line_index < end_limit) {
        // A few bytes past the limit keep the last character whole.
        std::size_t room = kept_bytes + line.size() < CONTENT_LIMIT + 4 ? CONTENT_LIMIT + 4 - kept_bytes - line.size() : 0;
        if (part.size() > room) line_cut = true;
        line.append(part.substr(0, room));
      }
      if (nl == std::string_view::npos) break;
      finish_line(true);
      rest.remove_prefix(nl + 1);
    }
    // Tested once per chunk, so line_index may already be past the requested range when the loop
    // stops.
    if (partial && (line_index >= end_limit || kept_bytes + line.size() >= CONTENT_LIMIT + 4)) {
      stopped_early = true;
      break;
    }
  }
  // Counts a last line that has no break: "a\nb" has two lines, "a\n" one and an empty file none.
  if (line_open) finish_line(false);
  // The writing side compares cached hashes with those of linked_file_content_hash, so both must
  // keep the same short form.
  if (!stopped_early) result.content_hash = hasher.hex_digest().substr(0, 16);
  if (options.include_raw) {
    std::string text = util::utf8_lossy(raw_bytes);
    // Replacing invalid bytes can lengthen the text, as U+FFFD takes three bytes, so the limit is
    // tested again on the result.
    if (text.size() > RAW_READ_LIMIT) return std::unexpected(raw_too_large_text());
    result.valid_utf8 = util::is_valid_utf8(raw_bytes);
    result.raw_content = std::move(text);
  }
  result.total_lines = line_index;
  std::uint64_t end = std::min<std::uint64_t>(end_limit, result.total_lines);
  // A start past the end selects nothing.
  std::uint64_t count = end > start_index ? end - start_index : 0;
  std::vector<std::string_view> selected(kept.begin(), kept.end());
  result.returned_lines = count;
  result.start_line = start_index + 1;
  // With nothing selected the end lies one below the start: start_line 10 in a file of 4 lines
  // gives 10 and 9.
  result.end_line = start_index + count;
  auto numbered = number_lines(selected, start_index, digits(start_index + count));
  std::string content;
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    if (i > 0) content += '\n';
    content += numbered[i];
  }
  const auto& hash = result.content_hash;
  if (stopped_early) {
    if (content.size() > CONTENT_LIMIT) content = std::string(util::utf8_char_slice(content, 0, CONTENT_LIMIT));
    result.truncated = true;
    result.hint = fmt::format(
        "LARGE FILE: {} bytes, above the folder's maximum file size of {} bytes. Showing lines {}-{}; the file was "
        "not read past them, so its line count and checksum are unknown and it cannot be edited. To read more: use "
        "lines parameter.",
        file->info.st_size, *options.whole_limit, result.start_line, result.end_line);
  } else if (content.size() > CONTENT_LIMIT) {
    content = std::string(util::utf8_char_slice(content, 0, CONTENT_LIMIT));
    result.truncated = true;
    result.hint = fmt::format(
        "LARGE FILE: {} lines total, showing lines {}-{}. Content truncated at {} bytes. To read more: use lines "
        "parameter. Checksum: {}",
        result.total_lines, result.start_line, result.end_line, CONTENT_LIMIT, hash);
  } else if (options.end_line || result.total_lines <= 100) {
    result.hint = fmt::format(
        "File read complete ({} lines). Checksum: {}. To edit: use zarvo_fs_write with expectedHash='{}'.",
        result.total_lines, hash, hash);
  } else {
    result.hint = fmt::format(
        "File has {} lines. Showing lines {}-{}. To edit: use zarvo_fs_write with expectedHash='{}'. For large "
        "edits, reference line numbers shown.",
        result.total_lines, result.start_line, result.end_line, hash);
  }
  result.content = std::move(content);
  // An empty hash in the cache would make the next write look like a conflict.
  if (options.cache_checksum && !stopped_early) remember_read_hash(path_text(*target), hash);
  return result;
}

TextResult<LinkedFolderReadResult> linked_folder_read_file(const std::string& folder_id,
                                                           const std::string& relative_path,
                                                           const ReadOptions& options) {
  auto folder = require_linked_folder(folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  ReadOptions bounded = options;
  if (!bounded.whole_limit) bounded.whole_limit = whole_read_limit(folder->max_file_size);
  return read_linked_file(folder->root_path, folder_id, relative_path, bounded);
}

}  // namespace zarvo::commands::linked_folders
