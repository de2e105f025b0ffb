#pragma once
// The Groq adapter: chat completions at Groq's fixed endpoint.
#include <chrono>
#include <map>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::groq {

// Groq's API origin, without a trailing slash. ZARVO_GROQ_BASE_URL replaces
// it (for tests against a loopback server).
std::string groq_api_origin();
// Groq's chat-completions endpoint at that origin.
std::string groq_endpoint();

json::Json map_groq_messages(const std::vector<ChatMessage>& messages);
json::Json map_groq_user_parts(const std::vector<ContentPart>& parts);
json::Json map_groq_assistant_message(const std::vector<ContentPart>& parts);
std::optional<json::Json> map_groq_tool_call(const ContentPart& part);
json::Json map_groq_tools(const std::vector<Tool>& tools);

// The prepared request, or the build error (neither messages nor a prompt).
std::expected<PreparedRequest, std::string> try_build_groq_request(const ProviderCallConfig& config);
// Never fails: a build error gives the fallback (no headers, null body).
PreparedRequest build_groq_request(const ProviderCallConfig& config);

struct GroqToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};
ProviderResult finish_groq_stream(const std::string& text, const std::map<std::uint64_t, GroqToolCall>& tool_calls);

struct GroqTimings {
  std::chrono::milliseconds first_item_limit{30'000};
};
ProviderResult execute_groq(const ProviderCallConfig& config, const framework::AppHandle& app,
                            const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                            GroqTimings timings = {});

class GroqProvider final : public ModelProvider {
 public:
  std::uint8_t kind() const override { return 4; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override { return build_groq_request(config); }
  ProviderCapabilities capabilities() const override { return {false, false, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;
};

const GroqProvider& groq_provider();

}  // namespace zarvo::providers::groq
