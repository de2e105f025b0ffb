/*
 * Builds an in-memory index of a folder tree and answers fuzzy searches over it.
 * `build_file_index` runs a `Walk`, whose threads take folders from a shared queue, drop hidden
 * and ignored entries and queue the subfolders that remain, up to a set number of entries.
 * `search_file_index` then scores the recorded entries, keeps the best in a bounded heap and
 * returns them best first. A search reads names from the index and does not go back to the disk.
 * `list_directory_entries` stands apart: it reads one folder directly, without index or ignore
 * rules.
 */
#include "commands/files/file_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <queue>
#include <thread>

#include "commands/files/fuzzy_match.h"
#include "commands/files/ignore_rules.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain ASCII, the common case for file names, takes a byte loop; other text goes through the
// Unicode conversion. Both give the same result for ASCII, so names and queries lowered by either
// can be compared.
std::string lower(std::string_view text) {
  if (!is_ascii(text)) return util::to_lower_unicode(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The part after the last "." of a name; none for a leading-dot-only name.
std::string_view raw_extension(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".bashrc" and a name ending in a dot give an empty view. The view
  // points into `name` and must not outlive it.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The folder is the user's: a pipe or device planted as an ignore file is
// refused before it is read (a pipe would hold the walk forever), and an
// oversized one is not read at all. A link to a rule file is followed.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = util::read_regular_file(path, IGNORE_FILE_LIMIT);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// `kind` tells the sort of file: 0 `.cursorignore`, 1 `.ignore`, 2 `.gitignore`, 3 git's
// `info/exclude`, 4 the user's global excludes. A file that cannot be read adds nothing and is not
// an error.
void add_ignore_file(std::vector<IgnoreFile>& files, const fs::path& path, std::string base, bool above, int kind) {
  auto text = read_text(path);
  if (!text) return;
  IgnoreFile file;
  file.base = std::move(base);
  file.rules = parse_ignore_text(*text);
  file.above_root = above;
  file.kind = kind;
  // Files without rules are left out, so callers can take an empty list to mean that the folder
  // changes nothing.
  if (!file.rules.empty()) files.push_back(std::move(file));
}

fs::path global_git_excludes() {
  // A relative `XDG_CONFIG_HOME` is passed over, as the XDG rules ask, and the search falls back
  // to `HOME`.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "git" / "ignore";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "git" / "ignore";
  return {};
}

// One folder waiting to be listed. `relative` is its path below the root without a trailing slash,
// empty for the root itself; `stack` holds the ignore files in force from above, or null.
struct DirJob {
  fs::path path;
  std::string relative;
  std::shared_ptr<const IgnoreStack> stack;
  bool in_git = false;
};

// One parallel walk, good for a single `run`, since that moves the entries out. `mutex_` guards
// the queue, the busy count, the entries and `left_out_`. The root, options, overrides and limit
// are set before the threads start and read without a lock.
class Walk {
 public:
  Walk(const fs::path& root, const FileSearchOptions& options, std::size_t max_entries)
      : root_(root), options_(options), max_entries_(max_entries) {
    for (auto pattern : FIXED_EXCLUSIONS) {
      // "!" marks an exclusion among overrides; the rest is gitignore syntax.
      auto rules = parse_ignore_text(pattern.substr(1));
      overrides_.insert(overrides_.end(), rules.begin(), rules.end());
    }
  }

  std::vector<FileIndexEntry> run() {
    DirJob first = root_job();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(first));
    }
    // `hardware_concurrency` may return 0 when the count is unknown; the clamp still gives one
    // thread, and at most 12.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 12u);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { work(); });
    // After the joins no other thread touches `entries_`, so it is moved out without the lock.
    for (auto& t : pool) t.join();
    return std::move(entries_);
  }

  // Whether the walk left entries out, having recorded the most it records.
  bool left_out() {
    std::lock_guard lock(mutex_);
    return left_out_;
  }

 private:
  // The ignore files above the root and git's own files of its working tree.
  DirJob root_job() {
    DirJob job{root_, "", nullptr, false};
    fs::path git_top;
    // Climbs until a folder holds `.git`, which may be a folder or a file. For the root /p/src
    // with /p/.git, `git_top` becomes /p. At the top of the filesystem the parent is the folder
    // itself, which ends the loop.
    for (fs::path at = root_;; at = at.parent_path()) {
      std::error_code ec;
      if (fs::exists(at / ".git", ec)) {
        git_top = at;
        break;
      }
      if (at == at.parent_path()) break;
    }
    job.in_git = !git_top.empty();
    if (!options_.respect_gitignore && !options_.respect_cursorignore) return job;
    auto level = std::make_shared<IgnoreStack>();
    if (options_.respect_gitignore && job.in_git) {
      add_ignore_file(level->files, global_git_excludes(), "", false, 4);
      // Rules in `info/exclude` are written relative to the top of the working tree, while the
      // walk's paths start at the root. For /p/src below /p this prefix is "src/", which joins the
      // two; it is empty when both are the same folder.
      std::string below_top = root_ == git_top ? "" : fs::relative(root_, git_top).generic_string() + "/";
      add_ignore_file(level->files, git_top / ".git" / "info" / "exclude", below_top, !below_top.empty(), 3);
    }
    // Parents' own ignore files, seen through the path down to the root.
    std::string down;
    // For the root /a/b/c this reads /a/b with "c/", then /a with "b/c/", then / with "a/b/c/".
    // The root's own ignore files are not read here, because `visit` reads them when it lists the
    // root.
    for (fs::path at = root_; at != at.parent_path();) {
      down = at.filename().string() + "/" + down;
      at = at.parent_path();
      // A `.gitignore` above the working tree does not apply. The added slash keeps /a/proj from
      // matching /a/proj2.
      bool in_tree = !git_top.empty() && (at == git_top || at.string().starts_with(git_top.string() + "/"));
      if (options_.respect_cursorignore) add_ignore_file(level->files, at / ".cursorignore", down, true, 0);
      if (options_.respect_gitignore) {
        add_ignore_file(level->files, at / ".ignore", down, true, 1);
        if (in_tree) add_ignore_file(level->files, at / ".gitignore", down, true, 2);
      }
    }
    if (!level->files.empty()) job.stack = std::move(level);
    return job;
  }

  void work() {
    for (;;) {
      DirJob job;
      {
        std::unique_lock lock(mutex_);
        // An empty queue alone does not mean the end: a busy thread may still bring subfolders.
        // Threads leave when the queue is empty and none is busy.
        wake_.wait(lock, [&] { return !jobs_.empty() || busy_ == 0; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Raised under the same lock that took the job; otherwise another thread could see an
        // empty queue with nobody busy and leave too early.
        ++busy_;
      }
      std::vector<DirJob> found;
      std::vector<FileIndexEntry> batch;
      // Runs without the lock, so folders are read in parallel. The order of the entries therefore
      // depends on timing.
      visit(job, found, batch);
      {
        std::lock_guard lock(mutex_);
        // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 100, 95
        // entries recorded and a batch of 8, room is 5 and three are dropped.
        const std::size_t room = max_entries_ - std::min(max_entries_, entries_.size());
        if (batch.size() > room) {
          batch.resize(room);
          left_out_ = true;
        }
        std::move(batch.begin(), batch.end(), std::back_inserter(entries_));
        if (entries_.size() >= max_entries_) {
          // The folders not yet walked are not walked.
          if (!found.empty() || !jobs_.empty()) left_out_ = true;
          stopped_.store(true, std::memory_order_relaxed);
          jobs_.clear();
        } else {
          for (auto& j : found) jobs_.push_back(std::move(j));
        }
        // Lowered after the subfolders are queued, within the same lock, so that no thread sees
        // the walk as finished in between.
        --busy_;
      }
      // Wakes all sleepers, since several folders may have been queued, or the walk may be over
      // and each thread has to return.
      wake_.notify_all();
    }
  }

  void visit(const DirJob& job, std::vector<DirJob>& found, std::vector<FileIndexEntry>& batch) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    DIR* dir = ::opendir(job.path.c_str());
    if (!dir) return;  // unreadable folders are skipped
    struct Item {
      std::string name;
      bool is_directory;
    };
    // Names are gathered before any is judged, because the folder's own ignore files may come late
    // in the listing and apply to the names before them.
    std::vector<Item> items;
    bool has_git = false;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        // Some filesystems do not report the type, so it is asked for here. Links are not followed
        // in either case: a link to a folder counts as a file, and the walk cannot run in circles
        // through links.
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (name == ".git") has_git = true;
      // One folder gives no more entries than an index holds.
      if (items.size() >= max_entries_) {
        std::lock_guard lock(mutex_);
        left_out_ = true;
        break;
      }
      items.push_back({std::string(name), is_dir});
    }
    ::closedir(dir);

    // A repository nested below the root turns on `.gitignore` for itself and the folders under
    // it.
    bool in_git = job.in_git || has_git;
    std::shared_ptr<const IgnoreStack> stack = job.stack;
    auto level = std::make_shared<IgnoreStack>();
    for (const auto& item : items) {
      if (item.is_directory) continue;
      int kind = item.name == ".cursorignore" && options_.respect_cursorignore ? 0
                 : item.name == ".ignore" && options_.respect_gitignore   ? 1
                 : item.name == ".gitignore" && options_.respect_gitignore && in_git ? 2
                                                                                      : -1;
      if (kind >= 0) add_ignore_file(level->files, job.path / item.name, job.relative, false, kind);
    }
    if (!level->files.empty()) {
      // A new level is linked only when this folder brings rules; otherwise its subfolders share
      // the parent's stack. The shared pointers keep the upper levels alive while jobs below still
      // need them.
      level->parent = job.stack;
      stack = std::move(level);
    }

    for (auto& item : items) {
      if (!options_.include_hidden && item.name[0] == '.') continue;
      std::string relative = job.relative.empty() ? item.name : job.relative + "/" + item.name;
      // Tested before the ignore files, so a "!" rule in one of those cannot bring a fixed
      // exclusion back. A path that no override mentions goes on to the next test.
      if (match_ignore_rules(overrides_, relative, item.name, item.is_directory).value_or(false)) continue;
      if (IgnoreStack::ignored(stack.get(), relative, item.name, item.is_directory)) continue;
      // Subfolders are queued even when folders themselves are not recorded. One dropped above is
      // not read, so a rule inside it cannot bring its content back.
      if (item.is_directory) found.push_back({job.path / item.name, relative, stack, in_git});
      if (!item.is_directory || options_.include_directories) batch.push_back(make_entry(relative, item.name, item.is_directory));
    }
  }

  static FileIndexEntry make_entry(const std::string& relative, const std::string& name, bool is_directory) {
    FileIndexEntry entry;
    entry.relative_path = util::utf8_lossy(relative);
    entry.file_name = util::utf8_lossy(name);
    entry.relative_path_lower = lower(entry.relative_path);
    entry.file_name_lower = lower(entry.file_name);
    std::string_view ext = raw_extension(name);
    // Bytes that are not valid UTF-8 leave the extension empty.
    if (util::is_valid_utf8(ext)) entry.extension = lower(ext);
    entry.is_directory = is_directory;
    // Counts slashes: "src/a/b.cpp" has depth 2. Capped at 255 to fit the byte.
    entry.depth = static_cast<std::uint8_t>(std::min<std::size_t>(
        255, static_cast<std::size_t>(std::count(entry.relative_path.begin(), entry.relative_path.end(), '/'))));
    return entry;
  }

  fs::path root_;
  FileSearchOptions options_;
  std::vector<IgnoreRule> overrides_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DirJob> jobs_;
  // Threads that hold a taken job; with an empty queue, zero means the walk is over.
  std::size_t busy_ = 0;
  std::vector<FileIndexEntry> entries_;
  std::size_t max_entries_;
  std::atomic<bool> stopped_{false};  // the most entries are recorded: no folder is read any more
  bool left_out_ = false;
};

// `entry` is an index into `FileIndex::entries`. The positions refer to the file name when the
// name matched, and to the relative path for queries with a space or a match on the path alone.
struct Candidate {
  std::int64_t score;
  std::vector<std::uint32_t> positions;
  std::size_t entry;
};

struct LowerFirst {
  // The standard heap puts its greatest on top; the reversed comparison puts the lowest score
  // there, ready to be replaced.
  bool operator()(const Candidate& a, const Candidate& b) const { return a.score > b.score; }
};

// The query as scored: lower-cased once, split into terms once.
struct Query {
  // `terms` are views into this string, so it must not be changed or moved once they are set.
  std::string text;
  bool multi = false;                   // the query holds a space: scored term by term
  std::vector<std::string_view> terms;
};

// A candidate's score, and its match positions only when `with_positions`:
// most entries never reach the result heap, so their positions would be
// built and thrown away.
std::optional<Candidate> score_entry(const FileIndexEntry& e, const Query& query, std::size_t at,
                                     bool with_positions) {
  std::string_view q = query.text;
  // Favours source files and shallow paths: "src/a/b.cpp" gets 40 - 20 = 20. Deep files can go
  // below zero.
  std::int64_t tail = static_cast<std::int64_t>(extension_weight(e.extension)) - 10 * static_cast<std::int64_t>(e.depth);
  if (q.empty()) return Candidate{tail + 100, {}, at};
  if (query.multi) {
    // Every term must occur before any is scored.
    for (auto term : query.terms)
      if (!fuzzy_may_match(term, e.relative_path_lower)) return std::nullopt;
    std::int64_t sum = 0;
    std::vector<std::uint32_t> positions;
    for (auto term : query.terms) {
      auto m = fuzzy_match(term, e.relative_path_lower, with_positions);
      if (!m) return std::nullopt;
      sum += m->score;
      positions.insert(positions.end(), m->positions.begin(), m->positions.end());
    }
    if (!query.terms.empty()) {
      std::string_view t = query.terms.back();
      // The last term earns extra when it occurs in the file name: 5000 anywhere, and 10000 more
      // at the start, so 15000 together.
      if (e.file_name_lower.find(t) != std::string::npos) sum += 5000;
      if (std::string_view(e.file_name_lower).starts_with(t)) sum += 10000;
    }
    return Candidate{sum + tail, std::move(positions), at};
  }
  auto name = fuzzy_match(q, e.file_name_lower, with_positions);
  auto path = fuzzy_match(q, e.relative_path_lower, with_positions);
  if (name) {
    // The name counts double. With 60 for the name, 50 for the path, a name that starts with the
    // query and a tail of 20, the score is 120 + 50 + 10000 + 20 = 10190. The bonuses do not add
    // up: the strongest one applies.
    std::int64_t base = 2 * name->score + (path ? path->score : 0);
    std::string_view n = e.file_name_lower;
    std::int64_t bonus = n == q ? 100000 : n.starts_with(q) ? 10000 : n.find(q) != std::string_view::npos ? 1000 : 0;
    return Candidate{base + bonus + tail, std::move(name->positions), at};
  }
  if (q.find('.') != std::string_view::npos) return std::nullopt;
  // Reached when the name did not match: a query with a slash, such as "src/wal", may still match
  // on the path, while a plain word may not.
  if (q.find('/') != std::string_view::npos && path) return Candidate{path->score + tail, std::move(path->positions), at};
  return std::nullopt;
}

FileSearchResult to_file_search_result(const FileIndex& index, Candidate&& hit) {
  const auto& e = index.entries[hit.entry];
  return FileSearchResult{util::utf8_lossy((index.root / e.relative_path).string()),
                          e.relative_path,
                          e.file_name,
                          e.extension,
                          e.is_directory,
                          hit.score,
                          std::move(hit.positions)};
}

}  // namespace

