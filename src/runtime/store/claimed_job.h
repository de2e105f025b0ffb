#pragma once
// A job as a worker holds it after claiming: what the scheduler hands out and
// what the streaming output and the finalize operations act on.
#include <optional>
#include <string>

namespace zarvo::runtime::store {

struct ClaimedJob {
  std::string job_id;
  std::string run_id;
  std::string attempt_id;
  std::string worker_id;
  std::optional<std::string> thread_id;
  std::string kind;
  std::string status{};
  std::string lease_expires_at{};
};

}  // namespace zarvo::runtime::store
