#pragma once
// How far a thread's context has been compressed: the state of its scope, its
// active observations and reflection, and the latest compression activity.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::runtime {

// Open value sets: written as text, and any text is read.
namespace compression_status {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kCompressing = "compressing";
inline constexpr std::string_view kCompressed = "compressed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace compression_status

struct ContextCompressionMemoryProjection {
  std::string id;
  std::string kind;
  std::string text;
  std::optional<std::int64_t> token_count;
  std::optional<std::int64_t> generation;
  std::optional<std::int64_t> from_output_sequence;
  std::optional<std::int64_t> through_output_sequence;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const ContextCompressionMemoryProjection&) const = default;
};

struct ContextCompressionActivityProjection {
  std::string status;
  std::optional<std::string> label;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;

  bool operator==(const ContextCompressionActivityProjection&) const = default;
};

struct ContextCompressionSummaryProjection {
  std::string id;
  std::int64_t version = 0;
  std::string status;
  std::string scope_kind;
  std::string scope_ref;
  std::optional<std::string> latest_summary_id;
  std::optional<std::string> latest_reflection_id;
  std::optional<std::int64_t> last_observed_output_sequence;
  std::optional<std::string> last_observed_output_item_id;
  std::vector<ContextCompressionMemoryProjection> active_observations;
  std::optional<ContextCompressionMemoryProjection> active_reflection;
  std::int64_t active_observation_count = 0;
  std::optional<std::int64_t> active_observation_token_count;
  std::optional<std::int64_t> active_reflection_generation;
  std::optional<std::int64_t> active_reflection_token_count;
  std::optional<std::int64_t> summary_tokens_before;
  std::optional<std::int64_t> summary_tokens_after;
  std::optional<std::int64_t> memory_token_count;
  std::optional<std::int64_t> live_tail_item_count;
  std::optional<std::int64_t> live_tail_message_count;
  std::optional<std::int64_t> next_observation_token_threshold;
  std::optional<std::int64_t> next_reflection_token_threshold;
  std::optional<std::string> source_run_id;
  std::optional<std::string> owner_run_id;
  std::optional<std::string> root_run_id;
  std::optional<std::string> parent_run_id;
  std::string updated_at;
  std::optional<ContextCompressionActivityProjection> activity;

  bool operator==(const ContextCompressionSummaryProjection&) const = default;
};

// ---- builder rules --------------------------------------------------------

// 0.3 and 0.6 of the context window, rounded down, at least 1; none without a
// context window.
std::optional<std::int64_t> next_observation_token_threshold(std::optional<std::int64_t> context_window);
std::optional<std::int64_t> next_reflection_token_threshold(std::optional<std::int64_t> context_window);

// The summary's "version": its updatedAt in milliseconds since the epoch, 0
// when that is not an RFC 3339 time.
std::int64_t compression_summary_version(std::string_view updated_at);

// The summary's "status": the activity's when it is not idle, else
// "compressed" once part of the output is observed, else "idle".
std::string compression_summary_status(const std::optional<ContextCompressionActivityProjection>& activity,
                                       std::optional<std::int64_t> last_observed_output_sequence);

// One runtime event of the thread, as the compression activity reads it.
struct CompressionEvent {
  std::string_view event_type;  // "memory.observation.started", ...
  std::string_view created_at;
  const json::Json* payload = nullptr;
};

// A start event older than this counts as an interrupted pass.
inline constexpr std::int64_t kCompressionStartTimeoutMillis = 120'000;

// The latest activity of a thread's scope: from the first event (newest
// first) of a known kind whose payload names the thread scope; "idle" with
// nothing else when there is none.
ContextCompressionActivityProjection compression_activity_for_thread(std::span<const CompressionEvent> newest_first,
                                                                     std::string_view thread_id,
                                                                     std::int64_t now_millis);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::ContextCompressionMemoryProjection> {
  using T = commands::runtime::ContextCompressionMemoryProjection;
  static constexpr auto layout = record<T>("ContextCompressionMemoryProjection",
      field("id", &T::id),
      field("kind", &T::kind),
      field("text", &T::text),
      field("tokenCount", &T::token_count),
      field("generation", &T::generation),
      field("fromOutputSequence", &T::from_output_sequence),
      field("throughOutputSequence", &T::through_output_sequence),
      field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at));
};

template <>
struct Record<commands::runtime::ContextCompressionActivityProjection> {
  using T = commands::runtime::ContextCompressionActivityProjection;
  static constexpr auto layout = record<T>("ContextCompressionActivityProjection",
      field("status", &T::status),
      field("label", &T::label),
      field("startedAt", &T::started_at),
      field("completedAt", &T::completed_at),
      field("error", &T::error));
};

template <>
struct Record<commands::runtime::ContextCompressionSummaryProjection> {
  using T = commands::runtime::ContextCompressionSummaryProjection;
  static constexpr auto layout = record<T>("ContextCompressionSummaryProjection",
      field("id", &T::id),
      field("version", &T::version),
      field("status", &T::status),
      field("scopeKind", &T::scope_kind),
      field("scopeRef", &T::scope_ref),
      field("latestSummaryId", &T::latest_summary_id),
      field("latestReflectionId", &T::latest_reflection_id),
      field("lastObservedOutputSequence", &T::last_observed_output_sequence),
      field("lastObservedOutputItemId", &T::last_observed_output_item_id),
      field("activeObservations", &T::active_observations),
      field("activeReflection", &T::active_reflection),
      field("activeObservationCount", &T::active_observation_count),
      field("activeObservationTokenCount", &T::active_observation_token_count),
      field("activeReflectionGeneration", &T::active_reflection_generation),
      field("activeReflectionTokenCount", &T::active_reflection_token_count),
      field("summaryTokensBefore", &T::summary_tokens_before),
      field("summaryTokensAfter", &T::summary_tokens_after),
      field("memoryTokenCount", &T::memory_token_count),
      field("liveTailItemCount", &T::live_tail_item_count),
      field("liveTailMessageCount", &T::live_tail_message_count),
      field("nextObservationTokenThreshold", &T::next_observation_token_threshold),
      field("nextReflectionTokenThreshold", &T::next_reflection_token_threshold),
      field("sourceRunId", &T::source_run_id),
      field("ownerRunId", &T::owner_run_id),
      field("rootRunId", &T::root_run_id),
      field("parentRunId", &T::parent_run_id),
      field("updatedAt", &T::updated_at),
      field("activity", &T::activity));
};

}  // namespace zarvo::json
