#pragma once
// The arguments of the direct model commands (chat, structured output, image,
// embedding, token count), read key by key in parameter order. Reading adds no
// defaults: what an absent value means is the command body's business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_settings_json.h"
#include "framework/command.h"
#include "json/record.h"

namespace zarvo::commands::ai {

// One extra HTTP header for the provider request, and a reference image for
// editing by file path: the provider layer's records.
using providers::CustomHeader;
using providers::ImageInput;

struct ChatCompletionArgs {
  std::string window;
  std::string apikey;
  std::vector<json::Json> messages;
  std::string model;
  std::optional<std::uint64_t> max_tokens;
  float temperature = 0;
  float top_p = 0;
  bool stream = false;  // chat_completion only
  json::Json response_format;
  std::optional<std::string> local_url;
  std::optional<std::string> api_url;
  bool silent = false;  // chat_completion only
  std::string conversation_id;
  std::optional<std::string> request_id;
  std::string mode;
  std::optional<std::string> reasoning_effort;
  std::optional<json::Json> thinking;
  std::optional<std::string> request_type;
  std::optional<bool> web_search_enabled;
  std::optional<std::string> web_search_mode;
  std::optional<std::string> web_search_context_size;
  std::optional<json::Json> web_search_user_location;
  std::optional<json::Json> web_search_domain_filtering;
  std::optional<std::string> service_tier;
  std::optional<std::string> connection_id;
  std::optional<std::string> api_format;
  std::optional<std::vector<CustomHeader>> custom_headers;
};

struct GenerateImageArgs {
  std::string window;
  std::string model;
  std::string prompt;
  std::uint32_t n = 0;
  std::string size;
  std::string conversation_id;
  std::string apikey;
  std::optional<std::string> provider_backend;
  std::optional<std::int32_t> seed;
  std::optional<std::vector<ImageInput>> images;
  std::optional<std::string> image_size;
  std::optional<std::string> quality;
  std::optional<std::string> output_format;
  std::optional<std::uint8_t> output_compression;
  std::optional<std::string> background;
  std::optional<std::string> moderation;
};

struct CreateEmbeddingArgs {
  std::string apikey;
  std::string input;
  std::optional<std::string> model;
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
  std::optional<std::string> conversation_id;
};

struct CountTokensArgs {
  std::vector<json::Json> messages;
  std::string model;
};

// Each returns the arguments, or the command's "invalid args" answer for the
// first key that fails.
std::expected<ChatCompletionArgs, std::string> read_chat_completion_args(const framework::Invocation& call);
// The same keys less "stream" and "silent".
std::expected<ChatCompletionArgs, std::string> read_structured_output_args(const framework::Invocation& call);
std::expected<GenerateImageArgs, std::string> read_generate_image_args(const framework::Invocation& call);
std::expected<CreateEmbeddingArgs, std::string> read_create_embedding_args(const framework::Invocation& call);
std::expected<CountTokensArgs, std::string> read_count_tokens_args(const framework::Invocation& call);

}  // namespace zarvo::commands::ai
