/*
 * Turns one image request into a call on a service client and its answer into a JSON object of
 * images. The command handler reads the arguments and passes them to the generate function, which
 * resolves the reference images, registers a cancellation key, picks a route from model, hint and
 * key, and builds the request. The route then leads either to the OpenRouter call or to a provider
 * object, and both receive the token of the same registration. Cancelling works from outside by
 * rebuilding that key from the conversation id. Failures travel as error texts, and the handler
 * turns exceptions into the same form.
 */
#include "commands/image_generation/generate_image.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/files/app_paths.h"
#include "commands/image_generation/gemini_image_client.h"
#include "commands/image_generation/openai_image_client.h"
#include "commands/image_generation/openrouter_image.h"
#include "commands/image_generation/replicate_image_client.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/command_router.h"
#include "logger/logger.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::image_generation {

namespace fs = std::filesystem;
using logger::LogType;
using dev_logger::DevLogLevel;

namespace {

// Registration and cancellation both build their key here. The two must agree in kind and id, or a
// cancel request would look for an entry that the running generation does not hold.
providers::CancellationKey image_key(std::string_view id) {
  return {providers::cancel_kind_image_generation, std::string(id)};
}

// Log form of the optional seed: 7 becomes "Some(7)" and an absent seed "None", so a seed of 0
// stays distinct from no seed.
std::string seed_text(const std::optional<std::int32_t>& seed) {
  return seed ? fmt::format("Some({})", *seed) : std::string("None");
}

// A reference image's path: the page's is joined onto the data folder (an
// absolute one replaces it); the agent's must be a plain app/ path that
// stays inside the folder once links are resolved.
std::expected<std::string, std::string> reference_path(const fs::path& app_data, const std::string& path,
                                                       ImageCaller caller) {
  if (caller == ImageCaller::Page) return util::utf8_lossy((app_data / path).string());
  auto relative = commands::files::validate_relative_path(path);
  std::string refused = fmt::format("Reference image must be a file below app/ in the application data folder: {}", path);
  // The emptiness test has to come before the first component is read. "app/img/a.png" passes,
  // while "img/a.png" is refused because its first component is not "app".
  if (!relative || relative->begin() == relative->end() || *relative->begin() != "app") return std::unexpected(refused);
  std::error_code ec;
  // Resolving needs the file to exist, so a missing one ends in the same refusal text. The check
  // on the resolved path is what catches a link below app/ that points out of the folder, which
  // the check on the written path cannot see.
  fs::path canonical = fs::canonical(app_data / *relative, ec);
  if (ec || !commands::files::is_within_app_data(canonical, app_data)) return std::unexpected(refused);
  return canonical.string();
}

// Collects the optional settings that were really given. Absent ones get no entry at all, unlike
// the request message, where they appear as null.
std::map<std::string, json::Json> options_map(const GenerateImageInput& in) {
  std::map<std::string, json::Json> options;
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    // A text of blanks only counts as not given. Trimming serves this test alone: a kept value is
    // stored as it came, outer spaces included.
    if (value && !util::trim_unicode(*value).empty()) options[key] = *value;
  };
  text("image_size", in.image_size);
  text("quality", in.quality);
  text("output_format", in.output_format);
  // Tests presence, not value, so a compression of 0 is passed on.
  if (in.output_compression) options["output_compression"] = *in.output_compression;
  text("background", in.background);
  text("moderation", in.moderation);
  return options;
}

// Gives an absent value as JSON null, so the key stays present in log entries and in the request
// message.
json::Json optional_json(const auto& value) { return value ? json::Json(*value) : json::Json(nullptr); }

}  // namespace

