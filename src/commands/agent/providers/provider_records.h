#pragma once
// The records that carry a model call from its caller to an adapter:
// the caller-side `ProviderConfig`/`ProviderRequest`, and `ProviderCallConfig`,
// the single record every adapter receives.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/content_part.h"
#include "json/json.h"

namespace zarvo::providers {

// Built-in custom-connection ids, compared byte for byte.
inline constexpr std::string_view responses_connection_id = "d2f4b6e5-d1d2-4781-ddbe-ba5120936064";
inline constexpr std::string_view unlimited_plan_connection_id = "081ace14-9f39-0384-929d-e6112eb9971c";

struct CustomHeader {
  std::string key;
  std::string value;
  bool operator==(const CustomHeader&) const = default;
};

struct ImageInput {
  std::string path;
  std::string mime_type;
};

struct ProviderConfig {
  std::string model;
  std::string apikey;
  bool stream = false;
  float temperature = 0;
  float top_p = 0;
  std::optional<std::uint64_t> max_tokens;
  json::Json response_format;  // null: none
  std::optional<std::string> local_url;
  std::optional<std::string> api_url;
  std::optional<std::string> conversation_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> reasoning_effort;
  std::optional<json::Json> thinking;
  bool web_search_enabled = false;
  std::optional<std::string> web_search_mode;
  std::optional<std::string> web_search_context_size;
  std::optional<json::Json> web_search_user_location;
  std::optional<json::Json> web_search_domain_filtering;
  std::optional<std::uint32_t> web_search_max_results;
  std::optional<std::string> web_search_search_prompt;
  std::optional<std::string> service_tier;
  std::optional<std::string> api_format;
  std::optional<std::vector<CustomHeader>> custom_headers;
};

struct ProviderRequest {
  std::vector<json::Json> messages;
  std::optional<std::string> conversation_id;
  std::string mode;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> request_type;
  std::optional<std::vector<ImageInput>> images;
  std::optional<std::map<std::string, json::Json>> options;
};

// Diagnostic text forms: the type name, then every field and value in declared
// order. Secrets (the API key, custom header values) are masked.
std::string describe(const ProviderConfig& config);
std::string describe(const ProviderRequest& request);
// "" for an empty secret, otherwise a fixed mask that tells only its length.
std::string mask_secret(std::string_view secret);

enum class ChatRole : std::uint8_t { System = 0, RuntimeContext = 1, User = 2, Assistant = 3, Tool = 4 };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::vector<ContentPart> content;
};

struct ToolFunction {
  std::string name;
  std::string description;
  json::Json parameters;  // JSON schema of the arguments
};

struct Tool {
  std::string type = "function";
  ToolFunction function;
  std::optional<std::string> server_id;  // absent for built-in tools
  std::optional<bool> trusted;
};

// Per-call model settings; the comments name the JSON keys of the run
// configuration (keys marked * are also read in snake case).
struct ModelSettings {
  std::optional<std::uint32_t> max_output_tokens{};     // maxOutputTokens
  std::optional<float> temperature{};                   // temperature
  std::optional<float> top_p{};                         // topP
  std::optional<std::uint32_t> top_k{};                 // topK
  std::optional<float> presence_penalty{};              // presencePenalty
  std::optional<float> frequency_penalty{};             // frequencyPenalty
  std::optional<std::vector<std::string>> stop_sequences{};  // stopSequences
  std::optional<std::uint32_t> seed{};                  // seed
  std::optional<std::uint32_t> max_retries{};           // maxRetries
  std::optional<std::uint32_t> max_step_count{};        // maxStepCount
  std::optional<std::string> base_url{};                // baseUrl
  std::optional<json::Json> reasoning{};                // reasoning
  bool web_search_enabled = false;                    // webSearchEnabled*
  std::optional<std::string> web_search_mode{};         // webSearchMode*
  std::optional<std::string> web_search_context_size{}; // webSearchContextSize*
  std::optional<json::Json> web_search_user_location{}; // webSearchUserLocation*
  std::optional<json::Json> web_search_domain_filtering{};  // webSearchDomainFiltering*
  std::optional<std::uint32_t> web_search_max_results{};    // webSearchMaxResults*
  std::optional<std::string> web_search_search_prompt{};    // webSearchSearchPrompt*
  std::optional<std::string> tier{};                    // tier
  std::optional<std::string> connection_id{};           // connectionId
  std::optional<std::vector<CustomHeader>> custom_headers{};  // customHeaders
  std::optional<bool> streaming_enabled{};              // streamingEnabled
  std::optional<bool> parallel_tool_calls{};            // parallelToolCalls*
  std::optional<std::string> api_format;              // apiFormat
  std::optional<json::Json> response_format{};          // responseFormat
  std::optional<std::string> model_value{};             // modelValue
};

// The one record an adapter receives.
struct ProviderCallConfig {
  std::string model;  // may carry a provider prefix; see strip_model_prefix
  std::vector<ChatMessage> messages{};
  std::string request_id{};
  std::optional<std::string> system_prompt{};
  std::optional<std::string> prompt{};  // used when `messages` is empty
  std::optional<std::string> api_key{};
  std::optional<std::vector<Tool>> tools{};
  std::optional<std::string> conversation_id{};
  std::optional<ModelSettings> options;
  std::optional<json::Json> tool_choice{};
  std::optional<bool> stream{};  // absent: stream

  // Settings that only the Responses, Anthropic, Gemini and OpenRouter
  // adapters read are added below as typed optional fields by those adapters.

  bool wants_stream() const { return stream.value_or(true); }
};

}  // namespace zarvo::providers
