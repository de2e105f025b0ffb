#pragma once
// The single entry to image generation and editing: routes one request to
// an image service by model name, routing hint and key form, holds its
// cancellation token under "image:" and the request's id meanwhile, and
// reports progress to the logs, the developer log and the page.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai/command_args.h"
#include "commands/image_generation/image_provider.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::image_generation {

// The command's arguments as the command layer reads them.
using GenerateImageInput = commands::ai::GenerateImageArgs;

// Who asks: the page may name reference images anywhere on disk; the agent
// only files below app/ in the application data folder.
enum class ImageCaller { Page, Agent };

inline constexpr std::string_view OPENROUTER_KEY_PREFIX = "sk-or-";

struct ImageRoute {
  AiProviderType kind = AiProviderType::OpenAI;
  std::string_view message;  // the selection line of the log
  bool openrouter = false;   // the request goes to OpenRouter, not through `kind`'s client
};
ImageRoute choose_image_route(std::string_view model, const std::optional<std::string>& provider_backend,
                              std::string_view apikey);

std::unique_ptr<ImageProvider> create_image_provider(AiProviderType kind, const net::HttpClient& http,
                                                     const providers::ProviderConfig& config);

// The result object {"images": [...]}, or the error text.
std::expected<json::Json, std::string> generate_image(const GenerateImageInput& input,
                                                      const std::expected<std::filesystem::path, std::string>& app_data,
                                                      const EventSink& events, ImageCaller caller = ImageCaller::Page);

// Cancels the generation registered under "image:" + `id`; false when none runs.
bool cancel_registered_image_generation(std::string_view id);

void register_image_generation_commands(framework::CommandRouter& router);

}  // namespace zarvo::image_generation
