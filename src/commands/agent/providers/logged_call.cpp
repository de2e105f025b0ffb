/*
 * Surrounds a provider call with log entries: one for the request beforehand, then an error line
 * or a response entry that refers back to it. The call receives a wrapped event callback, whose
 * paired slot later supplies the finish name and token counts. The call's result is returned
 * unchanged, whether it succeeded or failed.
 */
#include "commands/agent/providers/logged_call.h"

#include <fmt/format.h>

#include "commands/agent/providers/content_part.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers {

using json::Json;

ProviderResult run_logged_call(const ProviderCallConfig& config, std::string_view provider, std::string_view tag,
                               const Json& body, const StreamEventCallback& on_event,
                               const std::function<ProviderResult(const StreamEventCallback&)>& run) {
  // The temporary string lives until the end of this full expression, so the view passed on stays
  // valid for the whole call.
  return run_logged_call(config, provider, tag, std::string_view(pretty_json_text(body)), on_event, run);
}

ProviderResult run_logged_call(const ProviderCallConfig& config, std::string_view provider, std::string_view tag,
                               std::string_view request_payload, const StreamEventCallback& on_event,
                               const std::function<ProviderResult(const StreamEventCallback&)>& run,
                               LoggedCallOptions options) {
  auto log_model = strip_model_prefix(config.model);
  auto tool_names = offered_tool_names(config.tools);
  auto preview = user_message_preview(config.messages);
  std::optional<std::string_view> conversation;
  if (config.conversation_id) conversation = *config.conversation_id;
  auto request_entry = dev_logger::dev_log_provider_request(provider, log_model, config.messages.size(),
                                                            tool_names.size(), tool_names, preview, conversation,
                                                            std::nullopt, request_payload);
  // Taken after the request entry is logged, so the elapsed time leaves that work out.
  auto start = std::chrono::steady_clock::now();
  auto [callback, slot] = capture_finish_reason(on_event);
  // The call must get `callback`, not `on_event`, or the slot would miss its events.
  ProviderResult result = run(callback);
  auto elapsed = millis_since(start);
  if (!result) {
    std::string title = fmt::format("{} Error after {}ms: {}", tag, elapsed, result.error().message);
    log_provider(dev_logger::DevLogLevel::Error, std::move(title), request_entry,
                 options.error_names_conversation ? config.conversation_id : std::nullopt);
    return result;
  }
  // Tested after the error branch, so failures are logged even with this option off.
  if (!options.log_response) return result;
  // The parts are converted now and moved into the lambda below, which may run after `result` has
  // gone back to the caller and so must not refer to it.
  Json parts = Json::array();
  for (const auto& part : result->parts) parts.push_back(serialize_content_part(part));
  auto tokens = response_tokens(slot);
  // The indented text of a long answer is written by the log, off the
  // thread whose run waits for this call.
  dev_logger::dev_log_provider_response(request_entry, provider, log_model, final_finish_name(slot, *result), tokens.input, tokens.output,
                                        response_tool_names(*result), response_preview(*result), elapsed, std::nullopt,
                                        std::nullopt, conversation, std::nullopt,
                                        [parts = std::move(parts)] { return pretty_json_text(parts); });
  return result;
}

}  // namespace zarvo::providers
