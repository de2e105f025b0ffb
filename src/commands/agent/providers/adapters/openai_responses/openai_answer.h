#pragma once
// The single-answer half of an OpenAI Responses call: one request, the whole
// JSON answer read into text or tool calls, shown to the page like a stream.
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

// `cancel` aborts the exchange at once (a single answer may take minutes).
ProviderResult call_openai_non_streaming(const PreparedRequest& built, const framework::AppHandle& app,
                                         const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event);

// Reads a 2xx answer already parsed; shared by the call and its tests.
ProviderResult read_openai_answer(const json::Json& response, const ProviderCallConfig& config,
                                  const framework::AppHandle& app, const StreamEventCallback& on_event);

// "API request failed with status {status} {reason}: {message}".
std::string status_failure_text(int status, std::string_view message);

}  // namespace zarvo::providers::openai_responses
