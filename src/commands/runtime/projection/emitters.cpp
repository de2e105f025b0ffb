#include "commands/runtime/projection/emitters.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/runtime/projection/stream_cache.h"
#include "commands/runtime/projection/subscriptions.h"
#include "commands/runtime/projection/thread_window_builder.h"
#include "commands/runtime/projection_version.h"
#include "database/app_database.h"
#include "json/record.h"
#include "logger/logger.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/projection/thread_summary.h"
#include "runtime/store/runs.h"
#include "runtime/store/thread_view_stamps.h"
#include "util/text.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace rp = zarvo::runtime::projection;
constexpr std::size_t kStreamingRowLimit = 60;

void log_thread_projection_emit(std::string_view thread_id, std::uint64_t subscribers, bool skipped,
                                std::uint64_t build_ms, std::optional<std::size_t> payload_bytes) {
  if (!projection_debug_enabled()) return;
  projection_log_line(fmt::format("emit_thread_projection thread={} subscribers={} skipped={} build_ms={} "
             "payload_bytes={}",
             thread_id, subscribers, skipped, build_ms,
             payload_bytes ? std::to_string(*payload_bytes) : std::string("unknown")));
}

// A thread's summary, its full projection while followed, and the view of
// one of its runs, all from one read of its runs and items (a long answer is
// in them several times over) in one read transaction, so that they show
// the same state. Nothing is sent while the transaction is open: the page
// may be slow to read.
struct ThreadViews {
  std::expected<std::optional<ThreadSummaryProjection>, std::string> summary;
  std::optional<std::expected<ThreadProjection, std::string>> projection;
  // None when the run is not among the thread's: it is then built on its own.
  std::optional<std::expected<RunProjection, std::string>> run;
  // The thread's stamp, read with the rows of the projection.
  std::optional<zarvo::runtime::store::ThreadViewStamp> stamp;
};

std::expected<ThreadViews, std::string> build_thread_views(std::string_view thread_id, bool followed,
                                                           std::optional<std::string_view> run_id) {
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", kept.error().text()));
  database::Connection& db = **kept;
  if (auto begun = db.exec("SAVEPOINT thread_views_read"); !begun) {
    return std::unexpected(fmt::format("failed to begin the thread views read: {}", begun.error().text()));
  }
  struct Release {
    database::Connection& db;
    // An open transaction would hold its snapshot for as long as the pool
    // thread lives.
    ~Release() {
      if (!db.exec("RELEASE thread_views_read")) (void)db.exec("ROLLBACK");
    }
  } release{db};
  auto loaded = rp::load_thread_runs_and_items(db, thread_id);
  if (!loaded) return std::unexpected(loaded.error());
  ThreadViews views{rp::build_thread_summary_projection(db, thread_id, *loaded), std::nullopt, std::nullopt,
                    std::nullopt};
  // A failed build ends the sending where it stands: what follows it is not built.
  if (!views.summary) return views;
  if (followed) {
    // Unread, the version the projection is given is kept for no later process.
    if (auto stamp = zarvo::runtime::store::read_thread_view_stamp(db, thread_id)) views.stamp = *stamp;
    // Stamped where it is written for sending: its rows are written once.
    views.projection = rp::build_unstamped_thread_projection(db, thread_id, nullptr, &*loaded);
    if (!*views.projection) return views;
  }
  if (!run_id) return views;
  auto run = std::find_if(loaded->runs.begin(), loaded->runs.end(), [&](const auto& r) { return r.id == *run_id; });
  if (run == loaded->runs.end()) return views;
  // The thread's items come in the run's own order (time, sequence, id).
  // The thread's views are built: the run's items are moved out, not copied.
  std::vector<rp::OutputItemRecord> items;
  for (auto& item : loaded->items) {
    if (item.run_id == *run_id) items.push_back(std::move(item));
  }
  views.run = rp::build_run_projection(db, *run, items);
  return views;
}

}  // namespace

