#pragma once
// Finishing a claimed job whose model produced its final answer: one
// transaction stores the final assistant output item, the token usage, closes
// attempt, job and run as completed with their events and compacts the
// journal; after the commit the projections are refreshed and a child run
// reports to its parent.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::finalize {

using streaming::ClaimedJob;

// The model's final message: its role and its content parts in their JSON form.
struct FinalMessage {
  std::string role = "assistant";
  json::Json content = json::Json::array();
};

struct SuccessRequest {
  ClaimedJob job;
  std::string run_id;
  FinalMessage message;
  std::optional<std::string> streamed_item_id;
  std::optional<std::vector<streaming::StreamingBlock>> blocks;
  bool skip_journal_replay = false;
  std::optional<store::AttemptTokenUsage> usage;
};

enum class FinalizeOutcome {
  Finalized,
  // The attempt was no longer running or the worker no longer held the job's
  // claim (a cancel, an expiry or the reaper ended it first): nothing changed.
  GuardLost,
};

// Hands a finished child run's result to its parent; the delegation service
// installs it. Answers an error text on failure.
using ChildResultHandler =
    std::function<std::optional<std::string>(const store::RunRecord& run, const json::Json& envelope)>;
void set_child_result_handler(ChildResultHandler handler);
// Calls the installed handler (nothing when none is installed).
std::optional<std::string> hand_child_result(const store::RunRecord& run, const json::Json& envelope);

std::optional<std::string> concat_response_text(const FinalMessage& message);
std::optional<std::string> run_assistant_id(const store::RunRecord& run);
std::optional<std::string> run_assistant_name(const store::RunRecord& run);
std::expected<json::Json, std::string> build_final_assistant_content(
    const FinalMessage& message, const std::vector<streaming::StreamingBlock>& blocks);
std::expected<std::optional<json::Json>, std::string> record_attempt_usage(
    database::Connection& connection, std::string_view attempt_id, const std::optional<store::AttemptTokenUsage>& usage);

// Checks, inside the caller's transaction, that the attempt is running and
// that the worker holds the job's claim; every finalize starts with it.
std::expected<bool, std::string> finalize_guard_holds(database::Connection& connection, const ClaimedJob& job);

// After a completion's commit: the thread and run projections, then, for a
// child run, its result handed to the parent. The first error stops it.
std::optional<std::string> publish_completed_run(const store::RunRecord& run, const std::string& output_item_id,
                                                 const std::optional<std::string>& text_preview);

std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_success(const SuccessRequest& request);
// The same, tried again (after 50, 150, 300, 600 and 1200 ms) while the
// database is locked.
std::expected<FinalizeOutcome, std::string> finalize_success(const SuccessRequest& request);

}  // namespace zarvo::runtime::finalize
