/*
 * Turns stored run, wait, attempt and job records into the projections shown for them. The two
 * assemble functions work only from records handed to them, while build_run_projection and
 * build_wait_projection read those records from the database first and turn a failed read into an
 * error text. The short summaries of active runs go through the same trigger, snippet, phase and
 * retry helpers as the full projection, so both views agree on those fields. Attempt usage takes
 * one path for a single run and for a whole thread: attempt_usages converts the attempts, then the
 * usage builders add them up.
 */
#include "runtime/projection/run_views.h"

#include <fmt/format.h>

#include "database/app_database.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/json_fields.h"
#include "runtime/store/row_reader.h"
#include "util/text.h"

namespace zarvo::runtime::projection {
namespace {

std::string db_text(const database::DbError& e) { return e.text(); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for a negative value other than EOF, and a plain char above 127
    // can be negative, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// "paused" is not active here although row_status_for_run shows it as "waiting", so
// collect_active_run_summaries leaves paused runs out.
bool run_is_active(std::string_view s) {
  return s == "pending" || s == "running" || s == "waiting" || s == "cancelling";
}

// Returns views of string literals, so the result may outlive the run. A status that matches none
// of the tests, including one added later, is shown as "complete".
std::string_view row_status_for_run(const RunRecord& run) {
  // A view: each comparison checks the length before any byte.
  const std::string_view s = run.status;
  if (s == "pending") return "queued";
  if (s == "running") return "streaming";
  if (s == "waiting" || s == "paused") return "waiting";
  if (s == "cancelling") return "stopping";
  if (s == "cancelled") return "cancelled";
  if (s == "failed") return "error";
  return "complete";
}

// The name in the run's own config snapshot wins; without a usable one the target agent id stands
// in for it.
std::optional<std::string> run_display_name(const RunRecord& run) {
  if (auto name = trimmed_text(member(run.config_snapshot, "assistantName"))) return name;
  return run.target_agent_id;
}

// Prefers the message stored in the run's result. A blank message, or the bare marker
// "user_cancelled" in any letter case, gives the default sentence instead: " User_Cancelled " is
// trimmed, matches the marker and is not shown.
std::string cancellation_message_text(const RunRecord& run) {
  if (run.result) {
    if (auto message = text_of(member(*run.result, "message"))) {
      auto trimmed = util::trim_unicode(*message);
      if (!trimmed.empty() && !ascii_iequals(trimmed, "user_cancelled")) return std::string(trimmed);
    }
  }
  return std::string(kDefaultCancellationText);
}

// The key is chosen by presence, not by content: once skillId is found, snippetId is not looked
// at, even if skillId holds no usable text, and the run then has no snippet. The name is chosen
// the same way, but falls back to the id, so a snippet always carries a name.
std::optional<cr::RunProjectionSnippet> run_snippet_projection(const RunRecord& run) {
  const Json& s = run.config_snapshot;
  const Json* id_value = member(s, "skillId");
  if (!id_value) id_value = member(s, "snippetId");
  auto id = trimmed_text(id_value);
  if (!id) return std::nullopt;
  const Json* name_value = member(s, "skillName");
  if (!name_value) name_value = member(s, "snippetName");
  auto name = trimmed_text(name_value);
  return cr::RunProjectionSnippet{*id, name ? *name : *id};
}

// Gives a retry only for a job whose reason says it was triggered automatically; a null job, a job
// without a reason or a missing trigger gives none.
std::optional<cr::RunRetryProjection> build_run_retry_projection(const JobRecord* job) {
  if (!job || !job->reason) return std::nullopt;
  const Json& r = *job->reason;
  if (text_of(member(r, "trigger")) != "automatic") return std::nullopt;
  cr::RunRetryProjection retry;
  retry.attempt = int64_of(member(r, "attempt")).value_or(1);
  // The limit defaults to the attempt number, so a reason holding only attempt 3 reads as 3 of 3,
  // and one holding neither number reads as 1 of 1.
  retry.max_attempts = int64_of(member(r, "maxAttempts")).value_or(retry.attempt);
  // Any other classification, or none at all, counts as transient.
  retry.classification = text_of(member(r, "classification")) == "rate_limited"
                             ? cr::RunRetryClassification::RateLimited
                             : cr::RunRetryClassification::Transient;
  if (auto m = text_of(member(member(r, "error"), "message"))) retry.error_message = std::string(*m);
  if (job->status == "queued") {
    retry.state = cr::RunRetryState::Scheduled;
    retry.next_attempt_at = job->available_at;
  } else {
    retry.state = cr::RunRetryState::Exhausted;
  }
  retry.delay_ms = int64_of(member(r, "delayMs"));
  return retry;
}

std::optional<std::string> run_trigger(const RunRecord& run) {
  if (auto t = text_of(member(run.config_snapshot, "trigger"))) return std::string(*t);
  return std::nullopt;
}

// One execution that is created, running or waiting is enough to make the run's tools unfinished.
// The caller must pass only this run's executions, since their run ids are not checked here.
cr::RunProjectionPhase run_phase(const RunRecord& run, std::span<const ToolExecutionRecord* const> executions,
                                 bool has_pending_wait) {
  bool unfinished = false;
  for (const auto* e : executions) {
    unfinished = unfinished || e->status == "created" || e->status == "running" || e->status == "waiting";
  }
  return cr::run_projection_phase(run.status, unfinished, has_pending_wait);
}

// The counters are passed by position, so their order here must follow the order of the fields in
// TokenUsageProjection.
cr::TokenUsageProjection usage_projection(const store::UsageCounters& c) {
  return {c.input_tokens, c.output_tokens, c.uncached_input_tokens, c.cache_creation_tokens, c.cache_read_tokens,
          c.cached_tokens};
}

// Reads the attempts through a join on runs, so one query serves the whole thread. A run without
// attempts gets no entry in the map, and readers must use find as thread_usage_of does.
database::DbResult<AttemptsByRun> thread_attempts_by_run(database::Connection& db, std::string_view thread_id) {
  auto all = store::query_all<RunAttemptRecord>(
      db,
      "SELECT a.* FROM run_attempts a INNER JOIN runs r ON r.id = a.run_id WHERE r.thread_id = ?1 "
      "ORDER BY a.run_id, a.started_at ASC, a.id ASC",
      store::read_run_attempt_row, thread_id);
  if (!all) return std::unexpected(all.error());
  AttemptsByRun attempts;
  // std::move is only a cast; the record is moved from inside push_back, after its run_id has been
  // used as the key. Appending in query order keeps each list sorted by started_at, then id.
  for (auto& a : *all) attempts[a.run_id].push_back(std::move(a));
  return attempts;
}

// Runs without attempts still take part, with an empty list, so the usage builder sees the config
// snapshot of each run.
std::optional<cr::ThreadUsageProjection> thread_usage_of(std::span<const RunRecord> runs,
                                                         const AttemptsByRun& attempts) {
  std::vector<std::vector<cr::AttemptUsage>> usages;
  // Reserving a place for every run keeps the inner lists at their addresses while the loop
  // appends, so an entry of usage_runs that refers to usages.back() stays valid until the builder
  // is called.
  usages.reserve(runs.size());
  std::vector<cr::ThreadUsageRun> usage_runs;
  usage_runs.reserve(runs.size());
  for (const auto& run : runs) {
    auto it = attempts.find(run.id);
    usages.push_back(it == attempts.end() ? std::vector<cr::AttemptUsage>{} : attempt_usages(it->second));
    usage_runs.push_back({run.id, &run.config_snapshot, usages.back()});
  }
  return cr::build_thread_usage_projection(usage_runs);
}

std::vector<cr::AttemptUsage> attempt_usages(std::span<const RunAttemptRecord> attempts) {
  std::vector<cr::AttemptUsage> out;
  out.reserve(attempts.size());
  for (const auto& a : attempts) {
    cr::AttemptUsage u;
    u.id = a.id;
    u.started_at = a.started_at;
    u.finished_at = a.finished_at;
    u.totals = usage_projection(a.totals);
    u.last_call = usage_projection(a.last_call);
    out.push_back(std::move(u));
  }
  return out;
}

// Tries the newest assistant message first, then the newest message of any role, and looks no
// further back. For assistant "A", assistant "", user "Hi" the result is "Hi": the empty assistant
// message ends the first pass, so "A" is not reached. Without the user message the second pass
// meets the empty one again and the result is no preview.
std::optional<std::string> run_latest_text_preview(std::span<const OutputItemRecord> items) {
  auto text_of_item = [](const OutputItemRecord& item) -> std::optional<std::string> {
    if (!item.content) return std::nullopt;
    auto text = extract_message_text(*item.content);
    if (text.empty()) return std::nullopt;
    return text;
  };
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->type == "message" && it->role == "assistant") {
      if (auto t = text_of_item(*it)) return t;
      break;
    }
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->type == "message") return text_of_item(*it);
  }
  return std::nullopt;
}

