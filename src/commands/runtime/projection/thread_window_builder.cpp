#include "commands/runtime/projection/thread_window_builder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "commands/runtime/projection_version.h"
#include "commands/runtime/thread_cursor.h"
#include "database/app_db_changes.h"
#include "runtime/projection/thread_first_window.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/projection/thread_rewrite.h"
#include "runtime/projection/thread_tail.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/thread_view_stamps.h"
#include "runtime/store/thread_view_versions.h"
#include "util/recent_entries.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace store = zarvo::runtime::store;

// A few threads, a bounded amount: the threads being paged through now. Kept
// as text, not as records: the records of a long thread take several times
// its text, in small pieces that slow every later allocation down.
constexpr std::size_t MAX_KEPT_THREADS = 4;
constexpr std::size_t MAX_KEPT_BYTES = 48u << 20;

// What a build wrote of a thread, shared by the entries that vouch for it.
struct KeptContent {
  ThreadProjection members;  // only what the window writes outside the text
  ThreadProjectionText content;
  std::vector<ThreadRowCursor> positions;  // of the rows, in row order
  // What rebuilding the thread's latest run alone needs of the earlier rows.
  std::shared_ptr<const zarvo::runtime::projection::ThreadTailFacts> tail;
  // What rebuilding one run whose items were rewritten needs, but for the
  // run (the latest) rebuilt since by the above.
  std::shared_ptr<const zarvo::runtime::projection::ThreadRewriteFacts> rewrites;
  std::string rewrites_stale_run;
  std::size_t bytes() const {
    return content.text.size() + positions.size() * 96 + (tail ? tail->rows.size() * 256 : 0) +
           (rewrites ? rewrites->bytes : 0);
  }
};

// The content holds for the stored rows whose digest is `digest`, and so at
// least until a commit after `stamp`, and while the database's stamp of the
// thread stands at `view_stamp`. A newest window built of only its own runs
// is kept in place of the content, as long as that: it is the answer to the
// same newest window again (a thread opened again, the page asking once
// more), which would otherwise read every row's shape again.
struct KeptThread {
  std::string thread_id;
  database::AppDbChangeStamp stamp;
  std::optional<zarvo::runtime::store::ThreadViewStamp> view_stamp;
  std::uint64_t digest = 0;
  std::uint64_t rest_digest = 0;  // of the rows apart from the tail's run, when there is a tail
  // The same rows' digest run by run.
  std::shared_ptr<const zarvo::runtime::projection::RunSourceDigests> by_run;
  std::shared_ptr<const KeptContent> content;
  std::shared_ptr<const ThreadWindowText> newest;  // with no content: of `newest_rows` rows
  std::size_t newest_rows = 0;
  std::size_t bytes() const {
    if (!content) return newest->json.size() + 256;
    return content->bytes() + (by_run ? by_run->runs.size() * 96 : 0);
  }
  // The kept newest window, when it answers the window asked for.
  const ThreadWindowText* newest_for(std::optional<std::string_view> before_cursor,
                                     std::optional<std::int64_t> limit) const {
    return newest && !before_cursor && newest_rows == thread_window_limit(limit) ? newest.get() : nullptr;
  }
};

util::RecentEntries<KeptThread>& kept_threads() {
  static util::RecentEntries<KeptThread> kept(MAX_KEPT_THREADS, MAX_KEPT_BYTES);
  return kept;
}

