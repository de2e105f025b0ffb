#pragma once
// One model call of a run: the call built from the run's stored
// configuration and its history, sent through the provider adapter under the
// job's cancellation, its stream events written into the run's streaming
// output as they arrive.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/provider_error.h"
#include "commands/ai/provider_call.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "runtime/executor/job_runner.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_attempts.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::executor {

// The call of one turn: model, key, system prompt, settings, tools and tool
// choice from the snapshot, the history as messages, the attempt id as the
// request id; the compression memory text, when there is one, goes first.
// With the run's `history`, tools that take attachment or image ids get the
// lists of those the history holds, in the context message. Fails only when
// the stored settings cannot be read.
std::expected<providers::ProviderCallConfig, std::string> build_turn_call(
    const store::RunRecord& run, std::string_view attempt_id, std::vector<providers::ChatMessage> messages,
    bool stream, const std::optional<std::string>& memory_prompt = std::nullopt,
    const std::vector<store::OutputItemRecord>* history = nullptr);

// The attachment references (for tools that hand attachments on) and the
// image references (for the image tool) of `history`, joined; none when the
// tools take neither or the history holds none.
std::optional<std::string> turn_reference_lists(const std::optional<std::vector<providers::Tool>>& tools,
                                                const std::vector<store::OutputItemRecord>& history);

// Streaming unless the settings turn it off, the adapter cannot stream, or
// the answer goes to a remote action's webhook.
bool remote_action_configured(const json::Json& snapshot);
bool turn_streams(const json::Json& snapshot, bool adapter_streams);

// A provider stream event as the runtime's streaming output takes it.
streaming::ProviderStreamEvent runtime_stream_event(const providers::ProviderStreamEvent& event);

// The usage the finalize steps store: nothing when the attempt saw neither a
// finish reason nor a token.
std::optional<store::AttemptTokenUsage> snapshot_stream_usage(streaming::SharedStreamingState& state);

// Sends `call` through `adapter` and waits for its answer; a cancelled token
// ends the wait with "provider execution cancelled", an adapter failure comes
// back as "provider execution failed: {}".
// With `failure`, an adapter failure's structured error (if it gave one) is
// left there.
std::expected<providers::ProviderResponse, std::string> await_provider_execution(
    providers::ProviderCallConfig call, const framework::AppHandle& app, const providers::ModelProvider& adapter,
    const framework::CancellationToken& token, providers::StreamEventCallback sink,
    std::optional<providers::ProviderError>* failure = nullptr);

// The structured error of a job's last failed model call, kept for the retry
// decision of the failure that follows; each turn clears it first.
struct ProviderFailureNote {
  std::mutex mutex;
  std::optional<providers::ProviderError> error;

  void set(std::optional<providers::ProviderError> value) {
    std::lock_guard lock(mutex);
    error = std::move(value);
  }
  std::optional<providers::ProviderError> get() {
    std::lock_guard lock(mutex);
    return error;
  }
};

// The real model call of the job runner for one claimed job. The streaming
// state lives as long as the job (the caller may share it, to read the
// attempt's usage after a failed call); each turn starts a fresh output item.
std::function<std::expected<ProviderTurnResult, std::string>(const store::RunRecord&,
                                                             const framework::CancellationToken&)>
make_provider_turn(const framework::AppHandle& app, const ClaimedJob& job,
                   std::shared_ptr<streaming::SharedStreamingState> state = nullptr,
                   std::shared_ptr<ProviderFailureNote> failure_note = nullptr);

}  // namespace zarvo::runtime::executor
