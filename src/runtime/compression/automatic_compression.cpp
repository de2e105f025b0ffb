#include "runtime/compression/automatic_compression.h"

#include <fmt/format.h>

#include <algorithm>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::compression {

namespace {

void record_pass_failure(const RunRecord& run, const CompressionState& state, std::int64_t turns,
                         std::string_view event_type, std::string_view what, const std::string& error) {
  // The turn it failed in: the back-off below counts the scope's turns since.
  json::Json payload = {{"runId", run.id},       {"scopeKind", state.scope_kind}, {"scopeRef", state.scope_ref},
                        {"error", error},        {"turnCount", run.turn_count},   {"scopeTurn", turns}};
  // The job goes on either way; a failed append only loses the record.
  (void)update_compression_projection(run, event_type, payload);
  dev_logger::push_dev_log(
      dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
      fmt::format("Runtime context {} failed for run {}: {}", what, run.id, error));
}

// A pass whose model call keeps failing (a wrong model, a key without
// credit) is not asked again on every turn: a first failure is retried on
// the next turn, then after the second in a row the pass waits 2, 4, 8, ...
// of the scope's turns (at most 64). Counted over the scope's failure
// records, whichever run made them: each user turn is a run of its own, and
// a resumed or taken-over job keeps the pace too.
bool pass_backing_off(const CompressionState& state, std::int64_t turns, std::string_view failed_type,
                      std::string_view completed_type) {
  constexpr int MOST_COUNTED = 8;
  auto db = store::kept_runtime_database();
  if (!db) return false;  // unknown: the pass runs
  auto rows = (*db)->prepare(pass_records_query(state.scope_kind));
  if (!rows || !rows->bind_all(failed_type, completed_type, state.scope_kind, state.scope_ref, MOST_COUNTED)) {
    return false;
  }
  int failures = 0;
  std::optional<std::int64_t> last_failed_turn;
  for (;;) {
    auto step = rows->step();
    if (!step || *step != database::StepResult::Row) break;
    auto type = rows->column_text_view(0);
    if (!type || *type != failed_type) break;
    if (failures == 0) {
      if (auto turn = rows->get<std::optional<std::int64_t>>(1); turn) last_failed_turn = *turn;
    }
    ++failures;
  }
  if (failures < 2 || !last_failed_turn) return false;
  const std::int64_t wait = std::int64_t{1} << std::min(failures - 1, 6);
  return turns - *last_failed_turn < wait;
}

}  // namespace

std::string_view pass_records_query(std::string_view scope_kind) {
  // The scope's own runs narrow the search through the run index, so only
  // their events are read, never the pass records of every other scope; the
  // type is kept out of the index choice ("+type"), as its index holds every
  // pass record in the database. A child run of a thread has a scope of its
  // own: the scope test drops its records.
  if (scope_kind == scope_kind::THREAD) {
    return "SELECT type, json_extract(payload_json, '$.scopeTurn') FROM runtime_events "
           "WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?4) AND +type IN (?1, ?2) AND "
           "json_extract(payload_json, '$.scopeKind') = ?3 AND json_extract(payload_json, '$.scopeRef') = ?4 "
           "ORDER BY event_no DESC LIMIT ?5";
  }
  return "SELECT type, json_extract(payload_json, '$.scopeTurn') FROM runtime_events "
         "WHERE run_id = ?4 AND +type IN (?1, ?2) AND "
         "json_extract(payload_json, '$.scopeKind') = ?3 AND json_extract(payload_json, '$.scopeRef') = ?4 "
         "ORDER BY event_no DESC LIMIT ?5";
}

std::expected<PreparedCompression, std::string> run_automatic_compression(
    const std::vector<OutputItemRecord>& history, const RunRecord& run, const json::Json& snapshot,
    const framework::CancellationToken& token, const CompressionModel& model) {
  auto state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  const std::int64_t turns = count_scope_turns(history);
  if (pass_backing_off(*state, turns, compression_event::OBSERVATION_FAILED, compression_event::OBSERVATION_COMPLETED)) {
    // Skipped this turn; what is already observed still reaches the model.
  } else if (auto observed = run_compression_observer({history, run, snapshot, *state, token, model, false});
             !observed) {
    record_pass_failure(run, *state, turns, compression_event::OBSERVATION_FAILED, "observation", observed.error());
  }
  state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  if (pass_backing_off(*state, turns, compression_event::REFLECTION_FAILED, compression_event::REFLECTION_COMPLETED)) {
    // As for the observer.
  } else if (auto reflected = run_compression_reflector({history, run, snapshot, *state, token, model, false});
             !reflected) {
    record_pass_failure(run, *state, turns, compression_event::REFLECTION_FAILED, "reflection", reflected.error());
  }
  state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  auto memory = render_compression_memory_prompt(*state);
  return PreparedCompression{std::move(*state), std::move(memory)};
}

}  // namespace zarvo::runtime::compression
