#include "runtime/executor/remote_action_job.h"

#include <fmt/format.h>

#include "commands/agent/providers/registry/provider_registry.h"
#include "runtime/compression/manual_compression.h"
#include "runtime/executor/provider_turn.h"
#include "runtime/executor/remote_action.h"
#include "runtime/executor/remote_action_attachments.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/turn_history.h"
#include "runtime/streaming/remote_action_payload.h"

namespace zarvo::runtime::executor {

namespace {

finalize::FinalMessage final_message(std::string role, const std::vector<providers::ContentPart>& parts) {
  finalize::FinalMessage message;
  message.role = std::move(role);
  for (const auto& part : parts) message.content.push_back(providers::serialize_content_part(part));
  return message;
}

// Only the user's and the assistant's words are context for a rephrasing.
std::vector<finalize::FinalMessage> conversation(const std::vector<providers::ChatMessage>& messages) {
  std::vector<finalize::FinalMessage> out;
  for (const auto& m : messages) {
    if (m.role == providers::ChatRole::User) out.push_back(final_message("user", m.content));
    else if (m.role == providers::ChatRole::Assistant) out.push_back(final_message("assistant", m.content));
  }
  return out;
}

// One model call holding only the prompt, with the run's model and settings.
std::expected<finalize::FinalMessage, std::string> rephrase(const framework::AppHandle& app,
                                                             const store::RunRecord& run, const std::string& prompt,
                                                             const framework::CancellationToken& token) {
  auto kind = infer_provider_kind(run.config_snapshot);
  if (!kind) return std::unexpected(std::string("unsupported provider in runtime config"));
  std::vector<providers::ChatMessage> messages{{providers::ChatRole::User, {providers::TextPart{prompt, std::nullopt}}}};
  auto call = build_turn_call(run, run.id + ":remote_action_rephrase", std::move(messages), false);
  if (!call) return std::unexpected(call.error());
  call->system_prompt.reset();
  call->tools.reset();
  call->tool_choice.reset();
  const auto kind_byte = static_cast<std::uint8_t>(*kind);
  auto answer = await_provider_execution(*call, app, providers::provider_for_kind(kind_byte, *call), token, nullptr);
  if (!answer) return std::unexpected(answer.error());
  if (answer->has_tool_calls()) {
    return std::unexpected(std::string("remote action rephrasing unexpectedly returned tool calls"));
  }
  return final_message("assistant", answer->parts);
}

}  // namespace

decltype(JobRunnerSteps::remote_action) make_remote_action(const framework::AppHandle& app, const ClaimedJob& job) {
  return [&app, job](const store::RunRecord& run, const ProviderMessage& answer,
                     const framework::CancellationToken& token) -> VoidResult {
    auto history = compression::load_history_output_items(run);
    if (!history) return std::unexpected(history.error());
    auto data_dir = app.app_data_dir();
    if (!data_dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", data_dir.error()));

    RemoteActionSteps steps;
    steps.parse_payload = &streaming::parse_remote_action_payload;
    steps.captured_attachments = [&](const store::RunRecord&)
        -> std::expected<store::RuntimeRemoteActionAttachments, std::string> {
      return capture_remote_action_attachments(*data_dir, *history);
    };
    steps.rephrase = [&app](const store::RunRecord& r, const std::string& prompt,
                            const framework::CancellationToken& cancel) { return rephrase(app, r, prompt, cancel); };
    const RemoteActionInput input{job, run, final_message(answer.role, answer.content),
                                  conversation(history_items_to_provider_messages(run, *history)), token};
    auto done = execute_remote_action(input, steps);
    if (!done) return std::unexpected(done.error());
    return {};
  };
}

}  // namespace zarvo::runtime::executor
