#pragma once
// Embedding a memory's text, with the user's OpenAI key or through the
// OpenRouter plan. Both ask for the same model.
#include <expected>
#include <optional>
#include <string>

#include "commands/memories/embedding_blob.h"
#include "framework/cancellation.h"

namespace zarvo::commands::memories {

inline constexpr const char* OPENAI_EMBEDDING_MODEL = "text-embedding-3-small";
inline constexpr const char* OPENROUTER_EMBEDDING_MODEL = "openai/text-embedding-3-small";

// Through the AI commands' create_embedding with the OpenAI key.
std::expected<EmbeddingVector, std::string> request_openai_embedding(
    const std::string& apikey, const std::string& text, const framework::CancellationToken* cancel = nullptr);

// The OpenAI key wins whenever it is given (even empty); otherwise the plan
// key through OpenRouter; neither is an error and nothing is sent. `cancel`
// aborts the request at once.
std::expected<EmbeddingVector, std::string> generate_memory_embedding(
    const std::optional<std::string>& apikey, const std::optional<std::string>& ai_plan_key, const std::string& text,
    const framework::CancellationToken* cancel = nullptr);

}  // namespace zarvo::commands::memories