FileIndex build_file_index(const fs::path& root, const FileSearchOptions& options, std::size_t max_entries) {
  auto started = std::chrono::steady_clock::now();
  FileIndex index;
  index.root = root;
  Walk walk(root, options, max_entries);
  index.entries = walk.run();
  // Has meaning only after `run` has returned.
  if (walk.left_out()) {
    console("File index for '{}' stopped at {} entries, the most an index holds: the rest of the folder is not searched",
            root.string(), max_entries);
  }
  index.file_count = index.entries.size();
  index.built_at = std::chrono::steady_clock::now();
  console("Built file index for '{}': {} entries in {}ms", root.string(), index.file_count,
          std::chrono::duration_cast<std::chrono::milliseconds>(index.built_at - started).count());
  return index;
}

// ".TS" becomes "ts". An item of dots alone, or an empty one, becomes the empty string, which
// matches files without an extension.
std::unordered_set<std::string> normalize_extension_filter(const std::vector<std::string>& extensions) {
  std::unordered_set<std::string> out;
  for (const auto& item : extensions) {
    std::string low = util::to_lower_unicode(item);
    std::size_t start = low.find_first_not_of('.');
    out.insert(start == std::string::npos ? std::string() : low.substr(start));
  }
  return out;
}

// Expects the lower-case extension without its dot, as the index stores it; unlisted ones weigh 0.
std::uint32_t extension_weight(std::string_view ext) {
  static const std::pair<std::uint32_t, std::vector<std::string_view>> table[] = {
      {50, {"rs", "ts", "js", "tsx", "jsx", "vue", "svelte"}},
      {40, {"py", "go", "kt", "cs", "c", "h", "cpp", "hpp", "java"}},
      {35, {"rb", "php", "clj", "swift", "scala"}},
      {30, {"css", "html", "scss", "sass", "less"}},
      {20, {"json", "toml", "yaml", "yml"}},
      {10, {"md", "txt", "rst"}}};
  for (const auto& [weight, names] : table)
    if (std::find(names.begin(), names.end(), ext) != names.end()) return weight;
  return 0;
}

