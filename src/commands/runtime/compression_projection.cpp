/*
 * Works out the derived parts of a thread's compression state: token thresholds, a version, a
 * status and the latest activity. The functions share no mutable state and take what they need as
 * arguments, the current time included. For the activity, a table maps an event type to a pass and
 * a stage; the pass picks the wording, and the stage picks the status and which timestamp is
 * filled. The status function puts such an activity first and falls back on the observed output
 * when it is idle or absent.
 */
#include "commands/runtime/compression_projection.h"

#include <algorithm>

#include "util/time.h"

namespace zarvo::commands::runtime {
namespace {

// floor(window * tenths / 10), at least 1; exact integer arithmetic, so a
// window of 10 gives exactly 3 and 6 whatever floating point would round to.
std::optional<std::int64_t> threshold(std::optional<std::int64_t> context_window, int tenths) {
  if (!context_window) return std::nullopt;
  // The product is taken in 128 bits because a large window times 6 can overflow 64. The quotient
  // is smaller than the window again, so it fits the cast back. For example, 128001 at 3 tenths
  // gives 384003, then 38400.
  __int128 product = static_cast<__int128>(*context_window) * tenths;
  __int128 q = product / 10;
  if (product % 10 != 0 && product < 0) --q;  // round toward negative infinity
  // A window of 2 at 3 tenths gives 6 / 10 = 0, raised to 1; zero and negative windows also end at
  // 1.
  return static_cast<std::int64_t>(std::max<__int128>(q, 1));
}

enum class Pass { Compaction, Observation, Reflection };
enum class Stage { Started, Completed, Failed };

struct EventKind {
  std::string_view type;
  Pass pass;
  Stage stage;
};

// Types are matched by their exact text, and the activity scan passes over one that is not listed,
// so a new pass or stage needs its rows here.
constexpr EventKind kEventKinds[] = {
    {"context.compaction.started", Pass::Compaction, Stage::Started},
    {"context.compaction.completed", Pass::Compaction, Stage::Completed},
    {"context.compaction.failed", Pass::Compaction, Stage::Failed},
    {"memory.observation.started", Pass::Observation, Stage::Started},
    {"memory.observation.completed", Pass::Observation, Stage::Completed},
    {"memory.observation.failed", Pass::Observation, Stage::Failed},
    {"memory.reflection.started", Pass::Reflection, Stage::Started},
    {"memory.reflection.completed", Pass::Reflection, Stage::Completed},
    {"memory.reflection.failed", Pass::Reflection, Stage::Failed},
};

// The pointer leads into the static table, so it stays valid; null means an unknown type.
const EventKind* find_kind(std::string_view type) {
  for (const auto& kind : kEventKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

// The type checks come before the strings are read, so a payload of another shape gives false.
bool names_thread_scope(const json::Json* payload, std::string_view thread_id) {
  if (!payload || !payload->is_object()) return false;
  auto kind = payload->find("scopeKind");
  auto ref = payload->find("scopeRef");
  return kind != payload->end() && ref != payload->end() && kind->is_string() && ref->is_string() &&
         kind->get_ref<const std::string&>() == "thread" && ref->get_ref<const std::string&>() == thread_id;
}

// Only a JSON true counts: a missing key, the text "true" or the number 1 gives false.
bool payload_flag(const json::Json* payload, const char* key) {
  if (!payload || !payload->is_object()) return false;
  auto it = payload->find(key);
  return it != payload->end() && it->is_boolean() && it->get<bool>();
}

struct Labels {
  std::string_view running, interrupted, done, skipped, failed;
};

// The skipped wording is not used for a reflection, because the completed stage below does not
// read the flag for that pass.
constexpr Labels labels_of(Pass pass) {
  switch (pass) {
    case Pass::Compaction:
      return {"Compacting", "Compaction interrupted", "Compressed", "No compaction savings", "Compaction failed"};
    case Pass::Observation:
      return {"Observing", "Observation interrupted", "Observed", "No observations", "Observation failed"};
    case Pass::Reflection:
      return {"Reflecting", "Reflection interrupted", "Reflected", "", "Reflection failed"};
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> next_observation_token_threshold(std::optional<std::int64_t> context_window) {
  return threshold(context_window, 3);
}

std::optional<std::int64_t> next_reflection_token_threshold(std::optional<std::int64_t> context_window) {
  return threshold(context_window, 6);
}

std::int64_t compression_summary_version(std::string_view updated_at) {
  // Two updates within the same millisecond get the same version.
  return util::parse_rfc3339_millis(updated_at).value_or(0);
}

std::string compression_summary_status(const std::optional<ContextCompressionActivityProjection>& activity,
                                       std::optional<std::int64_t> last_observed_output_sequence) {
  if (activity && activity->status != compression_status::kIdle) return activity->status;
  // The test is whether a sequence is present, not its value, so 0 counts as observed too.
  return std::string(last_observed_output_sequence ? compression_status::kCompressed : compression_status::kIdle);
}

ContextCompressionActivityProjection compression_activity_for_thread(std::span<const CompressionEvent> newest_first,
                                                                     std::string_view thread_id,
                                                                     std::int64_t now_millis) {
  ContextCompressionActivityProjection activity;
  activity.status = compression_status::kIdle;
  // The first event that matches decides, so the order of the span matters: a completion listed
  // before its own start hides that start.
  for (const auto& event : newest_first) {
    const EventKind* kind = find_kind(event.event_type);
    if (!kind || !names_thread_scope(event.payload, thread_id)) continue;
    const Labels labels = labels_of(kind->pass);
    std::string time(event.created_at);
    // The event's time goes to completed_at unless the pass is still running; for an interrupted
    // pass that is the time it started.
    bool done_time = true;
    switch (kind->stage) {
      case Stage::Started: {
        // A start whose time cannot be read counts as still in progress.
        auto started = util::parse_rfc3339_millis(event.created_at);
        // A start exactly 120000 ms old is still in progress, and one at 120001 is interrupted. A
        // start later than now gives a negative age and counts as in progress.
        bool in_progress = !started || now_millis - *started <= kCompressionStartTimeoutMillis;
        if (in_progress) {
          activity.status = compression_status::kCompressing;
          activity.label = std::string(labels.running);
          done_time = false;
        } else {
          activity.status = compression_status::kFailed;
          activity.label = std::string(labels.interrupted);
        }
        break;
      }
      case Stage::Completed: {
        // A skipped pass reports idle but keeps its label, which lets the summary status fall back
        // on what was observed earlier.
        bool skipped = kind->pass != Pass::Reflection && payload_flag(event.payload, "skipped");
        activity.status = skipped ? compression_status::kIdle : compression_status::kCompressed;
        activity.label = std::string(skipped ? labels.skipped : labels.done);
        break;
      }
      case Stage::Failed:
        activity.status = compression_status::kFailed;
        activity.label = std::string(labels.failed);
        break;
    }
    (done_time ? activity.completed_at : activity.started_at) = std::move(time);
    if (event.payload && event.payload->is_object()) {
      // The error is copied whatever the stage, but only when it is text.
      auto error = event.payload->find("error");
      if (error != event.payload->end() && error->is_string()) activity.error = error->get<std::string>();
    }
    // This leaves the loop over the events; the breaks above only leave the switch.
    break;
  }
  return activity;
}

}  // namespace zarvo::commands::runtime