// Does no reading of its own. Items must come oldest first, because the assistant message and the
// text preview are searched from the end, and executions must all belong to this run. A null wait
// or job means there is none.
cr::RunProjection assemble_run_projection(const RunRecord& run, std::span<const OutputItemRecord> items,
                                          std::span<const ToolExecutionRecord> executions,
                                          const RunWaitRecord* first_pending_wait,
                                          std::vector<std::string> child_run_ids, const JobRecord* newest_job,
                                          std::optional<cr::RunUsageProjection> usage) {
  cr::RunProjection p;
  p.id = "run:" + run.id;
  p.kind = cr::kRunProjectionKind;
  p.run_id = run.id;
  p.root_run_id = run.root_run_id;
  p.parent_run_id = run.parent_run_id;
  p.thread_id = run.thread_id ? *run.thread_id : run.conversation_id;
  p.message_id = run.initiating_message_id;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->type == "message" && it->role == "assistant") {
      p.assistant_message_id = it->id;
      break;
    }
  }
  p.trigger = run_trigger(run);
  p.snippet = run_snippet_projection(run);
  p.target = {run.target_kind, run.target_agent_id, run_display_name(run)};
  p.status = cr::run_projection_status(run.status);
  std::vector<const ToolExecutionRecord*> own;
  for (const auto& e : executions) own.push_back(&e);
  p.phase = run_phase(run, own, first_pending_wait != nullptr);
  p.current_turn = run.turn_count;
  for (const auto& e : executions) p.latest_block_ids.push_back("tool_interaction:" + e.id);
  p.latest_text_preview = run_latest_text_preview(items);
  if (first_pending_wait) p.pending_wait_id = first_pending_wait->id;
  p.child_run_ids = std::move(child_run_ids);
  p.started_at = run.started_at;
  p.completed_at = run.completed_at;
  p.updated_at = run.updated_at;
  // An attempt can finish after the run row was last written, so the later of the two times is
  // used. This must stay before usage is moved into the projection below.
  if (usage && usage->latest_finished_at && *usage->latest_finished_at > run.updated_at) {
    p.updated_at = *usage->latest_finished_at;
  }
  // The message is looked for in order: the "message" member, the error itself if it is a string,
  // a dump of any other non-null value, then a fixed text. An error stored as "boom" thus shows
  // "boom" with the type "runtime_error".
  if (run.error) {
    const Json& e = *run.error;
    cr::RunProjectionError error;
    if (auto m = text_of(member(e, "message"))) error.message = std::string(*m);
    else if (e.is_string()) error.message = e.get<std::string>();
    else if (!e.is_null()) error.message = json::dump(e);
    else error.message = "Runtime error";
    auto type = text_of(member(e, "type"));
    error.error_type = type ? std::string(*type) : "runtime_error";
    p.error = std::move(error);
  }
  p.retry = build_run_retry_projection(newest_job);
  const std::int64_t attempts = usage ? usage->attempt_count : 0;
  // Counting the rows makes the version rise when an item, execution or attempt is added, even if
  // the run's own version stays the same: version 4 with 3 items, 2 executions and 1 attempt gives
  // 10. The additions saturate instead of overflowing.
  p.version = cr::saturating_add(
      cr::saturating_add(cr::saturating_add(run.version, static_cast<std::int64_t>(items.size())),
                         static_cast<std::int64_t>(executions.size())),
      attempts);
  p.usage = std::move(usage);
  return p;
}

