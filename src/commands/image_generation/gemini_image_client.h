#pragma once
// Gemini's generateContent for images: reference images inline, the prompt
// as text, images taken from the answer's parts (or Imagen predictions).
#include <string>
#include <string_view>

#include "commands/image_generation/image_provider.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

// The Gemini image model a configured model maps onto.
std::string gemini_image_model(std::string_view configured);

class GeminiImageProvider final : public ImageProvider {
 public:
  GeminiImageProvider(const net::HttpClient& http, const providers::ProviderConfig& config)
      : http_(http), config_(config) {}
  ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                       const framework::CancellationToken& cancel) override;

 private:
  const net::HttpClient& http_;
  const providers::ProviderConfig& config_;
};

}  // namespace zarvo::image_generation
