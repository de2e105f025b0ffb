/*
 * Maps a call to the adapter that will serve it. A numeric kind picks a built-in adapter directly,
 * while kind 5 goes through the custom rules, which look at the connection id, base URL, API
 * format and model id. Those rules run in order and the first match wins, so moving one changes
 * which adapter a call gets.
 */
#include "commands/agent/providers/registry/provider_registry.h"

#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"
#include "commands/agent/providers/adapters/gemini/gemini_provider.h"
#include "commands/agent/providers/adapters/groq/groq_provider.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"
#include "commands/agent/providers/adapters/openai_responses/openai_provider.h"
#include "commands/agent/providers/adapters/openai_responses/xai_provider.h"
#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"

namespace zarvo::providers {

const ModelProvider& adapter(AdapterId id) {
  switch (id) {
    case AdapterId::OpenAI: return openai_responses::openai_provider();
    case AdapterId::Anthropic: return anthropic::anthropic_provider();
    case AdapterId::Gemini: return gemini::gemini_provider();
    case AdapterId::XAI: return openai_responses::xai_provider();
    case AdapterId::Groq: return groq::groq_provider();
    case AdapterId::OpenRouter: return openrouter::openrouter_provider();
    case AdapterId::OpenAICompat: return openai_compat::openai_compat_provider();
  }
  // Reached only by a value outside the enumerators, since the switch returns for every one of
  // them.
  return openai_responses::openai_provider();
}

AdapterId resolve_custom_adapter(const ProviderCallConfig& config) {
  std::string_view model_id = config.model;
  // Trims only the local view, and the model in the configuration keeps its prefix. Without this
  // step "custom:model-a/b" would slip past the "model-" test below.
  if (model_id.starts_with("custom:")) model_id.remove_prefix(7);
  const auto& o = config.options;
  auto connection_id = o ? o->connection_id : std::nullopt;
  auto base_url = o ? o->base_url : std::nullopt;
  auto api_format = o ? o->api_format : std::nullopt;
  // Stands before the API format check, so this connection goes to OpenRouter even when its format
  // is "responses".
  if (connection_id && *connection_id == unlimited_plan_connection_id) return AdapterId::OpenRouter;
  if (base_url && base_url->find(openrouter_host) != std::string::npos) return AdapterId::OpenRouter;
  // A slash counts only when no connection setting is present: "custom:vendor/name" goes to
  // OpenRouter, while "model-a/b" falls through to the compatible adapter.
  if (!connection_id && !base_url && !api_format && model_id.find('/') != std::string_view::npos &&
      !model_id.starts_with("connection-") && !model_id.starts_with("model-"))
    return AdapterId::OpenRouter;
  if ((api_format && *api_format == "responses") || (connection_id && *connection_id == responses_connection_id))
    return AdapterId::OpenAI;
  return AdapterId::OpenAICompat;
}

const ModelProvider& resolve_custom_provider(const ProviderCallConfig& config) {
  return adapter(resolve_custom_adapter(config));
}

// The configuration is read for kind 5 alone. Kind 0 and unknown kinds land on OpenAI.
const ModelProvider& provider_for_kind(std::uint8_t kind, const ProviderCallConfig& config) {
  switch (kind) {
    case 1: return adapter(AdapterId::Anthropic);
    case 2: return adapter(AdapterId::Gemini);
    case 3: return adapter(AdapterId::XAI);
    case 4: return adapter(AdapterId::Groq);
    case 5: return resolve_custom_provider(config);
    default: return adapter(AdapterId::OpenAI);
  }
}

}  // namespace zarvo::providers
