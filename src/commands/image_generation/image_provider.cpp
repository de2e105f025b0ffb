#include "commands/image_generation/image_provider.h"

#include <fmt/format.h>

#include "commands/files/app_paths.h"
#include "commands/files/remote_image.h"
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

std::string http_error_text(const net::HttpError& error) {
  return error.cause.empty() ? error.message : fmt::format("{}: {}", error.message, error.cause);
}

std::expected<std::string, std::string> read_reference_image(const std::string& path) {
  auto bytes = commands::files::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (commands::files::image_signature_type(*bytes).empty())
    return std::unexpected(std::string("the file is not a PNG, JPEG, GIF or WebP image"));
  return bytes;
}

void redact_inline_image_data(json::Json& value) {
  if (value.is_array()) {
    for (auto& item : value) redact_inline_image_data(item);
    return;
  }
  if (!value.is_object()) return;
  for (const char* key : {"inline_data", "inlineData"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_object() && it->contains("data")) {
      auto& data = (*it)["data"];
      data = fmt::format("<redacted-base64:{} chars>", data.is_string() ? data.get_ref<const std::string&>().size() : 0);
    }
  }
  for (const char* key : {"image_url", "imageUrl"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_object() && it->contains("url")) {
      auto& url = (*it)["url"];
      if (url.is_string() && url.get_ref<const std::string&>().size() >= 5 && url.get_ref<const std::string&>().starts_with("data:"))
        url = fmt::format("<redacted-data-url:{} chars>", url.get_ref<const std::string&>().size());
    }
  }
  for (auto& member : value.items()) redact_inline_image_data(member.value());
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
