/*
 * Holds the helpers that the image service clients share: names for logs, error texts, checked
 * reading of reference images, removal of image data from traced JSON, and developer-log entries.
 * Failures are returned as texts in the result. The functions keep no state here between calls, so
 * they can be used in any order.
 */
#include "commands/image_generation/image_provider.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/files/app_paths.h"
#include "commands/files/remote_image.h"
#include "dev_logger/dev_log_store.h"
#include "util/file_access.h"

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
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "Unknown";
}

ImageResult UnsupportedImageProvider::generate(const providers::ProviderRequest&, const EventSink&,
                                               const framework::CancellationToken&) {
  return std::unexpected(std::string("Image generation is not supported by this provider."));
}

std::string http_error_text(const net::HttpError& error) {
  // Leaves out the separator when there is no cause, so the text does not end in a bare colon.
  return error.cause.empty() ? error.message : fmt::format("{}: {}", error.message, error.cause);
}

std::expected<std::string, std::string> read_reference_image(const std::string& path) {
  auto file = util::open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().text));
  const auto size = static_cast<std::uint64_t>(file->info.st_size);
  // The limit is 50 × 1,048,576 = 52,428,800 bytes. A file of exactly that size passes; one byte
  // more is refused before any content is read.
  if (size > REFERENCE_IMAGE_MAX_BYTES)
    return std::unexpected(commands::files::file_too_large_text(size, REFERENCE_IMAGE_MAX_BYTES));
  // The longest signature told apart, then the rest.
  constexpr std::uint64_t SIGNATURE_BYTES = 16;
  auto head = util::read_chunk(file->fd.get(), SIGNATURE_BYTES);
  if (!head) return std::unexpected(std::move(head.error().text));
  if (commands::files::image_signature_type(*head).empty())
    return std::unexpected(std::string("the file is not a PNG, JPEG, GIF or WebP image"));
  // Read again from the start into one buffer of the file's size, rather
  // than joining the signature and the rest into a second copy of it.
  if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) return std::unexpected(std::move(util::file_error(errno).text));
  bool grew = false;
  auto bytes = util::read_up_to(file->fd.get(), REFERENCE_IMAGE_MAX_BYTES, &grew, size);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  // The size was taken at opening, and the file may have grown since. Its true size is then
  // unknown, so the text names the smallest size that breaks the limit.
  if (grew) return std::unexpected(commands::files::file_too_large_text(REFERENCE_IMAGE_MAX_BYTES + 1, REFERENCE_IMAGE_MAX_BYTES));
  return std::move(*bytes);
}

// Changes the value in place, so pass a copy if the body is still to be sent. Run it once: "data"
// of 8 characters becomes a note of 25, and a second pass would report 25 instead of 8.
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
      // Anything under "data" is replaced, whatever its type; a value that is not a string is
      // noted with 0 characters.
      data = fmt::format("<redacted-base64:{} chars>", data.is_string() ? data.get_ref<const std::string&>().size() : 0);
    }
  }
  for (const char* key : {"image_url", "imageUrl"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_object() && it->contains("url")) {
      auto& url = (*it)["url"];
      // Only data: URLs are replaced. An ordinary web address is short and stays readable in the
      // trace.
      if (url.is_string() && url.get_ref<const std::string&>().size() >= 5 && url.get_ref<const std::string&>().starts_with("data:"))
        url = fmt::format("<redacted-data-url:{} chars>", url.get_ref<const std::string&>().size());
    }
  }
  // Visits the members of this object too, since image parts may sit at any depth. Plain values,
  // the notes just written among them, return at once.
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
