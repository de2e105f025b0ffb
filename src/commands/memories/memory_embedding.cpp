/*
 * Gets an embedding vector for a text over HTTP by one of two routes, chosen by which key is
 * present. The entry point, generate_memory_embedding, hands the text to the shared AI helper or
 * to a direct OpenRouter POST. Both routes find the number array in the reply JSON and convert it
 * with json::read, and both report failure as plain text. No state is kept between calls.
 */
#include "commands/memories/memory_embedding.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/ai/embeddings.h"
#include "json/json.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zarvo::commands::memories {

namespace {

constexpr std::string_view OPENROUTER_EMBEDDINGS_PATH = "/api/v1/embeddings";

// A stalled embedding server must not hold a memory write forever.
net::HttpClientOptions openrouter_client_options() {
  return providers::provider_client_options(std::chrono::seconds(30), std::chrono::seconds(120));
}

// Sends one text as "input" and takes the vector from data[0].embedding of the reply. Transport,
// status, JSON, structure and number errors each have their own text, so the message tells which
// stage failed.
std::expected<EmbeddingVector, std::string> openrouter_embedding(const std::string& key, const std::string& text,
                                                                 const framework::CancellationToken* cancel) {
  net::HttpClient client(openrouter_client_options());
  net::HttpRequest request;
  request.url = providers::openrouter::openrouter_api_origin() + std::string(OPENROUTER_EMBEDDINGS_PATH);
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = json::Json{{"model", OPENROUTER_EMBEDDING_MODEL}, {"input", text}}.dump();
  auto response = client.send(request, cancel);
  if (!response) return std::unexpected("OpenRouter embedding request failed: " + response.error().message);
  // A reply with an error status still arrives as a response, so it is turned into an error here,
  // before its body is parsed as an embedding.
  if (response->status < 200 || response->status > 299) {
    auto phrase = net::standard_reason_phrase(response->status);
    std::string status = phrase.empty() ? fmt::format("{} <unknown status code>", response->status)
                                        : fmt::format("{} {}", response->status, phrase);
    return std::unexpected(fmt::format("OpenRouter embedding API error {}: {}", status, response->body));
  }
  auto parsed = json::parse_peer_json(response->body);
  if (!parsed) return std::unexpected("Failed to parse OpenRouter response: " + parsed.error());
  const json::Json& doc = *parsed;
  // The checks run left to right and each guards the next: data[0] is read only once data is known
  // to be a non-empty array. A reply of {"data": []} stops at empty().
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array() || doc["data"].empty() ||
      !doc["data"][0].is_object() || !doc["data"][0].contains("embedding")) {
    return std::unexpected("Invalid OpenRouter embedding response structure");
  }
  auto vector = json::read<EmbeddingVector>(doc["data"][0]["embedding"]);
  if (!vector) return std::unexpected("Failed to parse embedding vector: " + vector.error());
  return std::move(*vector);
}

}  // namespace

std::expected<EmbeddingVector, std::string> request_openai_embedding(const std::string& apikey,
                                                                     const std::string& text,
                                                                     const framework::CancellationToken* cancel) {
  ai::EmbeddingOptions options;
  options.model = OPENAI_EMBEDDING_MODEL;
  auto result = ai::create_embedding(apikey, text, options, std::nullopt, cancel);
  if (!result) return std::unexpected(result.error());
  // This helper's result holds "embedding" at its top level, not inside a data array as in the
  // OpenRouter reply.
  if (!result->is_object() || !result->contains("embedding")) {
    return std::unexpected(std::string("Failed to get embedding from response"));
  }
  auto vector = json::read<EmbeddingVector>((*result)["embedding"]);
  if (!vector) return std::unexpected("Failed to parse embedding: " + vector.error());
  return std::move(*vector);
}

std::expected<EmbeddingVector, std::string> generate_memory_embedding(const std::optional<std::string>& apikey,
                                                                      const std::optional<std::string>& ai_plan_key,
                                                                      const std::string& text,
                                                                      const framework::CancellationToken* cancel) {
  // The choice is final: when the request with this key fails, its error is returned and the plan
  // key is not tried.
  if (apikey) return request_openai_embedding(*apikey, text, cancel);
  if (ai_plan_key) return openrouter_embedding(*ai_plan_key, text, cancel);
  return std::unexpected(std::string("No API key available for embedding generation"));
}

}  // namespace zarvo::commands::memories