// Reads the run and its items on the thread's connection, which is not closed here, and leaves the
// other reads to the overload below.
Built<cr::RunProjection> build_run_projection(std::string_view run_id) {
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(kept.error())));
  database::Connection* db = *kept;
  auto run = store::get_run(*db, run_id);
  if (!run) return std::unexpected(fmt::format("failed to read runtime run {}: {}", run_id, db_text(run.error())));
  auto items = store::list_output_items_for_run(*db, run_id);
  if (!items) {
    return std::unexpected(
        fmt::format("failed to read runtime output items for run {}: {}", run_id, db_text(items.error())));
  }
  return build_run_projection(*db, *run, *items);
}

// Makes the remaining reads one after another and stops at the first failure, so a partly filled
// projection is never returned. The error text names the run and the kind of record that failed.
Built<cr::RunProjection> build_run_projection(database::Connection& connection, const RunRecord& run,
                                              std::span<const OutputItemRecord> items) {
  auto* db = &connection;
  const std::string_view run_id = run.id;
  auto executions = store::list_tool_executions_for_run(*db, run_id);
  if (!executions) {
    return std::unexpected(
        fmt::format("failed to read runtime tool executions for run {}: {}", run_id, db_text(executions.error())));
  }
  auto waits = store::list_pending_waits_for_run(*db, run_id);
  if (!waits) {
    return std::unexpected(fmt::format("failed to read runtime waits for run {}: {}", run_id, db_text(waits.error())));
  }
  auto children = store::list_child_runs(*db, run_id);
  if (!children) {
    return std::unexpected(fmt::format("failed to read child runs for run {}: {}", run_id, db_text(children.error())));
  }
  auto attempts = store::list_attempts_for_run(*db, run_id);
  if (!attempts) {
    return std::unexpected(
        fmt::format("failed to read runtime attempts for run {}: {}", run_id, db_text(attempts.error())));
  }
  auto job = store::get_latest_job_for_run(*db, run_id);
  if (!job) {
    return std::unexpected(fmt::format("failed to read runtime jobs for run {}: {}", run_id, db_text(job.error())));
  }
  std::vector<std::string> child_ids;
  for (const auto& c : *children) child_ids.push_back(c.id);
  auto usages = attempt_usages(*attempts);
  // The first pending wait in list order becomes the run's wait. The job has two layers: a failed
  // read was returned above, while a successful read that found no job is passed on as null. Both
  // pointers refer to locals that live until the call returns.
  return assemble_run_projection(run, items, *executions, waits->empty() ? nullptr : &waits->front(),
                                 std::move(child_ids), *job ? &**job : nullptr,
                                 cr::build_run_usage_projection(usages));
}

