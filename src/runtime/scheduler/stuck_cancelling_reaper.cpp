/*
 * Moves runs that have stayed in "cancelling" past a cutoff to "cancelled". A pass lists the
 * candidates on one connection, gives it back, then takes each run that back-off does not hold
 * through its own transaction. There the run is reloaded, its open work and latest attempt are
 * closed, and the run is marked cancelled with its events. Downstream calls, projections, the
 * parent and joined children follow only once that transaction has succeeded. A failed run goes
 * into the back-off state, and the pass carries on with the next one.
 */
#include "runtime/scheduler/stuck_cancelling_reaper.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "logger/logger.h"
#include "runtime/scheduler/cancellation_steps.h"
#include "runtime/scheduler/run_dependants.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_attempts.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

// Goes into the record that is stored on the run and its attempt and repeated in their events; the
// parent gets the shorter text below instead.
constexpr std::string_view TIMEOUT_MESSAGE =
    "Run force-finalized by reaper because worker did not acknowledge cancellation in time.";
constexpr std::string_view PARENT_PREVIEW =
    "Run force-finalized by reaper because worker did not acknowledge cancellation.";

// The final attempt statuses. Any other string, an unknown one included, counts as still open, so
// the reaper will cancel that attempt.
bool attempt_has_ended(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" || status == "expired";
}

}  // namespace

