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

class GeminiImageProvider final : public ServiceImageProvider {
 public:
  using ServiceImageProvider::ServiceImageProvider;
  ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                       const framework::CancellationToken& cancel) override;
};

}  // namespace zarvo::image_generation
