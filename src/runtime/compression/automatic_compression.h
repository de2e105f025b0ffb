#pragma once
// Compression as a job runs it, before its model calls: the observer and the
// reflector with their automatic thresholds, each failure recorded and logged
// without stopping the job, then the state the prompt is built from.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/compression/compression_passes.h"

namespace zarvo::runtime::compression {

struct PreparedCompression {
  CompressionState state;
  // The memory text the prompt carries as one developer message in front of
  // the conversation; none when the scope has nothing to show.
  std::optional<std::string> memory_prompt;
};

// Errors only when the state cannot be loaded; pass failures are recorded as
// "memory.observation.failed" / "memory.reflection.failed" and logged.
std::expected<PreparedCompression, std::string> run_automatic_compression(
    const std::vector<OutputItemRecord>& history, const RunRecord& run, const json::Json& snapshot,
    const framework::CancellationToken& token, const CompressionModel& model);

// The query the back-off reads a scope's latest pass records with (?1 the
// failed type, ?2 the completed one, ?3 the scope kind, ?4 its ref, ?5 how
// many): by the scope's runs, through the run index.
std::string_view pass_records_query(std::string_view scope_kind);

}  // namespace zarvo::runtime::compression
