#include "runtime/compression/automatic_compression.h"

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"

namespace zarvo::runtime::compression {

namespace {

void record_pass_failure(const RunRecord& run, const CompressionState& state, std::string_view event_type,
                         std::string_view what, const std::string& error) {
  json::Json payload = {
      {"runId", run.id}, {"scopeKind", state.scope_kind}, {"scopeRef", state.scope_ref}, {"error", error}};
  // The job goes on either way; a failed append only loses the record.
  (void)update_compression_projection(run, event_type, payload);
  dev_logger::push_dev_log(
      dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
      fmt::format("Runtime context {} failed for run {}: {}", what, run.id, error));
}

}  // namespace

std::expected<PreparedCompression, std::string> run_automatic_compression(
    const std::vector<OutputItemRecord>& history, const RunRecord& run, const json::Json& snapshot,
    const framework::CancellationToken& token, const CompressionModel& model) {
  auto state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  if (auto observed = run_compression_observer({history, run, snapshot, *state, token, model, false}); !observed) {
    record_pass_failure(run, *state, compression_event::OBSERVATION_FAILED, "observation", observed.error());
  }
  state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  if (auto reflected = run_compression_reflector({history, run, snapshot, *state, token, model, false}); !reflected) {
    record_pass_failure(run, *state, compression_event::REFLECTION_FAILED, "reflection", reflected.error());
  }
  state = load_compression_state(run, history);
  if (!state) return std::unexpected(state.error());
  auto memory = render_compression_memory_prompt(*state);
  return PreparedCompression{std::move(*state), std::move(memory)};
}

}  // namespace zarvo::runtime::compression
