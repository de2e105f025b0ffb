#pragma once
// The developer-log frame the adapters put around one model call:
// the request entry, then the response entry or the error entry under it.
#include <functional>
#include <string>
#include <string_view>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers {

// Where adapters' frames differ: Gemini logs failures only, and its error
// entry names the conversation.
struct LoggedCallOptions {
  bool log_response = true;
  bool error_names_conversation = false;
};

// Runs `run` with the callback wrapped to capture the completion and returns
// its result unchanged. `tag` leads the error entry ("[Anthropic]").
// `request_payload` is the request body as the request entry shows it.
ProviderResult run_logged_call(const ProviderCallConfig& config, std::string_view provider, std::string_view tag,
                               std::string_view request_payload, const StreamEventCallback& on_event,
                               const std::function<ProviderResult(const StreamEventCallback&)>& run,
                               LoggedCallOptions options = {});
// The same with the body shown indented.
ProviderResult run_logged_call(const ProviderCallConfig& config, std::string_view provider, std::string_view tag,
                               const json::Json& body, const StreamEventCallback& on_event,
                               const std::function<ProviderResult(const StreamEventCallback&)>& run);

}  // namespace zarvo::providers
