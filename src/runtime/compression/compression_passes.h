#pragma once
// The two compression passes. The observer turns sealed older history into
// one observation record; the reflector condenses the active observations
// (with the previous reflection) into one reflection record. Each makes at
// most one model call; every row is keyed so a repeated or concurrent pass
// stores nothing twice.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "runtime/compression/compression_state.h"

namespace zarvo::runtime::compression {

// Runs one model call of a pass: the reply, or "provider execution failed:
// {cause}" / "provider execution cancelled".
using CompressionModel = std::function<std::expected<providers::ProviderResponse, std::string>(
    const CompressionProviderCall& call, const framework::CancellationToken& token)>;

// The real call through the adapter of the run's provider kind.
CompressionModel provider_compression_model(const framework::AppHandle& app, std::uint8_t provider_kind);

struct CompressionPassInput {
  const std::vector<OutputItemRecord>& history;
  const RunRecord& run;
  const json::Json& snapshot;  // the run's configuration snapshot
  const CompressionState& state;
  const framework::CancellationToken& token;
  const CompressionModel& model;
  bool force = false;
};

enum class ObserverOutcome : std::uint8_t { NotNeeded = 0, AlreadyObserved = 1, NoObservations = 2, Observed = 3 };

std::expected<ObserverOutcome, std::string> run_compression_observer(const CompressionPassInput& input);
VoidResult run_compression_reflector(const CompressionPassInput& input);

json::Json observation_response_format();
json::Json reflection_response_format();
// At most 16 elements read; each non-blank "text", trimmed and cut to 420
// characters, becomes {"text": ...}.
json::Json collect_observation_texts(const json::Json& observations);

// Observer and reflector instructions, as the model receives them.
extern const std::string_view OBSERVER_INSTRUCTIONS;
extern const std::string_view REFLECTOR_INSTRUCTIONS;

}  // namespace zarvo::runtime::compression
