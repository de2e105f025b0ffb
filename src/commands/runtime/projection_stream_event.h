#pragma once
// The payload of every event on the projection channels: one whole projection
// (thread, run, wait, or thread summaries) under a "type" tag.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/runtime/run_projection.h"
#include "commands/runtime/thread_projection.h"
#include "commands/runtime/thread_summary_projection.h"
#include "commands/runtime/wait_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

inline constexpr std::string_view kThreadProjectionChannelPrefix = "runtime-thread-projection:";
inline constexpr std::string_view kRunProjectionChannelPrefix = "runtime-run-projection:";
inline constexpr std::string_view kWaitProjectionChannelPrefix = "runtime-wait-projection:";
inline constexpr std::string_view kThreadSummariesChannel = "runtime-thread-summaries";

std::string thread_projection_channel(std::string_view thread_id);
std::string run_projection_channel(std::string_view run_id);
std::string wait_projection_channel(std::string_view wait_id);

// The "type" values, in the order of the variants of `ProjectionStreamEvent`.
enum class ProjectionStreamEventType {
  ThreadSummarySnapshot,
  ThreadSummaryUpdated,
  ThreadProjectionSnapshot,
  ThreadProjectionUpdated,
  RunProjectionUpdated,
  WaitProjectionUpdated,
};

struct ThreadSummarySnapshot {
  std::vector<ThreadSummaryProjection> summaries;
  bool operator==(const ThreadSummarySnapshot&) const = default;
};

struct ThreadSummaryUpdated {
  std::string thread_id;
  std::int64_t version = 0;
  ThreadSummaryProjection projection;
  bool operator==(const ThreadSummaryUpdated&) const = default;
};

struct ThreadProjectionSnapshot {
  ThreadProjection projection;
  bool operator==(const ThreadProjectionSnapshot&) const = default;
};

struct ThreadProjectionUpdated {
  std::string thread_id;
  std::int64_t version = 0;
  ThreadProjection projection;
  bool operator==(const ThreadProjectionUpdated&) const = default;
};

struct RunProjectionUpdated {
  std::string run_id;
  std::int64_t version = 0;
  RunProjection projection;
  bool operator==(const RunProjectionUpdated&) const = default;
};

struct WaitProjectionUpdated {
  std::string wait_id;
  std::int64_t version = 0;
  WaitProjection projection;
  bool operator==(const WaitProjectionUpdated&) const = default;
};

using ProjectionStreamEvent = std::variant<ThreadSummarySnapshot, ThreadSummaryUpdated, ThreadProjectionSnapshot,
                                           ThreadProjectionUpdated, RunProjectionUpdated, WaitProjectionUpdated>;

ProjectionStreamEventType event_type(const ProjectionStreamEvent& event);

// "Updated" events whose id and version are copied from the projection they
// carry, so the two can never disagree.
ThreadSummaryUpdated thread_summary_updated(ThreadSummaryProjection projection);
ThreadProjectionUpdated thread_projection_updated(ThreadProjection projection);
RunProjectionUpdated run_projection_updated(RunProjection projection);
WaitProjectionUpdated wait_projection_updated(WaitProjection projection);

// Compact JSON: "type" first, then the variant's members in order.
std::string write_projection_event_payload(const ProjectionStreamEvent& event);

// The payload of a "thread_projection.updated" event of the thread for
// `projection`, its
// version stamped by `stamp_thread_projection`, which gave `members` (the
// text of its content members): the bytes `write_projection_event_payload`
// gives for that event, with the rows, a long answer's text in them, not
// written a second time.
std::string write_thread_projection_updated_payload(std::string_view thread_id, const ThreadProjection& projection,
                                                    std::string_view members);

// The same payloads written into `writer`, cleared first: a sender that
// writes one after another into one writer keeps its room from one to the
// next.
void write_projection_event_payload(json::JsonWriter& writer, const ProjectionStreamEvent& event);
void write_thread_projection_updated_payload(json::JsonWriter& writer, std::string_view thread_id,
                                             const ThreadProjection& projection, std::string_view members);

struct ProjectionEventMessage {
  std::string channel;
  std::string payload;
};

// The (channel, payload) pair handed to the event system. Writing the
// records cannot fail; the channel name is checked by the event system.
std::expected<ProjectionEventMessage, std::string> write_projection_event(std::string_view channel,
                                                                          const ProjectionStreamEvent& event);

// Reads one payload text: one JSON value, object (tag anywhere among the
// members) or array (tag first), whitespace around it allowed.
std::expected<ProjectionStreamEvent, std::string> read_projection_event(std::string_view payload);
// The same from a value parsed with `json::parse_strict`.
std::expected<ProjectionStreamEvent, std::string> read_projection_event_value(json::Json value);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::ProjectionStreamEventType> {
  static constexpr std::array<std::string_view, 6> names{
      "thread_summary.snapshot",   "thread_summary.updated", "thread_projection.snapshot",
      "thread_projection.updated", "run_projection.updated", "wait_projection.updated"};
};

template <>
struct Record<commands::runtime::ThreadSummarySnapshot> {
  using T = commands::runtime::ThreadSummarySnapshot;
  static constexpr auto layout = record<T>("ThreadSummarySnapshot", field("summaries", &T::summaries));
};

template <>
struct Record<commands::runtime::ThreadSummaryUpdated> {
  using T = commands::runtime::ThreadSummaryUpdated;
  static constexpr auto layout = record<T>("ThreadSummaryUpdated",
      field("threadId", &T::thread_id),
      field("version", &T::version),
      field("projection", &T::projection));
};

template <>
struct Record<commands::runtime::ThreadProjectionSnapshot> {
  using T = commands::runtime::ThreadProjectionSnapshot;
  static constexpr auto layout = record<T>("ThreadProjectionSnapshot", field("projection", &T::projection));
};

template <>
struct Record<commands::runtime::ThreadProjectionUpdated> {
  using T = commands::runtime::ThreadProjectionUpdated;
  static constexpr auto layout = record<T>("ThreadProjectionUpdated",
      field("threadId", &T::thread_id),
      field("version", &T::version),
      field("projection", &T::projection));
};

template <>
struct Record<commands::runtime::RunProjectionUpdated> {
  using T = commands::runtime::RunProjectionUpdated;
  static constexpr auto layout = record<T>("RunProjectionUpdated",
      field("runId", &T::run_id),
      field("version", &T::version),
      field("projection", &T::projection));
};

template <>
struct Record<commands::runtime::WaitProjectionUpdated> {
  using T = commands::runtime::WaitProjectionUpdated;
  static constexpr auto layout = record<T>("WaitProjectionUpdated",
      field("waitId", &T::wait_id),
      field("version", &T::version),
      field("projection", &T::projection));
};

}  // namespace zarvo::json
