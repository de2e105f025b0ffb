#include "runtime/store/runtime_events.h"

#include "runtime/store/row_reader.h"

namespace zarvo::runtime::store {

DbResult<RuntimeEventRecord> read_runtime_event_row(const Statement& statement) {
  RuntimeEventRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.integer("event_no", r.event_no);
  row.text("aggregate_type", r.aggregate_type);
  row.text("aggregate_id", r.aggregate_id);
  row.text("category", r.category);
  row.text("type", r.type);
  row.json("payload_json", r.payload);
  row.text("run_id", r.run_id);
  row.text("job_id", r.job_id);
  row.text("attempt_id", r.attempt_id);
  row.text("created_at", r.created_at);
  row.text("causation_id", r.causation_id);
  row.text("trace_id", r.trace_id);
  return row.finish(std::move(r));
}

DbResult<RuntimeEventRecord> append_runtime_event(Connection& connection, const NewRuntimeEvent& event) {
  // The number is taken inside the INSERT itself: a separate MAX+1 read lets a
  // writer on another connection take the same number between the two
  // statements when no transaction holds the write lock (compression events
  // are appended in autocommit).
  return write_returning_row<RuntimeEventRecord>(
      connection,
      "INSERT INTO runtime_events (id, event_no, aggregate_type, aggregate_id, category, type, payload_json, run_id, "
      "job_id, attempt_id, created_at, causation_id, trace_id) "
      "SELECT ?1, COALESCE(MAX(event_no), 0) + 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 FROM runtime_events "
      "RETURNING *",
      read_runtime_event_row, event.id, event.aggregate_type, event.aggregate_id, event.category, event.type,
      json_text(event.payload), event.run_id, event.job_id, event.attempt_id, event.created_at, event.causation_id, event.trace_id);
}

}  // namespace zarvo::runtime::store
