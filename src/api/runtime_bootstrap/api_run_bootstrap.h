#pragma once
// A run started through the local HTTP API: the request's loose names turned
// into an assistant, a snippet or skill, a model and a conversation, and then
// into the runtime seed that the page would have sent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/runtime_assembly/settings_stores.h"
#include "json/json.h"
#include "json/record.h"

namespace zarvo::api {

// The body of a chat over the local HTTP API. Each member has one main name
// and its aliases; giving two of them is a duplicate.
struct ChatRequest {
  std::string message;
  std::optional<std::string> agent_id;
  std::optional<std::string> snippet_id;
  std::optional<std::string> conversation_id;
  bool stream = true;  // a body without "stream" is answered with an event stream
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> online_mode;
  std::optional<bool> mcp_mode;
  std::optional<bool> docs_mode;
  std::optional<bool> memory_mode;
  std::optional<bool> history_mode;
  std::optional<bool> image_mode;
};

// Reads a body parsed with `json::parse_strict` (so that a repeated member is
// refused); the error is the record reader's text.
std::expected<ChatRequest, std::string> read_chat_request(const json::Json& body);

struct ApiModelRef {
  std::string provider;
  std::string model_id;
  std::string model_ref;
};

struct ApiRunBootstrap {
  PersistedAssistant assistant;
  std::string conversation_id;
  ChatRequest request;
  ApiModelRef model;
  std::optional<PersistedSnippet> snippet;
  std::optional<PersistedCustomConnection> connection;
};

std::string normalize_provider_name(std::string_view text);
std::expected<ApiModelRef, std::string> parse_api_model_ref(std::string_view text);

std::expected<ApiRunBootstrap, std::string> prepare_api_run(const std::filesystem::path& data_dir,
                                                            const ChatRequest& request,
                                                            const std::optional<std::string>& conversation_id);
json::Json bootstrap_api_runtime(const ApiRunBootstrap& bootstrap);

}  // namespace zarvo::api

template <>
struct zarvo::json::Record<zarvo::api::ChatRequest> {
  using T = zarvo::api::ChatRequest;
  static constexpr auto layout = record<T>(
      "ChatRequest", field("message", &T::message),
      field("agent_id", &T::agent_id).alias("agentId").alias("assistantId").alias("assistant_id"),
      field("snippet_id", &T::snippet_id).alias("snippetId"),
      field("thread_id", &T::conversation_id).alias("threadId").alias("conversationId").alias("conversation_id"),
      field("stream", &T::stream).defaulted(), field("model", &T::model), field("system", &T::system),
      field("temperature", &T::temperature), field("max_tokens", &T::max_tokens).alias("maxTokens"),
      field("online_mode", &T::online_mode).alias("onlineMode"), field("mcp_mode", &T::mcp_mode).alias("mcpMode"),
      field("docs_mode", &T::docs_mode).alias("docsMode"), field("memory_mode", &T::memory_mode).alias("memoryMode"),
      field("history_mode", &T::history_mode).alias("historyMode"),
      field("image_mode", &T::image_mode).alias("imageMode"));
};
