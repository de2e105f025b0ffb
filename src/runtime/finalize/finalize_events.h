/*
 * Builds a domain event in memory for the finalize operations; it stores nothing, so the caller
 * has to append the result within its own transaction.
 */
#pragma once
// The domain events the finalize operations append.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::finalize {

// `job_id` and `attempt_id` may be empty: a retry job that was just queued has no attempt yet.
// Each call draws a new event id, so build an event once and append that same object.
inline store::NewRuntimeEvent domain_event(std::string_view aggregate_type, const std::string& aggregate_id,
                                           std::string_view type, const std::string& now, const std::string& run_id,
                                           std::optional<std::string> job_id, std::optional<std::string> attempt_id,
                                           json::Json payload) {
  store::NewRuntimeEvent event;
  event.id = store::new_runtime_id("evt");
  event.aggregate_type = std::string(aggregate_type);
  event.aggregate_id = aggregate_id;
  event.category = std::string(store::EVENT_CATEGORY_DOMAIN);
  event.type = std::string(type);
  event.created_at = now;
  event.run_id = run_id;
  event.job_id = std::move(job_id);
  event.attempt_id = std::move(attempt_id);
  event.payload = std::move(payload);
  return event;
}

}  // namespace zarvo::runtime::finalize