std::vector<FileSearchResult> search_file_index(const FileIndex& index, std::string_view query,
                                                const FileSearchOptions& options) {
  Query q{util::to_lower_unicode(query), false, {}};
  q.multi = q.text.find(' ') != std::string::npos;
  if (q.multi) q.terms = util::split_unicode_whitespace(q.text);
  auto filter = normalize_extension_filter(options.extensions);
  // Kept bounded: no more candidates than entries can ever be needed.
  std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(options.max_results, index.entries.size()));
  std::priority_queue<Candidate, std::vector<Candidate>, LowerFirst> heap;
  // Must come before the loop: with room for none, the heap would count as full while empty, and
  // `top()` on an empty heap is undefined.
  if (keep == 0) return {};
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    // The extension filter applies to files; folders are governed by the option below.
    if (!filter.empty() && !e.is_directory && !filter.contains(e.extension)) continue;
    if (e.is_directory && !options.include_directories) continue;
    // Once the heap is full, a hit must beat its weakest member.
    auto hit = score_entry(e, q, i, false);
    if (!hit) continue;
    // A tie loses to what is already held. With room for two and scores 50 and 30, another 30 is
    // skipped, while a 40 pushes the 30 out.
    if (heap.size() == keep && hit->score <= heap.top().score) continue;
    // Scored again, now with positions, for the few that enter the heap. The result is used
    // unchecked because the same entry and query have just matched.
    hit = score_entry(e, q, i, true);
    heap.push(std::move(*hit));
    if (heap.size() > keep) heap.pop();
  }
  std::vector<Candidate> hits;
  hits.reserve(heap.size());
  while (!heap.empty()) {
    // `top()` gives a const reference, so the cast is needed to move the positions out. The score
    // is a plain number that survives the move, and `pop` compares nothing else.
    hits.push_back(std::move(const_cast<Candidate&>(heap.top())));
    heap.pop();
  }
  std::vector<FileSearchResult> out;
  out.reserve(hits.size());
  // The heap gave the weakest first, so reading backwards puts the best first.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) out.push_back(to_file_search_result(index, std::move(*it)));
  return out;
}

