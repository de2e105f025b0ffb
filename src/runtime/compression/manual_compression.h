#pragma once
// Compression on the page's request: the thread's latest completed root run
// chooses scope and model, the observer and/or reflector run forced past
// their thresholds, and the answer summarises the state after the passes.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
#include "json/record.h"
#include "runtime/compression/compression_passes.h"

namespace zarvo::runtime::compression {

struct RuntimeTriggerCompressionInput {
  std::string thread_id;
  std::string action;
};

// What the trigger needs from the executor side, handed in so this area
// does not depend on it.
struct ManualCompressionDeps {
  // The run's provider kind from its snapshot, none when unresolvable.
  std::function<std::optional<std::uint8_t>(const json::Json& snapshot)> provider_kind;
  // The history the run's prompt is built from, oldest first.
  std::function<std::expected<std::vector<OutputItemRecord>, std::string>(const RunRecord& run)> load_history;
  // The model a pass calls for the chosen provider kind.
  std::function<CompressionModel(std::uint8_t provider_kind)> model;
  // Puts back the secrets a stored snapshot is kept without (the provider's
  // key); unset leaves the snapshot as stored.
  std::function<std::expected<void, std::string>(json::Json& snapshot)> resolve_secrets{};
};

// The thread's items for a thread-bound run, else the run's own.
std::expected<std::vector<OutputItemRecord>, std::string> load_history_output_items(const RunRecord& run);

std::expected<json::Json, std::string> run_manual_compression(const RuntimeTriggerCompressionInput& input,
                                                              const ManualCompressionDeps& deps);

json::Json build_compression_status_payload(std::string_view thread_id, const RunRecord& run, std::string_view action,
                                            std::string_view status, std::string_view message,
                                            const CompressionState& state);

}  // namespace zarvo::runtime::compression

namespace zarvo::json {
template <>
struct Record<runtime::compression::RuntimeTriggerCompressionInput> {
  using T = runtime::compression::RuntimeTriggerCompressionInput;
  static constexpr auto layout = record<T>("RuntimeTriggerCompressionInput", field("threadId", &T::thread_id),
                                           field("action", &T::action));
};
}  // namespace zarvo::json
