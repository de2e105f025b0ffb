/*
 * Sums up a thread's compressed context from its stored state, memory records, recent events, runs
 * and output items, and lists the events that resumed it by hand. The summary treats each failed
 * read as an absence, while the list of resumes hands errors back to its caller. Statements over
 * several event types get their placeholders and their bindings from two helpers, which must be
 * given the same types and the same first number.
 */
#include "runtime/projection/compression.h"

#include <fmt/format.h>

#include "commands/runtime/usage_projection.h"
#include "runtime/projection/json_fields.h"
#include "runtime/store/compression_memory.h"
#include "util/time.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;

// Hands the newest 50 compression events, latest first, to the shared helper that turns them into
// one activity. A failed statement or step gives no activity at all, even when some rows were
// already read.
std::optional<cr::ContextCompressionActivityProjection> read_activity(database::Connection& db,
                                                                      std::string_view thread_id) {
  // The text is built once, since only bound values change between calls: the thread is ?1 and the
  // nine event types are ?2 to ?10.
  static const std::string sql = fmt::format(
      "SELECT e.type, e.payload_json, e.created_at FROM runtime_events e INNER JOIN runs r ON r.id = e.run_id "
      "WHERE r.thread_id = ?1 AND e.type IN ({}) ORDER BY e.event_no DESC LIMIT 50",
      event_type_parameters(kCompressionEventTypes, 2));
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind(1, thread_id) || !bind_event_types(*statement, kCompressionEventTypes, 2)) {
    return std::nullopt;
  }
  struct Row {
    std::string type, created_at;
    Json payload;
  };
  std::vector<Row> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::nullopt;
    if (*step == database::StepResult::Done) break;
    auto type = statement->column_text(0);
    auto payload = statement->column_text(1);
    auto created = statement->column_text(2);
    if (!type || !payload || !created) continue;  // an unreadable row is passed over
    auto parsed = json::parse(*payload);
    // A payload that does not parse becomes an empty object, so the event still reaches the helper
    // with its type and time.
    rows.push_back({std::move(*type), std::move(*created), parsed ? std::move(*parsed) : Json::object()});
  }
  std::vector<cr::CompressionEvent> events;
  // The events point at payloads inside `rows`, so they are made only after `rows` has stopped
  // growing; a later push_back could move the payloads.
  for (const auto& r : rows) events.push_back({r.type, r.created_at, &r.payload});
  auto activity = cr::compression_activity_for_thread(events, thread_id, util::now_unix_millis());
  // Nothing of the thread's scope found: the helper's bare idle record.
  if (!activity.label) return std::nullopt;
  return activity;
}

}  // namespace

// Three types with `first` 2 give "?2, ?3, ?4"; no types give an empty text.
std::string event_type_parameters(std::span<const std::string_view> types, int first) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) out += fmt::format("{}?{}", i ? ", " : "", first + static_cast<int>(i));
  return out;
}

// Stops at the first binding that fails and returns its error, leaving the later parameters
// unbound.
database::DbResult<void> bind_event_types(database::Statement& statement, std::span<const std::string_view> types,
                                          int first) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (auto b = statement.bind(first + static_cast<int>(i), types[i]); !b) return b;
  }
  return {};
}

