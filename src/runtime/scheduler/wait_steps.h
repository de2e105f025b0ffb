#pragma once
// Steps the wait operations share inside their transaction.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

inline constexpr std::string_view RESUME_WAIT_JOB_KIND = "resume_wait";
// Claims take the lowest value first: a resumed run goes before new work.
inline constexpr std::int64_t RESUME_WAIT_PRIORITY = 90;

bool is_terminal_run_status(std::string_view status);
json::Json nullable(const std::optional<std::string>& text);

// Why a run whose wait has just ended must not be queued to resume yet: it
// still waits on another blocking wait, or a job of it is open (an attempt
// that is live, or work queued or paused). None when it may resume. A run
// carries one job at a time: a second would run the same turn beside the
// first.
OpResult<std::optional<std::string>> resume_held_by(database::Connection& connection, const store::RunRecord& run);

// How a waiting run goes back to the queue: with `resolution`, the wait is
// resolved and its dependencies released first ("wait.resolved" leads the
// events); then, unless `resume_held_by` holds the run (it stays as it is and
// no job is queued), the run becomes "pending", a "resume_wait" job is queued
// and "run.queued" and "job.queued" are appended.
struct ResumePlan {
  std::optional<json::Json> resolution;
  json::Json job_payload;
  json::Json job_reason;
  json::Json run_queued_payload;
  std::optional<std::string> causation_id;
  std::string run_status_failure = "failed to update runtime run {} status: {}";
  std::string job_failure = "failed to create resumed runtime job: ";
  std::array<std::string, 3> event_failures{"failed to append wait.resolved runtime event: ",
                                            "failed to append run.queued runtime event: ",
                                            "failed to append resumed job.queued runtime event: "};
  // Progress notes for the debug log, each after its step.
  std::function<void()> after_wait_resolved;
  std::function<void()> after_dependencies_resolved;
  std::function<void()> after_run_pending;
  std::function<void(const std::string& job_id)> after_job_queued;
  // Called with `resume_held_by`'s reason when the run stays as it is.
  std::function<void(const std::string& reason)> after_held;
};

// The queued job's id; none when the run was held.
OpResult<std::optional<std::string>> resume_after_wait(database::Connection& connection, const store::RunRecord& run,
                                        std::string_view wait_id, const ResumePlan& plan, const std::string& now);

// The content of a reply message: `content_json` when given, else one text
// part; each object part of an array is marked as a wait reply and, unless
// the provider should see it, excluded from the provider's input.
json::Json build_wait_reply_content(const std::optional<json::Json>& content_json, const std::string& text,
                                    bool exclude_from_provider);

}  // namespace zarvo::runtime::scheduler