// `digest` is that of the stored rows the kept content holds for, seen at
// `view_stamp`.
std::expected<ThreadWindowText, std::string> window_of(const KeptContent& kept, std::uint64_t digest,
                                                       std::optional<zarvo::runtime::store::ThreadViewStamp> view_stamp,
                                                       std::optional<std::string_view> before_cursor,
                                                       std::optional<std::int64_t> limit) {
  // The same fingerprint as the build that was kept: the version a build now
  // would be given, taken (as a build takes it) before the cursor is read.
  const auto version =
      next_thread_projection_version(kept.members.thread_id, kept.content.fingerprint, digest, view_stamp);
  const auto& positions = kept.positions;
  auto end = positions.end();
  if (before_cursor) {
    auto cursor = decode_thread_row_cursor(*before_cursor);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    end = std::partition_point(positions.begin(), positions.end(),
                               [&](const ThreadRowCursor& p) { return position_is_before_cursor(p, *cursor); });
  }
  const auto range = thread_window_range(static_cast<std::size_t>(end - positions.begin()), limit);
  std::optional<std::string> oldest, newest;
  if (range.first < range.last) {
    auto first = encode_thread_row_cursor(positions[range.first]);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = encode_thread_row_cursor(positions[range.last - 1]);
    if (!last) return std::unexpected(std::move(last.error()));
    oldest = std::move(*first);
    newest = std::move(*last);
  }

  // The members' text with the rows' list cut to the window's, which stand
  // side by side in it.
  const auto& c = kept.content;
  const std::string_view text = c.text;
  std::string members;
  std::size_t rows_from = c.rows_begin, rows_to = c.rows_begin;
  if (range.first < range.last) {
    rows_from = range.first == 0 ? c.rows_begin : c.row_ends[range.first - 1] + 1;
    rows_to = c.row_ends[range.last - 1];
  }
  members.reserve(c.rows_begin + (rows_to - rows_from) + (text.size() - c.rows_end));
  members.append(text.substr(0, c.rows_begin));
  members.append(text.substr(rows_from, rows_to - rows_from));
  members.append(text.substr(c.rows_end));

  json::JsonWriter out(members.size() + 4096);
  out.begin_object().key("projection");
  write_thread_projection_around(out, kept.members, std::string(kThreadWindowIdPrefix) + kept.members.thread_id,
                                 kThreadWindowKind, version, members);
  out.key("hasOlder");
  json::write(out, range.has_older);
  out.key("oldestCursor");
  json::write(out, oldest);
  out.key("newestCursor");
  json::write(out, newest);
  out.end_object();
  out.end_object();
  return ThreadWindowText{std::move(out).str(), kept.members.thread_id, range.last - range.first, range.has_older,
                          oldest.has_value(), version};
}

ThreadWindowText written_window(ThreadWindowProjection&& window) {
  ThreadWindowText out{"", window.projection.thread_id, window.projection.rows.size(), window.has_older,
                       window.oldest_cursor.has_value(), window.projection.version};
  out.json = json::write_text(ThreadWindowResult{std::move(window)});
  return out;
}

std::expected<ThreadWindowText, std::string> window_text(ThreadProjection&& built,
                                                         std::optional<std::string_view> before_cursor,
                                                         std::optional<std::int64_t> limit) {
  built.version = next_thread_projection_version(built.thread_id, thread_projection_fingerprint(built));
  auto window = cut_thread_window(std::move(built), before_cursor, limit);
  if (!window) return std::unexpected(std::move(window.error()));
  return written_window(std::move(*window));
}

// A newest window of only its own rows, cut as from the whole.
std::expected<ThreadWindowText, std::string> first_window_text(zarvo::runtime::projection::FirstThreadWindow&& first,
                                                               std::int64_t version, std::optional<std::int64_t> limit) {
  first.projection.version = version;
  auto window = cut_thread_window(std::move(first.projection), std::nullopt, limit);
  if (!window) return std::unexpected(std::move(window.error()));
  window->has_older = first.has_older;
  return written_window(std::move(*window));
}

std::atomic<std::uint64_t> tails_rebuilt{0};
std::atomic<std::uint64_t> runs_rebuilt{0};
std::atomic<std::uint64_t> first_windows_built{0};

// What the window writes outside the text, taken from a build.
void take_members(KeptContent& kept, ThreadProjection& built) {
  kept.members.thread_id = std::move(built.thread_id);
  kept.members.conversation_id = std::move(built.conversation_id);
  kept.members.updated_at = std::move(built.updated_at);
  kept.members.source = built.source;
  kept.members.warnings = std::move(built.warnings);
}

std::shared_ptr<const KeptContent> keep_content(
    ThreadProjection&& built, std::shared_ptr<const zarvo::runtime::projection::ThreadTailFacts> tail,
    std::shared_ptr<const zarvo::runtime::projection::ThreadRewriteFacts> rewrites) {
  auto kept = std::make_shared<KeptContent>();
  kept->tail = std::move(tail);
  kept->rewrites = std::move(rewrites);
  kept->content = thread_projection_text(built);
  kept->positions.reserve(built.rows.size());
  for (const auto& row : built.rows) kept->positions.push_back(thread_row_position(row));
  built.rows.clear();
  built.rows.shrink_to_fit();
  // What the window writes outside the text; the rest goes with the build.
  take_members(*kept, built);
  { const ThreadProjection gone = std::move(built); }
  return kept;
}

