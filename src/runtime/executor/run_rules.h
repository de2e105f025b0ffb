#pragma once
// Small decisions of the job executor that read only their inputs: how an
// attempt that did not succeed is settled, which provider serves a run, the
// thread a run belongs to, the sandbox's OS hardening, the turn limit and
// the calls one answer may ask for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/content_part.h"
#include "commands/ai/provider_call.h"
#include "json/json.h"
#include "runtime/store/run_attempts.h"

namespace zarvo::runtime::executor {

// True when the text, ASCII capitals lowered, contains "cancelled" or "canceled".
bool mentions_cancellation(std::string_view text);

// What the entry still records after a job runner that returned an error.
enum class AttemptSettlement : std::uint8_t {
  Nothing,    // the run already holds its final status
  Cancelled,  // "Run cancelled during in-flight execution."
  Failed,     // the error text, through the failure step
};

// `status_after` is the run's status read after the job; `cancellation_pending`
// holds when the run is "cancelled" or "cancelling".
AttemptSettlement settle_failed_attempt(std::string_view status_after, bool cancellation_pending,
                                        std::string_view error);

// The run's provider from its stored configuration snapshot, or none.
std::optional<commands::ai::ProviderKind> infer_provider_kind(const json::Json& snapshot);

// A thread id that is missing or blank names no thread: such runs must not
// share history with each other.
std::optional<std::string> run_thread_id(const std::optional<std::string>& thread_id);

// The OS hardening a run's sandbox gets: "best_effort" is imposed, but an
// assistant that asked for "required" keeps it.
std::string_view imposed_os_hardening(std::string_view requested);

// True when a run that already made `turn_count` model calls may make no more.
// No limit (or zero) never stops the run.
bool step_limit_reached(std::int64_t turn_count, std::optional<std::uint32_t> max_step_count);

// The failure text of a finish reason that must not complete the turn
// ("error", "length", "content_filter", matched exactly), or nothing.
std::optional<std::string> finish_reason_failure_text(const std::optional<store::AttemptTokenUsage>& usage);

// The most tool calls one answer may ask for; an answer asking for more runs none.
inline constexpr std::size_t MAX_TOOL_CALLS_PER_ANSWER = 1000;

// The failure text of an answer asking for more than MAX_TOOL_CALLS_PER_ANSWER
// calls, or nothing.
std::optional<std::string> too_many_tool_calls_text(const std::vector<providers::ContentPart>& answer);
// The same for a streamed answer stopped at its first call past the bound,
// whose whole count is never known.
std::string streamed_tool_calls_past_bound_text();

// Gives every tool call of `answer` an id of its own: one whose id is empty
// or already taken by an earlier call gets "local_tool_call_<n>" (n its place
// among the calls, "_" added until the id is free). Results find their calls
// by id, so calls sharing one would all but one go unanswered.
void give_tool_calls_distinct_ids(std::vector<providers::ContentPart>& answer);

// The most text (reasoning and tool calls' names and arguments counted in) an
// answer may bring. A model's longest answers are well under a megabyte, while every
// view of the thread, its search index and the page's events each hold an
// answer whole, about twenty times its size in all: a server that streams
// without end is stopped here, far below what the provider layer lets in for
// an answer's envelopes.
inline constexpr std::size_t MAX_ANSWER_TEXT_BYTES = 16 * 1024 * 1024;

// The failure text of an answer past MAX_ANSWER_TEXT_BYTES.
std::string answer_too_large_text();

// That failure text when `answer` is past MAX_ANSWER_TEXT_BYTES, or nothing.
std::optional<std::string> answer_past_text_bound(const std::vector<providers::ContentPart>& answer);

}  // namespace zarvo::runtime::executor