// ordered_json keeps the keys in the order written here. The replace handler puts U+FFFD in place
// of invalid UTF-8 where dump would otherwise throw.
std::string to_json_text(const ReapStuckCancellingRunsResult& result) {
  return nlohmann::ordered_json{{"reapedCount", result.reaped_run_ids.size()},
                                {"reapedRunIds", result.reaped_run_ids}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One instance for the whole process, so failures counted in one pass still hold a run back in the
// next. It is never deleted, which keeps the reference valid during static destruction.
ReaperBackoffManager& reaper_backoff() {
  static auto* manager = new ReaperBackoffManager;
  return *manager;
}

OpResult<bool> reap_stuck_cancelling_run(const st::RunRecord& listed) {
  // One timestamp serves every row and event of this run, so they all agree on when it ended.
  const auto now = read_frame_clock().now;
  const Json record{{"code", "cancellation_timeout"}, {"message", TIMEOUT_MESSAGE}, {"stuckSince", listed.updated_at}};
  struct Reaped {
    CancelledWork work;
  };
  // The result has three outcomes: an error, an empty optional when there was nothing left to do,
  // or the cancelled work that the steps after the transaction need.
  auto reaped = run_in_frame("runtime_reap_stuck_cancelling_run", "runtime_reap_stuck_cancelling_run",
                             [&](database::Connection& c) -> OpResult<std::optional<Reaped>> {
    auto run = st::get_run(c, listed.id);
    if (!run) return std::unexpected(fmt::format("failed to reload run {}: {}", listed.id, db_cause(run)));
    // The listing may be out of date by now: if the run has left "cancelling" since, this returns
    // before anything is written and the caller gets false.
    if (run->status != st::run_status::CANCELLING) return std::optional<Reaped>();
    auto work = cancel_open_work(
        c, *run,
        {record, record, "cancellation_timeout",
         "Tool execution cancelled because the run timed out while cancelling."},
        now);
    if (!work) return std::unexpected(work.error());
    const auto& attempt_id = run->latest_attempt_id;
    if (attempt_id) {
      auto attempt = st::get_run_attempt(c, *attempt_id);
      // An attempt that cannot be loaded is only logged, unlike the other failures here, so that
      // it does not keep the run stuck in "cancelling".
      if (!attempt) {
        logger::log_warning(logger::LogType::System, fmt::format("Reaper could not load attempt {} for run {}: {}",
                                                                 *attempt_id, run->id, db_cause(attempt)));
      } else if (!attempt_has_ended(attempt->status)) {
        if (auto cancelled = st::mark_attempt_cancelled(c, *attempt_id, record, now); !cancelled) {
          return std::unexpected(
              fmt::format("failed to cancel attempt {} for run {}: {}", *attempt_id, run->id, db_cause(cancelled)));
        }
        auto ok = append_event(c,
                               domain_event(st::event_type::ATTEMPT_CANCELLED, st::aggregate::ATTEMPT, *attempt_id,
                                            now, run->id, std::nullopt, *attempt_id,
                                            Json{{"reason", record}, {"runId", run->id}, {"status", "cancelled"}}),
                               "failed to append attempt.cancelled event: ");
        if (!ok) return std::unexpected(ok.error());
      }
    }
    auto cancelled = st::mark_run_cancelled(c, run->id, record, now);
    if (!cancelled) return std::unexpected(fmt::format("failed to cancel run {}: {}", run->id, db_cause(cancelled)));
    // The later steps read thread, id and status from work.run, so it has to be the row as
    // updated, not the one loaded before the cancellation.
    work->run = cancelled->record;
    auto ok = append_event(c,
                           domain_event(st::event_type::RUN_CANCELLED, st::aggregate::RUN, run->id, now, run->id,
                                        std::nullopt, attempt_id, Json{{"reason", record}, {"status", "cancelled"}}),
                           "failed to append run.cancelled event: ");
    if (!ok) return std::unexpected(ok.error());
    // A second event beside run.cancelled, told apart by its category and source. It reads the
    // child count from work, so it must be built before work is moved into the result below.
    auto telemetry = domain_event(st::event_type::RUN_CANCELLATION_TIMEOUT, st::aggregate::RUN, run->id, now,
                                  run->id, std::nullopt, attempt_id,
                                  Json{{"childRunCount", work->joined_children.size()},
                                       {"reason", record},
                                       {"source", "stuck_cancelling_reaper"},
                                       {"status", "cancelled"}});
    telemetry.category = "telemetry";
    ok = append_event(c, telemetry, "failed to append run.cancellation_timeout telemetry event: ");
    if (!ok) return std::unexpected(ok.error());
    return std::optional<Reaped>(Reaped{std::move(*work)});
  });
  if (!reaped) return std::unexpected(reaped.error());
  if (!*reaped) return false;
  const auto& work = (*reaped)->work;
  // Starts the effects outside the transaction. Run any earlier, they could stop calls for a run
  // whose cancellation then failed to commit.
  cancel_downstream_calls(collect_cancellable_call_ids(work.tools));
  std::vector<std::string> threads;
  if (work.run.thread_id) threads.push_back(*work.run.thread_id);
  std::vector<std::string> waits;
  for (const auto& wait : work.waits) waits.push_back(wait.id);
  emit_projections_after_commit("runtime_reap_stuck_cancelling_run", threads, {work.run.id}, waits);
  if (auto told = tell_parent_of_cancellation(work.run, std::string(PARENT_PREVIEW)); !told) {
    return std::unexpected(told.error());
  }
  for (const auto& child : work.joined_children) {
    // A child's own outcome does not change its parent's.
    (void)cancel_run(child, fmt::format("Parent run {} force-finalized by reaper; cascading to joined child.",
                                        work.run.id),
                     1);
  }
  return true;
}

OpResult<ReapStuckCancellingRunsResult> runtime_reap_stuck_cancelling_runs(
    ReaperBackoffManager& backoff, std::optional<std::int64_t> limit_in,
    std::optional<std::int64_t> threshold_in) {
  // A limit of 0 or -5 becomes 1; there is no upper bound here.
  const auto limit = std::max<std::int64_t>(limit_in.value_or(DEFAULT_REAP_LIMIT), 1);
  // A threshold beyond a century is as good as never; the cutoff stays a date.
  const auto threshold = std::clamp<std::int64_t>(threshold_in.value_or(DEFAULT_STUCK_THRESHOLD_MS), 0,
                                                  std::int64_t{100} * 366 * 24 * 3600 * 1000);
  // With the default threshold of 30000 ms and a clock at 12:00:00, the cutoff is 11:59:30, and
  // runs last updated before it are listed.
  const auto cutoff = util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::milliseconds(threshold));
  std::vector<st::RunRecord> listed;
  {
    // The inner block hands the connection back before the loop, where each run opens a frame of
    // its own.
    auto connection = frame_connection();
    if (!connection) return std::unexpected(connection.error());
    auto runs = st::list_runs_with_status_updated_before(**connection, cutoff, limit);
    if (!runs) return std::unexpected("failed to list stuck cancelling runs: " + db_cause(runs));
    listed = std::move(*runs);
  }
  const auto now_ms = util::now_unix_millis();
  ReapStuckCancellingRunsResult result;
  for (const auto& run : listed) {
    if (reaper_backoff_blocks(backoff, run.id, now_ms)) continue;
    auto reaped = reap_stuck_cancelling_run(run);
    // Both true and false clear the back-off, as neither leaves anything to retry, but only a run
    // finalised by this call is reported.
    if (reaped) {
      clear_reaper_backoff(backoff, run.id);
      if (*reaped) result.reaped_run_ids.push_back(run.id);
      continue;
    }
    // The failure is recorded against the time taken at the start of the pass and does not end the
    // loop, so one bad run cannot hold up those after it.
    auto entry = record_reaper_backoff(backoff, run.id, now_ms, reaped.error());
    logger::log_warning(logger::LogType::System,
                        fmt::format("Runtime reaper failed for stuck cancelling run {} (attempt {}, retry in {} ms): {}",
                                    run.id, entry.consecutive_failures, entry.backoff_ms, reaped.error()));
  }
  return result;
}

}  // namespace zarvo::runtime::scheduler
