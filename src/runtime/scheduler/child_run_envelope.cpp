/*
 * Converts a child run's outcome between its C++ record, the JSON stored in a wait and the tool
 * result given to the parent's model. An outcome is built as an envelope, written out as JSON and
 * later found under "payload" in the wait's resolution. Reading it back checks the shape but
 * passes on the stored JSON itself.
 */
#include "runtime/scheduler/child_run_envelope.h"

#include <fmt/format.h>

#include "runtime/finalize/finalize_success.h"
#include "runtime/store/json_values.h"

namespace zarvo::runtime::scheduler {

using json::Json;

Json child_run_envelope_json(const ChildRunResultEnvelope& envelope) {
  using store::optional_text_json;
  Json out = Json::object();
  out["status"] = envelope.status;
  out["childRunId"] = envelope.child_run_id;
  out["assistantId"] = optional_text_json(envelope.assistant_id);
  out["assistantName"] = optional_text_json(envelope.assistant_name);
  out["outputItemId"] = optional_text_json(envelope.output_item_id);
  out["textPreview"] = optional_text_json(envelope.text_preview);
  out["payload"] = envelope.payload;
  return out;
}

// The members are set by position: the empty one is output_item_id and the message lands in
// text_preview. A field added to the struct has to be placed here as well.
ChildRunResultEnvelope child_run_outcome_envelope(const store::RunRecord& child, std::string_view status,
                                                  std::string message, json::Json payload) {
  return {std::string(status), child.id,           finalize::run_assistant_id(child),
          finalize::run_assistant_name(child),
          std::nullopt,        std::move(message), std::move(payload)};
}

OpResult<NativeToolResult> parse_child_run_result_envelope(const store::ToolExecutionRecord& execution,
                                                           const store::RunWaitRecord& wait) {
  if (wait.kind != store::wait_kind::CHILD_RUN) {
    return std::unexpected(
        fmt::format("tool execution {} resumed from non-child wait kind {}", execution.id, wait.kind));
  }
  // A wait without a resolution, or with one lacking "payload", leaves an empty object here, which
  // goes through the same read as a stored envelope.
  Json output = Json::object();
  if (wait.resolution_payload && wait.resolution_payload->is_object()) {
    if (auto found = wait.resolution_payload->find("payload"); found != wait.resolution_payload->end()) {
      output = *found;
    }
  }
  // The array form names all seven members: a missing payload is not
  // defaulted there as it is in the object form.
  auto envelope = output.is_array() && output.size() < 7
                      ? json::Result<ChildRunResultEnvelope>(std::unexpected(json::invalid_length(
                            output.size(), json::struct_length_expectation("ChildRunResultEnvelope", 7))))
                      : json::read<ChildRunResultEnvelope>(output);
  if (!envelope) {
    return std::unexpected(
        fmt::format("failed to parse child run result for tool execution {}: {}", execution.id, envelope.error()));
  }
  // A child that asks for input is not an error: "needs_input" reaches the model as an ordinary
  // result it can answer.
  const bool is_error = envelope->status == child_status::FAILED || envelope->status == child_status::CANCELLED;
  // A tool execution stored without a call id is answered under its own execution id.
  return NativeToolResult{execution.call_id.value_or(execution.id), execution.tool_name, std::move(output),
                          is_error};
}

}  // namespace zarvo::runtime::scheduler
