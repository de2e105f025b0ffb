#pragma once
// The OpenAI embeddings client and the three embedding commands.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cancellation.h"
#include "framework/command.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zarvo::commands::ai {

struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
};
struct EmbeddingData {
  std::vector<float> embedding;
  std::uint64_t index = 0;
};
struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
  EmbeddingUsage usage;
};

struct EmbeddingOptions {
  std::optional<std::string> model;
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
};

class OpenAIEmbeddingProvider {
 public:
  OpenAIEmbeddingProvider(std::shared_ptr<const net::HttpClient> client, std::string api_key)
      : client_(std::move(client)), api_key_(std::move(api_key)) {}

  // `cancel`, when given, aborts the request at once.
  std::expected<std::vector<float>, std::string> embed(const std::string& input, const EmbeddingOptions& options,
                                                       const framework::CancellationToken* cancel = nullptr) const;
  // One vector per input, in input order; an answer that does not hold
  // exactly one vector for each input index is refused.
  std::expected<std::vector<std::vector<float>>, std::string> embed_batch(
      const std::vector<std::string>& inputs, const EmbeddingOptions& options,
      const framework::CancellationToken* cancel = nullptr) const;

 private:
  net::HttpRequest request_for(json::Json input, const EmbeddingOptions& options) const;
  std::shared_ptr<const net::HttpClient> client_;
  std::string api_key_;
};

// The debug form of a JSON value (Null, Bool(true), Number(1), String("x"),
// Array [..], Object {..}).
std::string json_debug_form(const json::Json& value);

// The in-process form of `create_embedding` that the memory features await;
// `cancel`, when given, aborts the request too (a cancelled run's tool call).
std::expected<json::Json, std::string> create_embedding(const std::string& apikey, const std::string& input,
                                                        const EmbeddingOptions& options,
                                                        const std::optional<std::string>& conversation_id,
                                                        const framework::CancellationToken* cancel = nullptr);

framework::CommandResult create_embedding_command(framework::Invocation& call);
framework::CommandResult create_embeddings_command(framework::Invocation& call);
framework::CommandResult cancel_embeddings_command(framework::Invocation& call);

}  // namespace zarvo::commands::ai

namespace zarvo::json {

template <>
struct Record<commands::ai::EmbeddingUsage> {
  using T = commands::ai::EmbeddingUsage;
  static constexpr auto layout = record<T>("EmbeddingUsage", field("prompt_tokens", &T::prompt_tokens),
                                         field("total_tokens", &T::total_tokens));
};
template <>
struct Record<commands::ai::EmbeddingData> {
  using T = commands::ai::EmbeddingData;
  static constexpr auto layout =
      record<T>("EmbeddingData", field("embedding", &T::embedding), field("index", &T::index));
};
template <>
struct Record<commands::ai::EmbeddingResponse> {
  using T = commands::ai::EmbeddingResponse;
  static constexpr auto layout =
      record<T>("EmbeddingResponse", field("data", &T::data), field("usage", &T::usage));
};

}  // namespace zarvo::json