std::optional<cr::ContextCompressionSummaryProjection> build_context_compression_summary(
    database::Connection& db, std::string_view thread_id, std::span<const RunRecord> runs,
    std::span<const OutputItemRecord> items) {
  if (runs.empty()) return std::nullopt;
  const RunRecord* latest = &runs.front();
  for (const auto& r : runs) {
    // On equal update times the greater id wins, so the chosen run does not depend on the order of
    // `runs`. This run later supplies the context window and the lineage ids.
    if (r.updated_at > latest->updated_at || (r.updated_at == latest->updated_at && r.id >= latest->id)) latest = &r;
  }
  std::optional<store::ObservationalMemoryState> state;
  if (auto s = store::get_observational_memory_state(db, "thread", thread_id)) state = std::move(*s);
  std::vector<store::CompressionMemoryRecord> observations;
  if (auto o = store::list_active_compression_memory_records(db, "thread", thread_id, "observation")) {
    observations = std::move(*o);
  }
  std::optional<store::CompressionMemoryRecord> reflection;
  if (auto r = store::get_active_reflection(db, "thread", thread_id)) reflection = std::move(*r);
  auto activity = read_activity(db, thread_id);
  // State, observations, reflection and activity each suffice for a summary; with none of them the
  // thread has nothing to show.
  if (!state && observations.empty() && !reflection && !activity) return std::nullopt;

  cr::ContextCompressionSummaryProjection p;
  p.id = fmt::format("compression:thread:{}", thread_id);
  p.scope_kind = "thread";
  p.scope_ref = std::string(thread_id);
  if (reflection) p.latest_reflection_id = reflection->id;
  if (state) {
    p.last_observed_output_sequence = state->last_observed_output_sequence;
    p.last_observed_output_item_id = state->last_observed_output_item_id;
  }
  std::int64_t observation_tokens = 0;
  for (const auto& record : observations) {
    // Tokens are added once per record and before its content is looked at, so a record without a
    // usable list still counts towards the total.
    if (record.token_count) observation_tokens = cr::saturating_add(observation_tokens, *record.token_count);
    const Json* list = member(record.content, "observations");
    if (!list || !list->is_array()) continue;
    std::vector<std::string> texts;
    for (const auto& o : *list) {
      if (auto t = trimmed_text(member(o, "text"))) texts.push_back(*t);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      cr::ContextCompressionMemoryProjection m;
      // A lone text keeps the record's id; two texts of record "m1" become "m1:1" and "m1:2".
      m.id = texts.size() == 1 ? record.id : fmt::format("{}:{}", record.id, i + 1);
      m.kind = "observation";
      m.text = texts[i];
      // Each entry carries the count of its whole record. Two texts of a 300 token record both
      // show 300, while the total above grew by 300 once, so the entries must not be summed.
      m.token_count = record.token_count;
      m.generation = record.generation;
      m.from_output_sequence = int64_of(member(record.content, "fromOutputSequence"));
      m.through_output_sequence = int64_of(member(record.content, "throughOutputSequence"));
      m.created_at = record.created_at;
      m.updated_at = record.updated_at;
      p.active_observations.push_back(std::move(m));
    }
  }
  if (reflection) {
    if (auto text = trimmed_text(member(reflection->content, "reflection"))) {
      cr::ContextCompressionMemoryProjection m;
      m.id = reflection->id;
      m.kind = "reflection";
      m.text = *text;
      m.token_count = reflection->token_count;
      m.generation = reflection->generation;
      m.created_at = reflection->created_at;
      m.updated_at = reflection->updated_at;
      p.active_reflection = std::move(m);
    }
    // Set outside the text check, so generation and token count are reported even when the
    // reflection has no text to show.
    p.active_reflection_generation = reflection->generation;
    p.active_reflection_token_count = reflection->token_count;
  }
  // Counts the texts shown, not the records they came from.
  p.active_observation_count = static_cast<std::int64_t>(p.active_observations.size());
  if (observation_tokens > 0) p.active_observation_token_count = observation_tokens;
  // Observations of 300 tokens and a reflection of 200 give 500. A sum of zero leaves the field
  // unset instead of showing 0.
  std::int64_t memory = observation_tokens;
  if (reflection && reflection->token_count) memory = cr::saturating_add(memory, *reflection->token_count);
  if (memory > 0) p.memory_token_count = memory;
  std::int64_t tail_items = 0, tail_messages = 0;
  const std::optional<std::int64_t> observed = state ? state->last_observed_output_sequence : std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The position in `items`, counted from 1, is compared with the observed sequence, so `items`
    // must be in output order from the thread's start. With five items and 3 observed, the last
    // two form the tail; with nothing observed, all five do.
    if (observed && static_cast<std::int64_t>(i + 1) <= *observed) continue;
    ++tail_items;
    if (items[i].role == "assistant" || items[i].role == "user") ++tail_messages;
  }
  p.live_tail_item_count = tail_items;
  p.live_tail_message_count = tail_messages;
  auto window = int64_of(member(latest->config_snapshot, "contextWindow"));
  p.next_observation_token_threshold = cr::next_observation_token_threshold(window);
  p.next_reflection_token_threshold = cr::next_reflection_token_threshold(window);
  p.source_run_id = latest->id;
  p.owner_run_id = latest->id;
  p.root_run_id = latest->root_run_id;
  p.parent_run_id = latest->parent_run_id;
  // The first time available wins: the activity's end, its start, the reflection, the last listed
  // observation, then the state. An activity with neither time falls through to the stored
  // records.
  if (activity && activity->completed_at) p.updated_at = *activity->completed_at;
  else if (activity && activity->started_at) p.updated_at = *activity->started_at;
  else if (reflection) p.updated_at = reflection->updated_at;
  else if (!observations.empty()) p.updated_at = observations.back().updated_at;
  else if (state) p.updated_at = state->updated_at;
  p.status = cr::compression_summary_status(activity, observed);
  // Derived from `updated_at`, so it must come after the choice above.
  p.version = cr::compression_summary_version(p.updated_at);
  if (activity) {
    p.activity = *activity;
  } else {
    // Gives the summary an idle activity, so `activity` is set in every summary returned.
    p.activity.emplace().status = cr::compression_status::kIdle;
  }
  return p;
}