void projection_log_line(std::string_view line) {
  // Standard error: in headless mode standard output carries the bridge's
  // JSON lines and must hold nothing else.
  fmt::print(stderr, "[runtime-projection] {}\n", line);
}

bool projection_debug_enabled() { return std::getenv("ZARVO_PROJECTION_DEBUG") != nullptr; }

namespace {

// The text of the event being sent. A finished answer's views are a
// megabyte or more each, sent one after another: written into this thread's
// buffer, which keeps its room from one to the next, they are not grown
// anew by doubling in fresh memory each time. The page's listeners take
// their own copy, and the bridge's writer is done with it when `emit`
// returns. Listeners run on the sending thread: one that sends another
// event from its call gets a buffer of its own, so the text the later
// listeners of the first event read is not written over.
class EventText {
 public:
  EventText() : own_(!kept().busy) {
    if (own_) kept().busy = true;
  }
  ~EventText() {
    if (!own_) return;
    let_go_of_large_members(kept().writer);
    kept().busy = false;
  }
  EventText(const EventText&) = delete;
  EventText& operator=(const EventText&) = delete;

  json::JsonWriter& writer() { return own_ ? kept().writer : local_; }
  EmitResult send(framework::AppHandle& app, std::string_view channel) { return app.emit(channel, writer().str()); }

 private:
  struct Kept {
    json::JsonWriter writer;
    bool busy = false;
  };
  static Kept& kept() {
    thread_local Kept value;
    return value;
  }
  bool own_;
  json::JsonWriter local_;
};

}  // namespace

EmitResult emit_projection_event(framework::AppHandle& app, std::string_view channel,
                                 const ProjectionStreamEvent& event) {
  EventText text;
  write_projection_event_payload(text.writer(), event);
  return text.send(app, channel);
}

