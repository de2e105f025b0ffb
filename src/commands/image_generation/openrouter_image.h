#pragma once
// Images through OpenRouter's chat completions with the image modality: the
// prompt and up to sixteen reference images in one user message, an
// image_config from the requested size, image URLs collected from the answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

inline constexpr std::size_t OPENROUTER_REFERENCE_IMAGE_LIMIT = 16;

// The model id OpenRouter knows: unchanged with a vendor prefix, else "google/" + model.
std::string openrouter_image_model_id(std::string_view model);

std::optional<json::Json> build_openrouter_image_config(std::string_view model_id, std::string_view size,
                                                        const std::optional<std::map<std::string, json::Json>>& options);

// Image URLs of a chat-completions answer: each choice's message "images",
// or, without them, the http(s) URLs in its text content.
std::vector<std::string> collect_openrouter_image_urls(const json::Json& answer);

struct OpenRouterImageCall {
  std::string model;
  std::string prompt;
  std::string size;
  std::optional<std::string> conversation_id;
  std::string apikey;
  std::optional<std::map<std::string, json::Json>> options;
  std::optional<std::vector<providers::ImageInput>> images;
  std::uint32_t n = 1;
};

// {"images": [...]} or the error text; a cancel aborts the transfer.
std::expected<json::Json, std::string> generate_openrouter_image(const net::HttpClient& http,
                                                                 const OpenRouterImageCall& call,
                                                                 const framework::CancellationToken& cancel);

}  // namespace zarvo::image_generation
