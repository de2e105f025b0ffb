/*
 * Defines the complete view of one thread and its JSON form. ThreadProjection collects message
 * rows, short run summaries, waits, usage and compression from the included headers, and each
 * nested type is written by its own layout. Status says how current the view is and source says
 * which history it shows, both sent as text through EnumNames. The fixed warning texts describe
 * where the history comes from, and the result type wraps the view under one key.
 */
#pragma once
// The whole view of one thread: its message rows, active runs, pending waits,
// token usage and context compression, and where its history comes from.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/compression_projection.h"
#include "commands/runtime/message_row_projection.h"
#include "commands/runtime/run_summary_projection.h"
#include "commands/runtime/usage_projection.h"
#include "commands/runtime/wait_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

inline constexpr std::string_view kThreadProjectionKind = "thread_projection";
// Includes its colon: before the text t1 it gives thread:t1.
inline constexpr std::string_view kThreadProjectionIdPrefix = "thread:";
inline constexpr std::string_view kNoNativeStateWarning = "Thread has no native runtime state yet.";
inline constexpr std::string_view kMixedHistoryWarning =
    "Showing mixed native runtime and legacy compatibility history.";
inline constexpr std::string_view kLegacyOnlyWarning =
    "Showing legacy conversation history in read-only compatibility mode.";

enum class ThreadProjectionStatus { Hydrating, Ready, Updating, Error };
// Has no value for an empty history, unlike ThreadMessageSource, so the two enums do not map one
// to one.
enum class ThreadProjectionSource { Native, Mixed, LegacyOnly };

struct ThreadProjection {
  std::string id;
  std::string kind;
  std::string thread_id;
  std::string conversation_id;
  std::int64_t version = 0;
  // A default-built view reads as hydrating and native, so a builder has to set both status and
  // source to say otherwise.
  ThreadProjectionStatus status = ThreadProjectionStatus::Hydrating;
  std::vector<UiMessageRowProjection> rows;
  // Holds the short summaries; target, version and error are found in the full RunProjection
  // alone.
  std::vector<RunProjectionSummary> active_runs;
  std::vector<WaitProjection> pending_waits;
  std::optional<ThreadUsageProjection> usage;
  std::optional<ContextCompressionSummaryProjection> compression;
  std::string updated_at;
  ThreadProjectionSource source = ThreadProjectionSource::Native;
  // Three states can be held: unset, an empty list and a filled one. Equality treats the first two
  // as different.
  std::optional<std::vector<std::string>> warnings;

  // Compares nested rows, runs and waits in order, so the same rows in another order make the
  // views unequal.
  bool operator==(const ThreadProjection&) const = default;
};

// Result of `runtime_get_thread_projection`.
struct ThreadProjectionResult {
  ThreadProjection projection;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::ThreadProjectionStatus> {
  // Positions follow the enumerators: Updating is 2, as is "updating".
  static constexpr std::array<std::string_view, 4> names{"hydrating", "ready", "updating", "error"};
};

template <>
struct EnumNames<commands::runtime::ThreadProjectionSource> {
  // The last name has an underscore, so LegacyOnly is sent as "legacy_only" and not as "legacy".
  static constexpr std::array<std::string_view, 3> names{"native", "mixed", "legacy_only"};
};

template <>
struct Record<commands::runtime::ThreadProjection> {
  using T = commands::runtime::ThreadProjection;
  // A new member needs a field here as well; without one the struct compiles but the page gets no
  // such key.
  static constexpr auto layout = record<T>("ThreadProjection",
      field("id", &T::id),
      field("kind", &T::kind),
      field("threadId", &T::thread_id),
      field("conversationId", &T::conversation_id),
      field("version", &T::version),
      field("status", &T::status),
      field("rows", &T::rows),
      field("activeRuns", &T::active_runs),
      field("pendingWaits", &T::pending_waits),
      field("usage", &T::usage),
      field("compression", &T::compression),
      field("updatedAt", &T::updated_at),
      field("source", &T::source),
      field("warnings", &T::warnings));
};

template <>
struct Record<commands::runtime::ThreadProjectionResult> {
  using T = commands::runtime::ThreadProjectionResult;
  static constexpr auto layout = record<T>("ThreadProjectionResult", field("projection", &T::projection));
};

}  // namespace zarvo::json
