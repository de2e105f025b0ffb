#pragma once
// What every image service client offers the generate-image operation: one
// `generate` call that turns a request into image texts (base64 data or
// URLs), with an event sink towards the page and the caller's cancellation
// token, which also aborts a transfer in flight.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "dev_logger/dev_log_entry.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

enum class AiProviderType { OpenAI, Replicate, Gemini, Anthropic, XAI, DeepSeek, Groq, Perplexity, Meta, Custom, Unknown };
std::string_view provider_type_name(AiProviderType type);

using EventSink = std::function<void(std::string_view event, const json::Json& payload)>;
using ImageResult = std::expected<std::vector<std::string>, std::string>;

inline constexpr std::string_view IMAGE_GENERATION_CANCELLED = "Image generation cancelled";

class ImageProvider {
 public:
  virtual ~ImageProvider() = default;
  virtual ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                               const framework::CancellationToken& cancel) = 0;
};

// A client of one image service, over the caller's HTTP client and
// configuration (both borrowed for the call).
class ServiceImageProvider : public ImageProvider {
 public:
  ServiceImageProvider(const net::HttpClient& http, const providers::ProviderConfig& config)
      : http_(http), config_(config) {}

 protected:
  const net::HttpClient& http_;
  const providers::ProviderConfig& config_;
};

// The transport failure's text with its cause.
std::string http_error_text(const net::HttpError& error);

class UnsupportedImageProvider final : public ImageProvider {
 public:
  ImageResult generate(const providers::ProviderRequest&, const EventSink&, const framework::CancellationToken&) override;
};

// The largest reference image any of the image services takes.
inline constexpr std::uint64_t REFERENCE_IMAGE_MAX_BYTES = 50ull << 20;

// The bytes of a reference image on its way to a service. Only image data
// leaves this machine: a path that names any other file (a settings store,
// a key) is refused, not uploaded. Its size and signature are checked
// before anything past the signature is read, so a larger file is never
// read. The failure is the cause alone.
std::expected<std::string, std::string> read_reference_image(const std::string& path);

// Replaces inline image data (inline_data/inlineData "data", data: URLs of
// image_url/imageUrl) by a note of its length, so a body can be traced.
void redact_inline_image_data(json::Json& value);

// One developer-log entry of the image paths (category provider).
void dev_log_image_event(dev_logger::DevLogLevel level, std::string title, json::Json metadata,
                         std::optional<std::string> payload = std::nullopt,
                         std::optional<std::string> conversation_id = std::nullopt);

}  // namespace zarvo::image_generation
