#include "commands/image_generation/image_provider.h"

#include "dev_logger/dev_log_store.h"

namespace zarvo::image_generation {

std::string_view provider_type_name(AiProviderType type) {
  switch (type) {
    case AiProviderType::OpenAI: return "OpenAI";
    case AiProviderType::Replicate: return "Replicate";
    case AiProviderType::Gemini: return "Gemini";
    case AiProviderType::Anthropic: return "Anthropic";
    case AiProviderType::XAI: return "XAI";
    case AiProviderType::DeepSeek: return "DeepSeek";
    case AiProviderType::Groq: return "Groq";
    case AiProviderType::Perplexity: return "Perplexity";
    case AiProviderType::Meta: return "Meta";
    case AiProviderType::Custom: return "Custom";
    case AiProviderType::Unknown: return "Unknown";
  }
  return "Unknown";
}

ImageResult UnsupportedImageProvider::generate(const providers::ProviderRequest&, const EventSink&,
                                               const framework::CancellationToken&) {
  return std::unexpected(std::string("Image generation is not supported by this provider."));
}

void dev_log_image_event(dev_logger::DevLogLevel level, std::string title, json::Json metadata,
                         std::optional<std::string> payload, std::optional<std::string> conversation_id) {
  auto entry = dev_logger::new_dev_log_entry_owned(level, dev_logger::DevLogCategory::Provider, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.metadata = std::move(metadata);
  entry.payload = std::move(payload);
  entry.conversation_id = std::move(conversation_id);
  dev_logger::push_dev_log_entry(std::move(entry));
}

}  // namespace zarvo::image_generation