ImageRoute choose_image_route(std::string_view model, const std::optional<std::string>& provider_backend,
                              std::string_view apikey) {
  // Model and hint are compared in lower case, so "GPT-Image-1" and "gpt-image-1" route alike. The
  // key prefix is compared as written.
  std::string m = util::to_lower_unicode(model);
  std::optional<std::string> b;
  if (provider_backend) b = util::to_lower_unicode(*provider_backend);
  bool openrouter_key = apikey.size() >= 6 && apikey.starts_with(OPENROUTER_KEY_PREFIX);
  bool google_model = m.find("gemini") != std::string::npos || m.find("imagen") != std::string::npos;
  ImageRoute route;
  // The order of these tests decides conflicts. An "openai" or "openrouter" hint beats the model
  // name, but a "gemini" hint does not beat a gpt-image name: "gpt-image-1" with hint "gemini"
  // goes to OpenAI, whereas "flux-dev" with that hint goes to Gemini. Any other hint, such as
  // "replicate", has no test of its own and leaves the choice to the model name.
  if (b == "openai") {
    route = {AiProviderType::OpenAI, "🎯 Provider Selection: OpenAI"};
  } else if (b == "openrouter") {
    route = {AiProviderType::Gemini, "🎯 Provider Selection: OpenRouter"};
  } else if (m.find("gpt-image-") != std::string::npos || m == "chatgpt-image-latest") {
    route = {AiProviderType::OpenAI, "🎯 Provider Selection: OpenAI"};
  } else if (b == "gemini" || google_model) {
    route = {AiProviderType::Gemini, "🎯 Provider Selection: Gemini"};
  } else if (m.find("flux") != std::string::npos) {
    route = {AiProviderType::Replicate, "🎯 Provider Selection: Replicate"};
  } else {
    route = {AiProviderType::OpenAI, "🎯 Provider Selection: OpenAI (fallback)"};
  }
  // Worked out apart from the kind chosen above. The hint alone is enough with any key; without
  // it, both a Gemini or Imagen model and an OpenRouter key are needed, so "flux-dev" with such a
  // key still goes to Replicate.
  route.openrouter = b == "openrouter" || (google_model && openrouter_key);
  return route;
}

std::unique_ptr<ImageProvider> create_image_provider(AiProviderType kind, const net::HttpClient& http,
                                                     const providers::ProviderConfig& config) {
  switch (kind) {
    case AiProviderType::OpenAI: return std::make_unique<OpenAiImageProvider>(http, config);
    case AiProviderType::Gemini: return std::make_unique<GeminiImageProvider>(http, config);
    case AiProviderType::Replicate: return std::make_unique<ReplicateImageProvider>(http, config);
    // Gives an object whose generate call fails with a text, so the caller gets no null pointer to
    // test for. The route chooser yields only the three kinds above.
    default: return std::make_unique<UnsupportedImageProvider>();
  }
}