// The run may be null. The wait's own run id then serves as the root, the thread id is empty,
// there is no message id and the version is 1. With a run, the version is the run's, as none is
// taken from the wait.
cr::WaitProjection assemble_wait_projection(const RunWaitRecord& wait, const RunRecord* run) {
  cr::WaitProjection p;
  p.id = "wait:" + wait.id;
  p.kind = cr::kWaitProjectionKind;
  p.wait_id = wait.id;
  p.run_id = wait.run_id;
  p.root_run_id = run ? run->root_run_id : wait.run_id;
  p.thread_id = run && run->thread_id ? *run->thread_id : "";
  p.target_run_id = wait.target_run_id;
  p.message_id = run ? run->initiating_message_id : std::nullopt;
  p.version = run ? run->version : 1;
  p.wait_kind = cr::wait_kind_from_stored(wait.kind);
  p.status = cr::wait_status_from_stored(wait.status);
  p.title = cr::wait_title(wait.description, wait.kind);
  p.message = cr::wait_message(wait.description);
  p.actions = cr::build_wait_actions(p.wait_kind, wait.target_run_id.has_value());
  p.payload = wait.request_payload;
  p.blocking = true;
  p.created_at = wait.created_at;
  // A wait has no update time of its own here: it counts as updated when resolved, and until then
  // when created.
  p.updated_at = wait.resolved_at ? *wait.resolved_at : wait.created_at;
  p.resolved_at = wait.resolved_at;
  return p;
}

