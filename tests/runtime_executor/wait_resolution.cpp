/*
 * Plays the user's answer to a wait by writing straight to the store, step by step on the caller's
 * connection. The wait and its dependency get the same resolution object, and one timestamp serves
 * every write. No job is run here; the caller gets the id of the queued one.
 */
#include "wait_resolution.h"

#include <gtest/gtest.h>

#include "runtime/store/jobs.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_transaction.h"
#include "util/time.h"

namespace zarvo::runtime::executor::testing {

std::string resolve_pending_wait(database::Connection& db, const std::string& run_id, const std::string& action,
                                 const json::Json& payload) {
  const auto now = util::now_rfc3339();
  auto waits = store::list_pending_waits_for_run(db, run_id);
  EXPECT_TRUE(waits.has_value() && !waits->empty()) << "no pending wait for run " << run_id;
  // EXPECT_TRUE records a failure but lets the function go on, so this return keeps front() off an
  // empty list; the caller then gets an empty id.
  if (!waits || waits->empty()) return "";
  const auto& wait = waits->front();
  const json::Json resolution{{"action", action}, {"payload", payload}};
  EXPECT_TRUE(store::resolve_run_wait(db, wait.id, resolution, now).has_value());
  EXPECT_TRUE(store::resolve_run_dependencies(db, store::DEPENDENCY_KIND_WAIT, wait.id, resolution, now).has_value());
  EXPECT_TRUE(store::update_run_status(db, run_id, "pending", now).has_value());
  store::NewJob job;
  job.id = store::new_runtime_id("job");
  job.run_id = run_id;
  job.root_job_id = job.id;
  job.kind = "resume_wait";
  job.status = "queued";
  job.available_at = now;
  job.payload = {{"waitId", wait.id}, {"action", action}};
  job.created_at = job.updated_at = now;
  EXPECT_TRUE(store::insert_job(db, job).has_value());
  return job.id;
}

}  // namespace zarvo::runtime::executor::testing
