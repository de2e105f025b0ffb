#pragma once
// The record in which a child run's outcome travels to its parent: stored in
// the parent's wait when the child ends or asks, and turned into the result
// of the parent's tool call when the parent resumes from that wait.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::scheduler {

namespace child_status {
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view NEEDS_INPUT = "needs_input";
}  // namespace child_status

struct ChildRunResultEnvelope {
  std::string status;
  std::string child_run_id;
  std::optional<std::string> assistant_id;
  std::optional<std::string> assistant_name;
  std::optional<std::string> output_item_id;
  std::optional<std::string> text_preview;
  json::Json payload;
};

// All seven members; a member without a value is null, never left out.
json::Json child_run_envelope_json(const ChildRunResultEnvelope& envelope);

// The envelope of an outcome decided outside the child (cancellation, the
// reaper, expiry): no output item, the message as preview.
ChildRunResultEnvelope child_run_outcome_envelope(const store::RunRecord& child, std::string_view status,
                                                  std::string message, json::Json payload);

// The result a resumed tool call hands back to its model.
struct NativeToolResult {
  std::string call_id;
  std::string tool_name;
  json::Json output;
  bool is_error = false;
};

// The child's envelope from the wait the tool call resumes from; the output
// is the stored envelope unchanged, an error when the child failed or was
// cancelled.
OpResult<NativeToolResult> parse_child_run_result_envelope(const store::ToolExecutionRecord& execution,
                                                           const store::RunWaitRecord& wait);

}  // namespace zarvo::runtime::scheduler

template <>
struct zarvo::json::Record<zarvo::runtime::scheduler::ChildRunResultEnvelope> {
  using R = zarvo::runtime::scheduler::ChildRunResultEnvelope;
  static constexpr auto layout =
      record<R>("ChildRunResultEnvelope", field("status", &R::status), field("childRunId", &R::child_run_id),
                field("assistantId", &R::assistant_id), field("assistantName", &R::assistant_name),
                field("outputItemId", &R::output_item_id), field("textPreview", &R::text_preview),
                field("payload", &R::payload).defaulted());
};