// The run is found through the wait's run_id, so the wait must be read first. A failure to read
// the run fails the whole projection rather than using the null-run form.
Built<cr::WaitProjection> build_wait_projection(std::string_view wait_id) {
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(kept.error())));
  database::Connection* db = *kept;
  auto wait = store::get_run_wait(*db, wait_id);
  if (!wait) return std::unexpected(fmt::format("failed to read runtime wait {}: {}", wait_id, db_text(wait.error())));
  auto run = store::get_run(*db, wait->run_id);
  if (!run) {
    return std::unexpected(
        fmt::format("failed to read runtime run {} for wait {}: {}", wait->run_id, wait_id, db_text(run.error())));
  }
  return assemble_wait_projection(*wait, &*run);
}

// Works on lists loaded for the whole thread and picks out each run's records by run id. Inactive
// runs are skipped before any list is scanned. A run present in both own_runs and child_runs would
// be summarised twice, so the two should not overlap.
std::vector<cr::RunProjectionSummary> collect_active_run_summaries(
    std::span<const RunRecord> own_runs, std::span<const RunRecord> child_runs, OwnThenChild<RunWaitRecord> pending_waits,
    OwnThenChild<ToolExecutionRecord> executions, OwnThenChild<OutputItemRecord> items,
    const std::unordered_map<std::string, JobRecord>& latest_jobs) {
  std::vector<cr::RunProjectionSummary> out;
  auto summarise = [&](const RunRecord& run) {
    if (!run_is_active(run.status)) return;
    const RunWaitRecord* wait = nullptr;
    for (auto part : {pending_waits.own, pending_waits.child}) {
      for (const auto& w : part) {
        // The test on wait keeps the first match, so a wait in the thread's own part goes before
        // one in the children's part.
        if (!wait && w.run_id == run.id) wait = &w;
      }
    }
    std::vector<const ToolExecutionRecord*> own;
    for (auto part : {executions.own, executions.child}) {
      for (const auto& e : part) {
        if (e.run_id == run.id) own.push_back(&e);
      }
    }
    cr::RunProjectionSummary s;
    s.run_id = run.id;
    s.root_run_id = run.root_run_id;
    s.parent_run_id = run.parent_run_id;
    s.message_id = run.initiating_message_id;
    // With own items a1, a2 and child items c1, c2 the visiting order is c2, c1, a2, a1. Once an
    // id is set the loop condition ends the other part at once, so the newest match in list order
    // is kept.
    for (auto part : {items.child, items.own}) {  // searched from the end of own-then-child
      for (auto it = part.rbegin(); it != part.rend() && !s.assistant_message_id; ++it) {
        if (it->run_id == run.id && it->type == "message" && it->role == "assistant") s.assistant_message_id = it->id;
      }
    }
    s.trigger = run_trigger(run);
    s.snippet = run_snippet_projection(run);
    s.status = cr::run_projection_status(run.status);
    s.phase = run_phase(run, own, wait != nullptr);
    if (wait) s.pending_wait_id = wait->id;
    // Children are listed whatever their status, so an id here may have no summary of its own.
    for (const auto& c : child_runs) {
      if (c.parent_run_id == run.id) s.child_run_ids.push_back(c.id);
    }
    auto job = latest_jobs.find(run.id);
    s.retry = build_run_retry_projection(job == latest_jobs.end() ? nullptr : &job->second);
    // This is the run's own time, without the raise to the latest attempt's finish that
    // assemble_run_projection makes, since no usage is passed in here.
    s.updated_at = run.updated_at;
    out.push_back(std::move(s));
  };
  for (const auto& run : own_runs) summarise(run);
  for (const auto& run : child_runs) summarise(run);
  return out;
}

}  // namespace zarvo::runtime::projection
