#pragma once
// OpenAI's image endpoints: new images from a prompt, or edits of reference
// images sent as a multipart form.
#include <string_view>

#include "commands/image_generation/image_provider.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

bool is_gpt_image_model(std::string_view model);

class OpenAiImageProvider final : public ImageProvider {
 public:
  OpenAiImageProvider(const net::HttpClient& http, const providers::ProviderConfig& config)
      : http_(http), config_(config) {}
  ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                       const framework::CancellationToken& cancel) override;

 private:
  const net::HttpClient& http_;
  const providers::ProviderConfig& config_;
};

}  // namespace zarvo::image_generation
