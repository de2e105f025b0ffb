/*
 * Turns the named arguments of an invocation into typed structs, pulling them through one
 * ArgReader per call. A reader function fills its struct key by key and tests the ArgReader once,
 * after the last key. A failure therefore comes back as the unexpected string, and the partly
 * filled struct is dropped. Chat and structured output share one routine, since their keys differ
 * only in "stream" and "silent".
 */
#include "commands/ai/command_args.h"

#include "framework/args.h"

namespace zarvo::commands::ai {

using framework::ArgReader;

namespace {

// With `with_stream` false the two chat-only keys are not even looked at: `stream` and `silent`
// keep their default of false whatever the caller sent.
std::expected<ChatCompletionArgs, std::string> read_chat_like(const framework::Invocation& call, bool with_stream) {
  ArgReader a(call);
  ChatCompletionArgs out;
  // The window comes from the invocation itself, not from a named argument, so it cannot produce
  // an "invalid args" answer.
  out.window = call.window;
  out.apikey = a.required<std::string>("apikey");
  out.messages = a.required<std::vector<json::Json>>("messages");
  out.model = a.required<std::string>("model");
  // Kept at 64 bits here; build_provider_call later narrows it to 32 bits by saturation.
  out.max_tokens = a.optional<std::uint64_t>("maxTokens");
  out.temperature = a.required<float>("temperature");
  out.top_p = a.required<float>("topP");
  if (with_stream) out.stream = a.required<bool>("stream");
  out.response_format = a.required<json::Json>("responseFormat");
  out.local_url = a.optional<std::string>("localUrl");
  out.api_url = a.optional<std::string>("apiUrl");
  // Read here rather than beside "stream" because the order of the reads decides which key is
  // reported when several are bad.
  if (with_stream) out.silent = a.required<bool>("silent");
  out.conversation_id = a.required<std::string>("conversationId");
  out.request_id = a.optional<std::string>("requestId");
  out.mode = a.required<std::string>("mode");
  out.reasoning_effort = a.optional<std::string>("reasoningEffort");
  out.thinking = a.optional<json::Json>("thinking");
  out.request_type = a.optional<std::string>("requestType");
  out.web_search_enabled = a.optional<bool>("webSearchEnabled");
  out.web_search_mode = a.optional<std::string>("webSearchMode");
  out.web_search_context_size = a.optional<std::string>("webSearchContextSize");
  out.web_search_user_location = a.optional<json::Json>("webSearchUserLocation");
  out.web_search_domain_filtering = a.optional<json::Json>("webSearchDomainFiltering");
  out.service_tier = a.optional<std::string>("serviceTier");
  out.connection_id = a.optional<std::string>("connectionId");
  out.api_format = a.optional<std::string>("apiFormat");
  out.custom_headers = a.optional<std::vector<CustomHeader>>("customHeaders");
  // The only check of the reader: the reads above do not stop at a failure, so `out` must not be
  // used before this line.
  if (!a) return std::unexpected(a.error());
  return out;
}

}  // namespace

std::expected<ChatCompletionArgs, std::string> read_chat_completion_args(const framework::Invocation& call) {
  return read_chat_like(call, true);
}

std::expected<ChatCompletionArgs, std::string> read_structured_output_args(const framework::Invocation& call) {
  return read_chat_like(call, false);
}

std::expected<GenerateImageArgs, std::string> read_generate_image_args(const framework::Invocation& call) {
  ArgReader a(call);
  GenerateImageArgs out;
  out.window = call.window;
  out.model = a.required<std::string>("model");
  out.prompt = a.required<std::string>("prompt");
  // No range is applied to the count here beyond what 32 unsigned bits can hold.
  out.n = a.required<std::uint32_t>("n");
  out.size = a.required<std::string>("size");
  out.conversation_id = a.required<std::string>("conversationId");
  out.apikey = a.required<std::string>("apikey");
  out.provider_backend = a.optional<std::string>("providerBackend");
  out.seed = a.optional<std::int32_t>("seed");
  out.images = a.optional<std::vector<ImageInput>>("images");
  out.image_size = a.optional<std::string>("imageSize");
  out.quality = a.optional<std::string>("quality");
  out.output_format = a.optional<std::string>("outputFormat");
  // Held in 8 bits, so the struct can carry 0 to 255; a narrower range is not checked here.
  out.output_compression = a.optional<std::uint8_t>("outputCompression");
  out.background = a.optional<std::string>("background");
  out.moderation = a.optional<std::string>("moderation");
  if (!a) return std::unexpected(a.error());
  return out;
}

std::expected<CreateEmbeddingArgs, std::string> read_create_embedding_args(const framework::Invocation& call) {
  ArgReader a(call);
  CreateEmbeddingArgs out;
  out.apikey = a.required<std::string>("apikey");
  out.input = a.required<std::string>("input");
  // Stays empty when absent; OpenAIEmbeddingProvider::request_for picks the default model.
  out.model = a.optional<std::string>("model");
  out.encoding_format = a.optional<std::string>("encodingFormat");
  out.dimensions = a.optional<std::uint32_t>("dimensions");
  out.user = a.optional<std::string>("user");
  out.conversation_id = a.optional<std::string>("conversationId");
  if (!a) return std::unexpected(a.error());
  return out;
}

std::expected<CountTokensArgs, std::string> read_count_tokens_args(const framework::Invocation& call) {
  ArgReader a(call);
  CountTokensArgs out;
  out.messages = a.required<std::vector<json::Json>>("messages");
  out.model = a.required<std::string>("model");
  if (!a) return std::unexpected(a.error());
  return out;
}

}  // namespace zarvo::commands::ai
