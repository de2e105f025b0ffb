#pragma once
// Replicate predictions: one creating request on the model's own path, then
// polling the prediction's status URL (on Replicate's own origin only, the
// key goes nowhere else) until it succeeds, fails or the attempts run out.
#include <chrono>
#include <string>
#include <string_view>

#include "commands/image_generation/image_provider.h"
#include "net/http_client.h"

namespace zarvo::image_generation {

// "https://api.replicate.com", or the origin in ZARVO_REPLICATE_BASE_URL
// (tests point it at a loopback server).
std::string replicate_api_origin();

// The pause between status requests: 5 s, or ZARVO_REPLICATE_POLL_PAUSE_MS.
std::chrono::milliseconds replicate_poll_pause();

inline constexpr int REPLICATE_POLL_ATTEMPTS = 60;

// The predictions path of a model named "owner/name"; none for any other
// form (such a name cannot be routed to a model of its own).
std::optional<std::string> replicate_predictions_path(std::string_view model);

class ReplicateImageProvider final : public ServiceImageProvider {
 public:
  ReplicateImageProvider(const net::HttpClient& http, const providers::ProviderConfig& config,
                         std::chrono::milliseconds poll_pause = replicate_poll_pause())
      : ServiceImageProvider(http, config), poll_pause_(poll_pause) {}
  ImageResult generate(const providers::ProviderRequest& request, const EventSink& events,
                       const framework::CancellationToken& cancel) override;

 private:
  std::chrono::milliseconds poll_pause_;
};

}  // namespace zarvo::image_generation
