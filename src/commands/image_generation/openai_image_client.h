#pragma once
// OpenAI's image endpoints: new images from a prompt, or edits of reference
// images sent as a multipart form.
#include <string_view>

#include "commands/image_generation/image_provider.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

bool is_gpt_image_model(std::string_view model);

class OpenAiImageProvider final : public ServiceImageProvider {
 public:
  using ServiceImageProvider::ServiceImageProvider;
  ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                       const framework::CancellationToken& cancel) override;
};

}  // namespace zarvo::image_generation
