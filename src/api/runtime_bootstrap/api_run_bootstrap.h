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

namespace zarvo::api {

struct ChatRequest {
  std::optional<std::string> agent_id;
  std::optional<std::string> snippet_id;
  std::optional<std::string> conversation_id;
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

// Reads the fields this bootstrap uses, under their camelCase names and their
// second spellings.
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
