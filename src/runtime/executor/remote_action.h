#pragma once
// A run configured as a remote action ends its turn with a webhook call: the
// model's final answer is read as a JSON payload, sent (with the run's
// attachments) to the configured webhook, and the reply becomes the run's
// answer, as it came or rephrased by the run's model.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"
#include "net/http_client.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/remote_action_records.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

// What the action needs from the rest of the executor; tests replace them.
struct RemoteActionSteps {
  // The payload object read from the answer text (think and fenced blocks
  // removed, the rest trimmed and parsed as a JSON object).
  std::function<std::expected<json::Json, std::string>(std::string_view text)> parse_payload;
  // The attachments the run's earlier output holds, read from its history.
  std::function<std::expected<store::RuntimeRemoteActionAttachments, std::string>(const store::RunRecord& run)>
      captured_attachments;
  // One model call with a single user message holding `prompt`; its answer.
  std::function<std::expected<finalize::FinalMessage, std::string>(const store::RunRecord& run,
                                                                   const std::string& prompt,
                                                                   const framework::CancellationToken& token)>
      rephrase;
  std::function<std::expected<finalize::FinalizeOutcome, std::string>(const finalize::SuccessRequest& request)>
      finalize = finalize::finalize_success;
  // The webhook is an outside service that may never answer: the exchange is
  // bounded so a silent webhook cannot hold the run (and its lane) forever.
  net::HttpClientOptions http{std::chrono::milliseconds(30'000), std::chrono::milliseconds(120'000)};
  // The reply is read whole into memory and may become the run's answer.
  std::size_t max_reply_bytes = 8 * 1024 * 1024;
  // An automation service whose webhooks answer "Accepted" when its scenario
  // sends no reply; empty: no such service is configured.
  std::string automation_domain;
  std::string automation_name;
};

struct RemoteActionInput {
  scheduler::ClaimedJob job;
  store::RunRecord run;
  finalize::FinalMessage answer;                 // the model's final answer of the turn
  std::vector<finalize::FinalMessage> messages;  // the turn's conversation
  framework::CancellationToken token;
};

std::expected<finalize::FinalizeOutcome, std::string> execute_remote_action(const RemoteActionInput& input,
                                                                            const RemoteActionSteps& steps);

// The webhook's reply {"status", "data"} for the action's payload, or the
// failure text.
std::expected<json::Json, std::string> call_remote_action_webhook(const store::RuntimeRemoteActionConfig& config,
                                                                  const json::Json& payload,
                                                                  const store::RuntimeRemoteActionAttachments& captured,
                                                                  const RemoteActionSteps& steps,
                                                                  const framework::CancellationToken& token);

// The reply's data as the run's answer: text as it is, other values as a
// fenced JSON block, nothing for null or blank.
finalize::FinalMessage remote_action_raw_answer(const json::Json& reply);

// The prompt that asks the run's model to turn the reply into an answer.
std::string remote_action_rephrase_prompt(const store::RunRecord& run, const store::RuntimeRemoteActionConfig& config,
                                          const std::vector<finalize::FinalMessage>& messages, const json::Json& reply,
                                          std::chrono::system_clock::time_point now);

}  // namespace zarvo::runtime::executor