TextResult<std::vector<FileSearchResult>> list_directory_entries(const std::string& directory, bool include_hidden) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A folder that cannot be opened is an error; a failure later on ends the listing with the
  // entries found so far.
  if (ec) return std::unexpected("Failed to read directory: " + ec.message());
  std::vector<FileSearchResult> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path path = it->path();
    std::string name = util::utf8_lossy(path.filename().string());
    if (!include_hidden && name.starts_with('.')) continue;
    std::error_code e2;
    // Follows links, so a link to a folder is listed as a folder, unlike in the index walk.
    bool is_dir = fs::is_directory(path, e2);
    fs::path canonical = fs::canonical(path, e2);
    std::string raw_name = path.filename().string();
    std::string_view raw = raw_extension(raw_name);
    std::string ext = util::is_valid_utf8(raw) ? std::string(raw) : std::string();
    // `e2` now tells about `canonical` alone: a dangling link keeps its own path. The name serves
    // as the relative path too, since the listing is one level deep, and the scores are fixed: 100
    // for folders, 50 for files.
    out.push_back(FileSearchResult{util::utf8_lossy((e2 ? path : canonical).string()), name, name, ext, is_dir,
                                   is_dir ? 100 : 50, {}});
  }
  // Folders first, then names without regard to case. The stable sort leaves "A.txt" and "a.txt",
  // which compare equal, in the order they were read.
  std::stable_sort(out.begin(), out.end(), [](const FileSearchResult& a, const FileSearchResult& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return util::to_lower_unicode(a.file_name) < util::to_lower_unicode(b.file_name);
  });
  return out;
}

}  // namespace zarvo::commands::files