std::expected<json::Json, std::string> generate_image(const GenerateImageInput& in,
                                                      const std::expected<fs::path, std::string>& app_data,
                                                      const EventSink& events, ImageCaller caller) {
  // A steady clock keeps the reported duration right when the system time is changed. It starts
  // before the reference images are resolved, so their share is included.
  auto started = std::chrono::steady_clock::now();
  // Log entries carry at most the first 120 characters of the prompt, cut by character so that no
  // UTF-8 sequence is split.
  std::string preview(util::utf8_char_slice(in.prompt, 0, 120));
  logger::log_info(LogType::Image, "Starting image generation",
                   fmt::format("model: {}, n: {}, size: {}, seed: {}", in.model, in.n, in.size, seed_text(in.seed)));
  std::size_t given = in.images ? in.images->size() : 0;
  dev_log_image_event(DevLogLevel::Info, fmt::format("[IMAGE] Generation start | model={} size={}", in.model, in.size),
                      {{"event_type", "image_generation_start"},
                       {"model", in.model},
                       {"size", in.size},
                       {"n", in.n},
                       {"seed", optional_json(in.seed)},
                       {"prompt_preview", preview},
                       {"has_reference_images", in.images.has_value()},
                       {"reference_image_count", given}},
                      std::nullopt, in.conversation_id);

  std::optional<std::vector<providers::ImageInput>> resolved;
  if (in.images) {
    logger::log_info(LogType::Image, "Processing images for editing", fmt::format("image_count: {}", given));
    // The data folder matters only when an image list is given: a request without one goes on even
    // if the folder could not be determined.
    if (!app_data) {
      std::string text = "Could not determine app data directory: " + app_data.error();
      logger::log_error(LogType::Image, text);
      return std::unexpected(text);
    }
    std::vector<providers::ImageInput> list;
    for (const auto& image : *in.images) {
      auto path = reference_path(*app_data, image.path, caller);
      // One refused image ends the whole request before anything is sent; the list is never
      // shortened silently.
      if (!path) {
        logger::log_error(LogType::Image, path.error());
        return std::unexpected(path.error());
      }
      logger::log_debug(LogType::Image, "Resolved image path", *path);
      list.push_back({*path, image.mime_type});
    }
    // An empty list leaves the optional unset, so the request looks the same as one that came
    // without images.
    if (!list.empty()) {
      logger::log_info(LogType::Image, "Resolved image paths", fmt::format("image_count: {}", list.size()));
      resolved = std::move(list);
    }
  }

  auto key = image_key(in.conversation_id);
  std::string key_text = "image:" + in.conversation_id;
  // Lives until the function returns, so each later exit, including an exception, ends it without
  // a call of its own. Both service calls below take their token from it.
  providers::CancellationRegistration registration(providers::CancellationRegistry::global(), key);
  logger::log_info(LogType::Image, "[CANCEL_DEBUG] Created cancellation token for image generation: " + key_text);

  ImageRoute route = choose_image_route(in.model, in.provider_backend, in.apikey);
  std::string kind(provider_type_name(route.kind));
  // Takes the word after the last space of the message, for example "Replicate". The fallback
  // message would give "(fallback)" that way, hence its own text. The view stays valid because the
  // messages are string literals.
  std::string_view backend_text = route.message.ends_with("(fallback)") ? "OpenAI (default)" : route.message.substr(route.message.rfind(' ') + 1);
  logger::log_info(LogType::Image, route.message, fmt::format("input_model: '{}' → provider: {}", in.model, backend_text));

  providers::ProviderConfig config;
  config.model = in.model;
  config.apikey = in.apikey;
  config.temperature = 0.7f;
  config.top_p = 1.0f;
  config.max_tokens = 2048;
  config.response_format = json::Json::object();
  config.conversation_id = in.conversation_id;
  config.web_search_context_size = "medium";
  logger::log_debug(LogType::Image, "Provider config created");

  auto options = options_map(in);
  providers::ProviderRequest request;
  // The whole request travels as one JSON message, with null for each setting not given. The
  // settings are also placed in the options below, without the absent ones.
  request.messages.push_back(json::Json{{"prompt", in.prompt},
                                        {"n", in.n},
                                        {"size", in.size},
                                        {"seed", optional_json(in.seed)},
                                        {"image_size", optional_json(in.image_size)},
                                        {"quality", optional_json(in.quality)},
                                        {"output_format", optional_json(in.output_format)},
                                        {"output_compression", optional_json(in.output_compression)},
                                        {"background", optional_json(in.background)},
                                        {"moderation", optional_json(in.moderation)}});
  request.conversation_id = in.conversation_id;
  request.mode = "image-generation";
  // Copied, not moved: the list is used again below for the count and for the OpenRouter call.
  request.images = resolved;
  if (!options.empty()) request.options = options;
  logger::log_debug(LogType::Image, "Request created");

  // Time limits of their own: a stalled service cannot hold the call forever;
  // and a model's bound on what its answer may send.
  net::HttpClient http(providers::provider_client_options(std::chrono::seconds(30), std::chrono::minutes(5)));
  // The provider keeps references to the HTTP client and the configuration. Both are declared
  // before it and so are destroyed after it; keep that order when moving these lines.
  auto provider = create_image_provider(route.kind, http, config);
  // Tells the form of the key only. It can differ from the route's flag: with the hint
  // "openrouter" and another kind of key, the route is true and this is false.
  bool openrouter_key = in.apikey.size() >= 6 && std::string_view(in.apikey).starts_with(OPENROUTER_KEY_PREFIX);
  logger::log_info(LogType::Image, "✅ Provider Initialized",
                   fmt::format("provider: {}, config.model: '{}', will_use_openrouter: {}", kind, in.model,
                               route.openrouter));
  std::size_t resolved_count = resolved ? resolved->size() : 0;
  std::string backend = in.provider_backend ? util::to_lower_unicode(*in.provider_backend) : std::string();
  // The key itself is never written: only its length and form.
  // A diagnostic line of its own; standard output carries the bridge's answers.
  fmt::print(stderr,
             "[IMAGE_ROUTE_DEBUG] conversation='{}' model='{}' provider={} size='{}' n={} prompt_chars={} "
             "resolved_images={} key_len={} provider_backend='{}' openrouter_key={}\n",
             in.conversation_id, in.model, kind, in.size, in.n, util::utf8_char_count(in.prompt), resolved_count,
             in.apikey.size(), backend, openrouter_key);
  dev_log_image_event(DevLogLevel::Debug,
                      fmt::format("[IMAGE_ROUTE_DEBUG] model={} provider={} openrouter={}", in.model, kind, openrouter_key),
                      {{"event_type", "image_route_debug"},
                       {"model", in.model},
                       {"provider_kind", kind},
                       {"size", in.size},
                       {"n", in.n},
                       {"prompt_chars", util::utf8_char_count(in.prompt)},
                       {"resolved_images", resolved_count},
                       {"key_len", in.apikey.size()},
                       {"provider_backend", in.provider_backend ? json::Json(backend) : json::Json(nullptr)},
                       {"openrouter_key", openrouter_key}},
                      std::nullopt, in.conversation_id);

  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  // This branch bypasses the provider object and hands back the result as it is. The event sink is
  // not passed on, and the duration and completion entries below belong to the provider path.
  if (route.openrouter) {
    logger::log_info(LogType::Image, "Detected OpenRouter key for Gemini/Imagen - implementing simplified logic");
    OpenRouterImageCall call{in.model, in.prompt, in.size, in.conversation_id, in.apikey,
                             request.options, resolved, in.n};
    auto result = generate_openrouter_image(http, call, registration.token());
    logger::log_info(LogType::Image, "[CANCEL_DEBUG] Cleaned up cancellation token for image generation: " + key_text);
    return result;
  }

  dev_log_image_event(DevLogLevel::Info, fmt::format("[IMAGE] Sending request | provider={} model={}", kind, in.model),
                      {{"event_type", "image_request_sent"},
                       {"provider_kind", kind},
                       {"model", in.model},
                       {"size", in.size},
                       {"n", in.n},
                       {"prompt_preview", preview},
                       {"reference_images", resolved_count}},
                      std::nullopt, in.conversation_id);
  logger::log_info(LogType::Image, "Sending request to provider");
  // Blocks until the service has answered, failed or been cancelled. The duration is taken right
  // after, so the logging that follows does not count.
  auto result = provider->generate(request, events, registration.token());
  logger::log_info(LogType::Image, "[CANCEL_DEBUG] Cleaned up cancellation token for image generation: " + key_text);
  std::uint64_t ms = elapsed_ms();
  if (!result) {
    logger::log_error(LogType::Image, "Error", result.error());
    dev_log_image_event(DevLogLevel::Error,
                        fmt::format("[IMAGE] Generation failed | provider={} model={} duration={}ms", kind, in.model, ms),
                        {{"event_type", "image_generation_error"},
                         {"provider_kind", kind},
                         {"model", in.model},
                         {"duration_ms", ms}},
                        result.error(), in.conversation_id);
    // The page gets the error as an event as well as through the returned text. Failures while
    // resolving reference images return earlier and send no event.
    events("generate_image-error", json::Json{{"error", result.error()}});
    return std::unexpected(result.error());
  }
  logger::log_info(LogType::Image, "Success!", fmt::format("Generated {} images", result->size()));
  dev_log_image_event(DevLogLevel::Info,
                      fmt::format("[IMAGE] Generation complete | provider={} model={} images={} duration={}ms", kind,
                                  in.model, result->size(), ms),
                      {{"event_type", "image_generation_complete"},
                       {"provider_kind", kind},
                       {"model", in.model},
                       {"image_count", result->size()},
                       {"duration_ms", ms}},
                      std::nullopt, in.conversation_id);
  return json::Json{{"images", *result}};
}