namespace {

EmitResult send_run_projection(framework::AppHandle& app, std::string_view run_id, RunProjection projection) {
  // Moved into the event sent: copied, a long answer's preview would be
  // copied whole.
  RunProjectionUpdated event{std::string(run_id), projection.version, std::move(projection)};
  if (auto sent = emit_projection_event(app, run_projection_channel(run_id), std::move(event)); !sent) {
    return std::unexpected(fmt::format("failed to emit runtime run projection update: {}", sent.error()));
  }
  return {};
}

// The thread's summary, then its projection when followed, then (when asked)
// the run's view; a failed build or send ends it there. With `newest_rows`
// the projection holds only those of its last rows the followers lack, as
// while a reply streams, and the summary still goes out. The run's view is left in `run_view` for the caller
// to send after the thread's; with `keep_later`, so is the keeping of the
// version sent (see the end).
EmitResult emit_thread_views(framework::AppHandle& app, std::string_view thread_id, bool only_when_subscribed,
                             bool newest_rows = false, std::optional<std::string_view> run_id = std::nullopt,
                             std::optional<std::expected<RunProjection, std::string>>* run_view = nullptr,
                             bool* keep_later = nullptr) {
  const auto subscribers = count_projection_subscriptions(thread_id);
  if (only_when_subscribed && subscribers == 0) {
    log_thread_projection_emit(thread_id, 0, true, 0, std::nullopt);
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  auto views = build_thread_views(thread_id, subscribers > 0, run_id);
  if (!views) return std::unexpected(views.error());
  if (!views->summary) return std::unexpected(views->summary.error());
  if (auto& summary = *views->summary) {
    ThreadSummaryUpdated event{std::string(thread_id), summary->version, std::move(*summary)};
    if (auto sent = emit_projection_event(app, kThreadSummariesChannel, std::move(event)); !sent) {
      return std::unexpected(fmt::format("failed to emit runtime thread summary update: {}", sent.error()));
    }
  }
  if (run_view) *run_view = std::move(views->run);
  if (subscribers == 0) {
    log_thread_projection_emit(thread_id, 0, true, 0, std::nullopt);
    return {};
  }
  auto& projection = *views->projection;
  if (!projection) return std::unexpected(projection.error());
  // The version is the whole projection's, the rows sent perhaps its last
  // ones only. The text written for the version is sent as it stands unless
  // rows were left out or the stream cache carried text into them.
  thread_local json::JsonWriter members_text;
  if (!thread_projection_keepable(*projection)) views->stamp.reset();
  const bool keep = views->stamp.has_value();
  const std::string_view members = stamp_thread_projection(members_text, *projection, views->stamp);
  const bool refresh = only_when_subscribed || newest_rows;
  bool trimmed = false;
  if (refresh && projection->rows.size() > kStreamingRowLimit) {
    projection->rows.erase(projection->rows.begin(),
                           projection->rows.end() - static_cast<std::ptrdiff_t>(kStreamingRowLimit));
    trimmed = true;
  }
  bool carried = false;
  auto sent_projection = thread_projection_stream_cache(thread_id, std::move(*projection), &carried);
  // The cache is given the newest rows whole: the text it carries comes from
  // rows that did not change since.
  const auto before = sent_projection.rows.size();
  RowsSendEnding noted(thread_id, [&] {
    if (refresh) return keep_rows_followers_lack(thread_id, sent_projection.rows);
    const auto& rows = sent_projection.rows;
    return note_rows_sent(thread_id, std::span(rows).last(std::min(rows.size(), kStreamingRowLimit)));
  }());
  trimmed = trimmed || sent_projection.rows.size() != before;
  const auto build_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::optional<std::size_t> payload_bytes;
  if (projection_debug_enabled()) payload_bytes = json::write_text(sent_projection).size();
  EventText text;
  if (trimmed || carried) {
    const auto version = sent_projection.version;
    write_projection_event_payload(text.writer(),
                                   ThreadProjectionUpdated{std::string(thread_id), version, std::move(sent_projection)});
  } else {
    write_thread_projection_updated_payload(text.writer(), thread_id, sent_projection, members);
  }
  let_go_of_large_members(members_text);
  auto sent = text.send(app, thread_projection_channel(thread_id));
  noted.ended(sent.has_value());
  if (!sent) {
    return std::unexpected(fmt::format("failed to emit runtime projection update: {}", sent.error()));
  }
  log_thread_projection_emit(thread_id, subscribers, false, build_ms, payload_bytes);
  // The version sent after a commit is kept for a later process (a launch
  // after a chat that ended with no window opened since meets it), once the
  // page has it. Not that of a refresh while an answer streams: the stream's
  // next piece outdates it within moments, and its write would queue beside
  // the stream's own at the write gate; the refresh after the run's last
  // commit keeps the one a later process meets.
  if (keep && !only_when_subscribed && !newest_rows) {
    if (keep_later) *keep_later = true;
    else keep_thread_version_for_later(thread_id);
  }
  return {};
}

EmitResult emit_ancestor_projections(framework::AppHandle& app, std::string_view run_id, bool only_when_subscribed) {
  auto threads = collect_ancestor_thread_ids(run_id);
  if (!threads) return std::unexpected(threads.error());
  for (const auto& thread : *threads) {
    if (auto sent = emit_thread_projection_update(app, thread, only_when_subscribed); !sent) {
      fmt::print(stderr, "[runtime-projection] failed to emit ancestor thread projection thread={} run={}: {}\n",
                 thread, run_id, sent.error());
    }
  }
  return {};
}

}  // namespace

EmitResult emit_thread_projection_update(framework::AppHandle& app, std::string_view thread_id,
                                         bool only_when_subscribed) {
  return emit_thread_views(app, thread_id, only_when_subscribed);
}

EmitResult emit_thread_and_run_projections(framework::AppHandle& app, std::string_view thread_id,
                                           std::string_view run_id, bool newest_rows) {
  std::optional<std::expected<RunProjection, std::string>> run_view;
  bool keep = false;
  if (auto sent = emit_thread_views(app, thread_id, false, newest_rows, run_id, &run_view, &keep); !sent) return sent;
  // The version is kept once the run's view is out too: its write waits its
  // turn at the write gate (behind a checkpoint's restart of the log, a
  // stream's commit), and the page is waiting for the run to say it ended.
  // Nothing the page is sent depends on it.
  auto sent = [&]() -> EmitResult {
    if (!run_view) return emit_run_and_ancestor_projections(app, run_id);
    if (!*run_view) return std::unexpected(run_view->error());
    if (auto sent = send_run_projection(app, run_id, std::move(**run_view)); !sent) return sent;
    return emit_ancestor_projections(app, run_id, false);
  }();
  if (keep) keep_thread_version_for_later(thread_id);
  return sent;
}

EmitResult emit_run_projection_update(framework::AppHandle& app, std::string_view run_id) {
  auto projection = rp::build_run_projection(run_id);
  if (!projection) return std::unexpected(projection.error());
  return send_run_projection(app, run_id, std::move(*projection));
}

::zarvo::runtime::scheduler::ProjectionSink app_projection_sink(framework::AppHandle& app) {
  ::zarvo::runtime::scheduler::ProjectionEmitters emitters;
  emitters.thread = [&app](const std::string& id) { return emit_thread_projection_update(app, id, false); };
  emitters.run_and_ancestors = [&app](const std::string& id) { return emit_run_and_ancestor_projections(app, id); };
  emitters.wait = [&app](const std::string& id) { return emit_wait_projection_update(app, id); };
  return ::zarvo::runtime::scheduler::projection_sink(std::move(emitters));
}

EmitResult emit_wait_projection_update(framework::AppHandle& app, std::string_view wait_id) {
  auto projection = rp::build_wait_projection(wait_id);
  if (!projection) return std::unexpected(projection.error());
  WaitProjectionUpdated event{std::string(wait_id), projection->version, std::move(*projection)};
  if (auto sent = emit_projection_event(app, wait_projection_channel(wait_id), std::move(event)); !sent) {
    return std::unexpected(fmt::format("failed to emit runtime wait projection update: {}", sent.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> collect_ancestor_thread_ids(std::string_view run_id) {
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", kept.error().text()));
  database::Connection* db = *kept;
  auto run = zarvo::runtime::store::get_run_lineage(*db, run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, run.error().text()));
  const std::optional<std::string> origin = run->thread_id;
  std::optional<std::string> next = run->parent_run_id;
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  // A parent seen before ends the walk: stored runs whose parents form a
  // loop would otherwise hold the caller here for good.
  std::unordered_set<std::string> walked{std::string(run_id)};
  while (next && walked.insert(*next).second) {
    auto parent = zarvo::runtime::store::get_run_lineage(*db, *next);
    if (!parent) return std::unexpected(fmt::format("failed to load parent run {}: {}", *next, parent.error().text()));
    if (parent->thread_id && !util::trim_unicode(*parent->thread_id).empty() && parent->thread_id != origin &&
        seen.insert(*parent->thread_id).second) {
      result.push_back(*parent->thread_id);
    }
    next = parent->parent_run_id;
  }
  return result;
}

EmitResult emit_run_and_ancestor_projections(framework::AppHandle& app, std::string_view run_id,
                                             bool only_when_subscribed) {
  if (auto sent = emit_run_projection_update(app, run_id); !sent) return sent;
  return emit_ancestor_projections(app, run_id, only_when_subscribed);
}

void emit_after_commit(framework::AppHandle& app, std::string_view command, std::string_view thread_id,
                       std::optional<std::string_view> run_id) {
  auto sent = emit_thread_projection_update(app, thread_id, false);
  if (sent && run_id) sent = emit_run_and_ancestor_projections(app, *run_id);
  if (!sent) {
    logger::log_warning(logger::LogType::System,
                        fmt::format("Projection update after {} failed: {}", command, sent.error()));
  }
}

}  // namespace zarvo::commands::runtime::projection