// The kept earlier rows' text followed by the rebuilt latest run's rows, with
// the members of the rebuild.
std::shared_ptr<const KeptContent> splice_content(const KeptContent& before, ThreadProjection&& tail) {
  auto kept = std::make_shared<KeptContent>();
  kept->tail = before.tail;
  // The earlier runs' rows are as they were; the latest run's are new.
  kept->rewrites = before.rewrites;
  kept->rewrites_stale_run = before.tail->run_id;
  const std::size_t earlier = before.tail->earlier_rows;
  kept->content = splice_thread_projection_text(before.content, earlier, thread_projection_text(tail));
  kept->positions.reserve(earlier + tail.rows.size());
  kept->positions.assign(before.positions.begin(), before.positions.begin() + static_cast<std::ptrdiff_t>(earlier));
  for (const auto& row : tail.rows) kept->positions.push_back(thread_row_position(row));
  take_members(*kept, tail);
  return kept;
}

// The kept rows with one run's rows, as many as before, rebuilt in their place.
std::shared_ptr<const KeptContent> replace_run_rows(const KeptContent& before, std::size_t first,
                                                    std::vector<UiMessageRowProjection>&& rows) {
  auto kept = std::make_shared<KeptContent>();
  kept->tail = before.tail;
  kept->rewrites = before.rewrites;
  kept->rewrites_stale_run = before.rewrites_stale_run;
  kept->members = before.members;
  kept->positions = before.positions;
  ThreadProjection only;
  only.rows = std::move(rows);
  kept->content = replace_thread_projection_rows(before.content, first, thread_projection_text(only));
  return kept;
}

// The one run whose rows changed between two digests, when only its output
// items did.
std::optional<std::string> only_items_rewritten(const zarvo::runtime::projection::RunSourceDigests& before,
                                                const zarvo::runtime::projection::RunSourceDigests& now) {
  if (before.unowned != now.unowned || before.runs.size() != now.runs.size()) return std::nullopt;
  std::optional<std::string> changed;
  for (const auto& [id, digest] : now.runs) {
    auto it = before.runs.find(id);
    if (it == before.runs.end()) return std::nullopt;
    if (it->second == digest) continue;
    if (changed || it->second.others != digest.others || it->second.other_count != digest.other_count) {
      return std::nullopt;
    }
    changed = id;
  }
  return changed;
}

void keep(std::string_view thread_id, database::AppDbChangeStamp stamp,
          std::optional<zarvo::runtime::store::ThreadViewStamp> view_stamp, std::uint64_t digest,
          std::uint64_t rest_digest, std::shared_ptr<const zarvo::runtime::projection::RunSourceDigests> by_run,
          std::shared_ptr<const KeptContent> content) {
  auto kept = std::make_shared<KeptThread>(KeptThread{std::string(thread_id), stamp, view_stamp, digest, rest_digest,
                                                      std::move(by_run), std::move(content), nullptr, 0});
  kept_threads().keep(kept, [&](const KeptThread& k) { return k.thread_id == thread_id; });
}

void keep_newest(std::string_view thread_id, database::AppDbChangeStamp stamp,
                 std::optional<zarvo::runtime::store::ThreadViewStamp> view_stamp, std::optional<std::int64_t> limit,
                 std::shared_ptr<const ThreadWindowText> newest) {
  auto kept = std::make_shared<KeptThread>();
  kept->thread_id = std::string(thread_id);
  kept->stamp = stamp;
  kept->view_stamp = view_stamp;
  kept->newest = std::move(newest);
  kept->newest_rows = thread_window_limit(limit);
  kept_threads().keep(std::shared_ptr<const KeptThread>(std::move(kept)),
                      [&](const KeptThread& k) { return k.thread_id == thread_id; });
}

// Ends the read transaction that the digest and the build share.
struct ReadTransaction {
  database::Connection& db;
  ~ReadTransaction() {
    // A transaction left open would hold its snapshot (and the log behind it)
    // for as long as the thread lives.
    if (!db.exec("RELEASE thread_window_read")) (void)db.exec("ROLLBACK");
  }
};

template <class Window>
Window keep_for_later(std::string_view thread_id, Window window) {
  keep_thread_version_for_later(thread_id);
  return window;
}

}  // namespace

bool thread_projection_keepable(const ThreadProjection& p) {
  if (p.rows.empty()) return false;
  if (p.compression && p.compression->activity &&
      p.compression->activity->status == compression_status::kCompressing) {
    return false;
  }
  return std::is_sorted(p.rows.begin(), p.rows.end(), row_order_less);
}

void keep_thread_version_for_later(std::string_view thread_id) {
  auto& versions = thread_projection_versions();
  auto kept = versions.to_keep(thread_id);
  if (!kept) return;
  auto written = store::run_runtime_write("thread_view_version", [&](database::Connection& db) {
    return store::keep_thread_view_version(db, thread_id, *kept);
  });
  if (written) versions.kept(thread_id, *kept);
}

