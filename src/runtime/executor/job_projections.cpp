/*
 * Hands a job's thread id and run id to the projection emitters that are set; an unset one is
 * skipped and counts as success.
 */
#include "runtime/executor/job_projections.h"

#include "runtime/executor/run_rules.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::executor {

std::expected<void, std::string> emit_job_projections(const scheduler::ClaimedJob& job) {
  const auto& emitters = streaming::projection_emitters();
  if (auto thread = run_thread_id(job.thread_id); thread && emitters.emit_thread) {
    // A truthy return is the failure text, the reverse of std::expected; returning here leaves the
    // run's emitter uncalled.
    if (auto failed = emitters.emit_thread(*thread)) return std::unexpected(*failed);
  }
  if (emitters.emit_run) {
    if (auto failed = emitters.emit_run(job.run_id)) return std::unexpected(*failed);
  }
  return {};
}

}  // namespace zarvo::runtime::executor
