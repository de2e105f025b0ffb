#pragma once
// Turning the page's provider arguments into one adapter call: the provider
// kind from the mode text, the thinking rule, the configuration and request
// records, the typed messages, and the answer read back as text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/model_provider.h"
#include "commands/ai/command_args.h"

namespace zarvo::commands::ai {

// Provider kinds of the adapter registry.
enum class ProviderKind : std::uint8_t { OpenAI = 0, Anthropic = 1, Gemini = 2, XAI = 3, Groq = 4, Custom = 5 };

// "OpenAI", "Anthropic", "Gemini", "XAI", "Groq", "Custom".
std::string_view provider_kind_name(ProviderKind kind);

// The kind for a mode text, or the refusal of a retired provider.
std::expected<ProviderKind, std::string> provider_kind_for_mode(std::string_view mode);

struct ThinkingSettings {
  std::optional<json::Json> thinking;
  std::optional<std::string> reasoning_effort;
};
ThinkingSettings derive_thinking(const std::optional<json::Json>& thinking,
                                 const std::optional<std::string>& reasoning_effort);

// The configuration and request records as both commands fill them.
providers::ProviderConfig provider_config_from(const ChatCompletionArgs& args, const ThinkingSettings& thinking,
                                               bool stream);
providers::ProviderRequest provider_request_from(const ChatCompletionArgs& args, const ThinkingSettings& thinking);

// The request key: the request id when given, else the conversation id.
std::string request_key_of(const ChatCompletionArgs& args);

std::optional<providers::ChatMessage> provider_message_from_json(const json::Json& message);
std::optional<providers::ContentPart> content_part_from_json(const json::Json& part);

providers::ProviderCallConfig build_provider_call(const providers::ProviderRequest& request,
                                                  const providers::ProviderConfig& config,
                                                  const std::string& request_key);

// The adapter for a kind; custom connections are resolved from the call.
const providers::ModelProvider& choose_adapter(ProviderKind kind, const providers::ProviderCallConfig& call);

// The texts of a message answer joined; a tool-call answer gives "".
std::string answer_text(const providers::ProviderResponse& answer);

// A structured-output answer read as JSON, also from a fenced block.
std::expected<json::Json, std::string> parse_structured_output(std::string_view text);

}  // namespace zarvo::commands::ai
