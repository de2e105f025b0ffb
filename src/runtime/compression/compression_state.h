#pragma once
// The compression memory of a scope as the prompt and the passes see it: the
// scope a run's memory belongs to, the loaded state (observer progress,
// active reflection and observations, live tail), the memory text that
// replaces sealed history in the prompt, and the compression events.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/compression/compression_text.h"
#include "runtime/store/compression_memory.h"

namespace zarvo::runtime::compression {

namespace scope_kind {
inline constexpr std::string_view THREAD = "thread";
inline constexpr std::string_view RUN_LOCAL = "run_local";
}  // namespace scope_kind

namespace compression_event {
inline constexpr std::string_view OBSERVATION_STARTED = "memory.observation.started";
inline constexpr std::string_view OBSERVATION_COMPLETED = "memory.observation.completed";
inline constexpr std::string_view OBSERVATION_FAILED = "memory.observation.failed";
inline constexpr std::string_view REFLECTION_STARTED = "memory.reflection.started";
inline constexpr std::string_view REFLECTION_COMPLETED = "memory.reflection.completed";
inline constexpr std::string_view REFLECTION_FAILED = "memory.reflection.failed";
}  // namespace compression_event

using VoidResult = std::expected<void, std::string>;

struct CompressionScope {
  std::string kind;
  std::string ref;
};
// Root runs of one thread share memory; child runs and runs without a
// thread keep their own.
CompressionScope compression_scope_for_run(const RunRecord& run);

// The scope's turns so far: each provider turn stores one assistant message,
// in whichever run of the scope it was taken (every user turn is a run). A
// failed pass records it, and the back-off counts turns from it.
std::int64_t count_scope_turns(const std::vector<OutputItemRecord>& history);

struct CompressionState {
  std::optional<std::int64_t> last_observed_output_sequence;
  std::optional<std::uint64_t> live_tail_start_position;
  std::optional<store::ObservationalMemoryState> observer_state;
  std::optional<store::CompressionMemoryRecord> active_reflection;
  std::string scope_kind;
  std::string scope_ref;
  std::vector<store::CompressionMemoryRecord> active_observations;
  std::optional<std::string> last_observed_output_item_id;
  std::uint64_t live_tail_item_count = 0;
  std::uint64_t live_tail_message_count = 0;
};

std::expected<CompressionState, std::string> load_compression_state(const RunRecord& run,
                                                                    const std::vector<OutputItemRecord>& history);
// The history the model is sent item by item: everything after the last
// observed item, and the run's initiating message (`initiating_item_id`)
// even when it was observed.
std::vector<OutputItemRecord> live_tail_items(const std::vector<OutputItemRecord>& history,
                                              std::optional<std::int64_t> last_observed,
                                              const std::optional<std::string>& initiating_item_id = std::nullopt);

// "Observation {n}: {text}" lines over all active observations, numbered
// from 1 across records; the texts alone with `texts_only`.
std::vector<std::string> memory_observation_texts(const std::vector<store::CompressionMemoryRecord>& observations);
std::optional<std::string> render_compression_memory_prompt(const CompressionState& state);
std::optional<std::string> render_reflection_text(const json::Json& content);

// Appends one compression event for the run and refreshes its thread's
// projections (a refresh failure is only logged).
VoidResult update_compression_projection(const RunRecord& run, std::string_view event_type,
                                         const json::Json& payload);

}  // namespace zarvo::runtime::compression
