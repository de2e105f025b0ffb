#pragma once
// Choosing the adapter of a call: by provider kind, and for custom
// connections by connection id, base URL, API format and model id.
#include <string_view>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers {

enum class AdapterId { OpenAI, Anthropic, Gemini, XAI, Groq, OpenRouter, OpenAICompat };

// The shared instance of an adapter.
const ModelProvider& adapter(AdapterId id);

// 1 Anthropic, 2 Gemini, 3 xAI, 4 Groq, 5 the custom choice, anything else OpenAI.
const ModelProvider& provider_for_kind(std::uint8_t kind, const ProviderCallConfig& config);
AdapterId resolve_custom_adapter(const ProviderCallConfig& config);
const ModelProvider& resolve_custom_provider(const ProviderCallConfig& config);

}  // namespace zarvo::providers