std::uint64_t thread_window_tails_rebuilt() { return tails_rebuilt.load(); }
std::uint64_t thread_window_runs_rebuilt() { return runs_rebuilt.load(); }
std::uint64_t thread_window_first_windows_built() { return first_windows_built.load(); }

std::expected<ThreadWindowText, std::string> build_thread_window(std::string_view thread_id,
                                                                 std::optional<std::string_view> before_cursor,
                                                                 std::optional<std::int64_t> limit) {
  // Read before the thread's rows: a commit after it moves the stamp on.
  auto stamp = database::read_app_db_change_stamp();
  std::shared_ptr<const KeptThread> kept;
  if (stamp) {
    kept = kept_threads().find([&](const KeptThread& k) { return k.thread_id == thread_id; },
                               [&](const KeptThread& k) { return k.stamp.generation != stamp->generation; });
    if (kept && kept->stamp == *stamp) {
      if (kept->content) return window_of(*kept->content, kept->digest, kept->view_stamp, before_cursor, limit);
      if (const auto* newest = kept->newest_for(before_cursor, limit)) return *newest;
    }
  }
  namespace rp = zarvo::runtime::projection;
  auto opened = database::thread_app_db_connection();
  if (!stamp || !opened || !(*opened)->exec("SAVEPOINT thread_window_read")) {
    auto built = rp::build_unstamped_thread_projection(thread_id);
    if (!built) return std::unexpected(std::move(built.error()));
    return window_text(std::move(*built), before_cursor, limit);
  }
  // The digest and the build read in one transaction: what is kept is the
  // projection of the very rows the digest was taken of.
  std::optional<ReadTransaction> reading(std::in_place, **opened);
  // The first read of the transaction: what follows reads the rows it stamps.
  // Unread, the digest alone tells.
  std::optional<store::ThreadViewStamp> view_stamp;
  if (auto read = store::read_thread_view_stamp(**opened, thread_id)) view_stamp = *read;
  // What an earlier process kept of the thread, read with the stamp.
  thread_projection_versions().load(thread_id, **opened);
  if (kept && kept->view_stamp && view_stamp && store::thread_view_unchanged(*kept->view_stamp, *view_stamp)) {
    if (kept->content) {
      reading.reset();
      keep(thread_id, *stamp, kept->view_stamp, kept->digest, kept->rest_digest, kept->by_run, kept->content);
      return window_of(*kept->content, kept->digest, kept->view_stamp, before_cursor, limit);
    }
    if (const auto* newest = kept->newest_for(before_cursor, limit)) {
      reading.reset();
      keep_newest(thread_id, *stamp, kept->view_stamp, limit, kept->newest);
      return *newest;
    }
  }
  // A kept newest window tells nothing of the thread's other windows.
  if (kept && !kept->content) kept.reset();
  // A newest window with nothing kept may need no more of the other rows
  // than their shapes, and, while the stamp stands, not their digest.
  const bool first = !kept && !before_cursor;
  // The window from the shapes (spent on it) with the version given to their
  // rows, kept for the same window again; none where the shapes leave it to
  // the whole build.
  auto first_from = [&](rp::ThreadRowShapes&& shapes,
                        std::int64_t version) -> std::optional<std::expected<ThreadWindowText, std::string>> {
    auto window = rp::build_first_thread_window(**opened, thread_id, std::move(shapes), limit);
    if (!window) return std::unexpected(std::move(window.error()));
    if (!*window) return std::nullopt;
    reading.reset();
    ++first_windows_built;
    auto text = first_window_text(std::move(**window), version, limit);
    if (text) keep_newest(thread_id, *stamp, view_stamp, limit, std::make_shared<const ThreadWindowText>(*text));
    return text;
  };
  bool shapes_tried = false;
  if (auto version = first && view_stamp ? thread_projection_version_at_stamp(thread_id, *view_stamp) : std::nullopt) {
    // Shapes that could not be read are left to the digest's pass, as its
    // own failures are left to the whole build.
    rp::ThreadRowShapes shapes;
    if (rp::read_thread_row_shapes(**opened, thread_id, shapes)) {
      if (auto done = first_from(std::move(shapes), *version)) return std::move(*done);
      shapes_tried = true;
    }
  }
  // Something was committed since the entry was stamped, perhaps to another
  // thread: the thread's own rows tell whether the entry still holds, and
  // the rows apart from its latest run's whether that run alone changed.
  const auto* tail = kept ? kept->content->tail.get() : nullptr;
  // With no tail kept, the rows of the latest own run (the one a build's
  // facts keep apart) are told apart already, sparing a second digest.
  std::optional<std::string> apart;
  if (tail) {
    apart = tail->run_id;
  } else if (auto latest = (*opened)->query_row(
                 "SELECT id FROM runs WHERE thread_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1",
                 [](const database::Statement& s) { return s.column_text(0); }, thread_id)) {
    apart = std::move(*latest);
  }
  auto by_run = std::make_shared<rp::RunSourceDigests>();
  // The shapes from the same pass, unless they were read already.
  const bool with_shapes = first && !shapes_tried;
  rp::ThreadRowShapes shapes;
  auto digests = rp::thread_projection_source_digests(
      **opened, thread_id, apart ? std::optional<std::string_view>(*apart) : std::nullopt, by_run.get(),
      with_shapes ? &shapes : nullptr);
  // The stamp stands for the rows of this digest: the runs below elsewhere
  // are told of by the shared stamp, and only when there are some.
  if (view_stamp && digests) view_stamp->with_runs_below = digests->runs_below_elsewhere;
  if (!digests) view_stamp.reset();
  if (digests && kept && kept->digest == digests->all) {
    reading.reset();
    keep(thread_id, *stamp, view_stamp, digests->all, kept->rest_digest, kept->by_run, kept->content);
    return keep_for_later(thread_id, window_of(*kept->content, digests->all, view_stamp, before_cursor, limit));
  }
  // The version stands for these very rows: the window needs the other
  // rows' fingerprint no more, only their shapes.
  if (auto version = with_shapes && digests ? thread_projection_version_of_rows(thread_id, digests->all, view_stamp)
                                            : std::nullopt) {
    if (auto done = first_from(std::move(shapes), *version)) return keep_for_later(thread_id, std::move(*done));
  }
  // Only one run's items rewritten (an answer edited, or streaming into an
  // item already stored): that run's rows in their place, which spares the
  // tail's check of every earlier row's delete.
  if (const auto* rewrites = kept ? kept->content->rewrites.get() : nullptr; digests && rewrites && kept->by_run) {
    auto run = only_items_rewritten(*kept->by_run, *by_run);
    if (run && *run != kept->content->rewrites_stale_run) {
      auto rows = rp::rebuild_rewritten_run(**opened, thread_id, *run, *rewrites);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (*rows) {
        reading.reset();
        auto content = replace_run_rows(*kept->content, rewrites->runs.at(*run).first_row, std::move(**rows));
        ++runs_rebuilt;
        auto window = window_of(*content, digests->all, view_stamp, before_cursor, limit);
        // The rows apart from the tail's run changed: their digest is the one
        // just taken apart from it.
        keep(thread_id, *stamp, view_stamp, digests->all, digests->rest, std::move(by_run), std::move(content));
        return keep_for_later(thread_id, std::move(window));
      }
    }
  }
  if (digests && tail && kept->rest_digest == digests->rest) {
    auto rebuilt = rp::rebuild_thread_tail(**opened, thread_id, *tail);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    if (*rebuilt) {
      reading.reset();
      auto content = splice_content(*kept->content, std::move(**rebuilt));
      ++tails_rebuilt;
      auto window = window_of(*content, digests->all, view_stamp, before_cursor, limit);
      keep(thread_id, *stamp, view_stamp, digests->all, kept->rest_digest, std::move(by_run), std::move(content));
      return keep_for_later(thread_id, std::move(window));
    }
  }
  std::shared_ptr<const rp::ThreadTailFacts> facts;
  std::shared_ptr<const rp::ThreadRewriteFacts> rewrites;
  auto built = rp::build_unstamped_thread_projection(**opened, thread_id, &facts, nullptr, &rewrites);
  if (!built) return std::unexpected(std::move(built.error()));
  if (!digests || !thread_projection_keepable(*built)) {
    reading.reset();
    return window_text(std::move(*built), before_cursor, limit);
  }
  // The rest of the rows apart from the run the facts keep apart.
  std::uint64_t rest = 0;
  if (facts && apart && facts->run_id == *apart) {
    rest = digests->rest;
  } else if (facts) {
    auto again = rp::thread_projection_source_digests(**opened, thread_id, facts->run_id);
    if (again) rest = again->rest;
    else facts.reset();
  }
  reading.reset();
  auto content = keep_content(std::move(*built), std::move(facts), std::move(rewrites));
  auto window = window_of(*content, digests->all, view_stamp, before_cursor, limit);
  keep(thread_id, *stamp, view_stamp, digests->all, rest, std::move(by_run), std::move(content));
  return keep_for_later(thread_id, std::move(window));
}

}  // namespace zarvo::commands::runtime::projection