// Lists the markers from oldest to newest, with the event number settling equal times. Any failed
// read drops the whole list and returns an error, unlike the summary above.
std::expected<std::vector<ManualResumeMarker>, std::string> list_manual_resume_markers(database::Connection& db,
                                                                                       std::string_view thread_id) {
  auto statement = db.prepare(
      "SELECT e.event_no, e.run_id, e.created_at, e.payload_json FROM runtime_events e "
      "INNER JOIN runs r ON r.id = e.run_id WHERE r.thread_id = ?1 AND e.type = ?2 "
      "ORDER BY e.created_at ASC, e.event_no ASC");
  if (!statement) {
    return std::unexpected(fmt::format("failed to prepare manual resume marker query: {}", statement.error().text()));
  }
  if (auto b = statement->bind_all(thread_id, kManualResumeEventType); !b) {
    return std::unexpected(fmt::format("failed to query manual resume markers: {}", b.error().text()));
  }
  std::vector<ManualResumeMarker> out;
  // `first` only picks the wording: a failure on the first step is reported as the query failing,
  // a later one as a row failing.
  for (bool first = true;; first = false) {
    auto step = statement->step();
    if (!step) {
      return std::unexpected(first ? fmt::format("failed to query manual resume markers: {}", step.error().text())
                                   : fmt::format("failed to read manual resume marker row: {}", step.error().text()));
    }
    if (*step == database::StepResult::Done) break;
    auto number = statement->column_int64(0);
    auto run_id = statement->column_text(1);
    auto created = statement->column_text(2);
    auto payload = statement->column_text(3);
    // All four columns are read before this check, and the first failure in column order is the
    // one reported. The pointers refer to the results above, which live until the end of this
    // pass.
    for (const database::DbError* e : {number ? nullptr : &number.error(), run_id ? nullptr : &run_id.error(),
                                       created ? nullptr : &created.error(), payload ? nullptr : &payload.error()}) {
      if (e) return std::unexpected(fmt::format("failed to read manual resume marker row: {}", e->text()));
    }
    auto parsed = json::parse(*payload);
    // The event type alone does not make a marker: the payload must parse and give "manual_resume"
    // as its reason, otherwise the event is skipped without an error.
    if (!parsed || text_of(member(*parsed, "reason")) != "manual_resume") continue;
    // Event number 42 gives the id "manual_resume:42".
    out.push_back({fmt::format("manual_resume:{}", *number), std::move(*run_id), std::move(*created)});
  }
  return out;
}

}  // namespace zarvo::runtime::projection