bool cancel_registered_image_generation(std::string_view id) {
  return providers::CancellationRegistry::global().cancel(image_key(id));
}

namespace {

framework::CommandResult generate_image_command(framework::Invocation& call) {
  auto in = commands::ai::read_generate_image_args(call);
  // Unreadable arguments end the command here, before any event sink exists or a generation is
  // registered.
  if (!in) return framework::fail(in.error());
  framework::AppHandle* app = call.app;
  // Holds the plain app pointer, which is enough because the generation runs to its end inside
  // this call.
  EventSink events = [app](std::string_view name, const json::Json& payload) {
    logger::log_debug(LogType::Flow, "Emitting event to frontend",
                      fmt::format("event: {}, payload: {}", name, payload.dump()));
    (void)app->emit_json(name, payload);  // a refused or failed emission is dropped
  };
  // The generation waits on the image service for minutes at a time: it runs
  // on the thread it was called on (one of those kept for waits on
  // outsiders), never on the blocking pool, whose few threads the file and
  // database commands need.
  try {
    auto result = generate_image(*in, app->app_data_dir(), events, ImageCaller::Page);
    if (!result) return framework::fail(result.error());
    return framework::ok_json(*result);
  } catch (const std::exception& ex) {
    // Keeps an exception from leaving the handler: the caller sees a failed command with the
    // exception's text after "Task error: ".
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
}

}  // namespace

void register_image_generation_commands(framework::CommandRouter& router) {
  // Registers the handler among those for waits on outsiders, which is what puts it on the threads
  // the handler's own comment relies on.
  router.set_outsider_handler("generate_image", generate_image_command);
}

}  // namespace zarvo::image_generation
