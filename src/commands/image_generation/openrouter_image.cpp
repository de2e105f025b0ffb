/*
 * Makes images through OpenRouter by building one chat request, sending it and gathering image
 * addresses from the answer. The model name is mapped first, since both the body and the image
 * settings depend on the mapped id. Reference images are read from disk and placed inside the
 * request as base64 data. Progress goes to the log and to structured events that share the
 * conversation id, and events after the send also carry the time since the start. Errors are
 * returned as text, and an answer without images counts as an error.
 */
#include "commands/image_generation/openrouter_image.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"
#include "commands/image_generation/image_provider.h"
#include "logger/logger.h"
#include "util/base64.h"
#include "util/regex.h"
#include "util/text.h"

namespace zarvo::image_generation {

using logger::LogType;
using dev_logger::DevLogLevel;

std::string openrouter_image_model_id(std::string_view model) {
  // A slash anywhere marks the name as complete. "gemini-3.1-flash-lite-image" has none and
  // becomes "google/gemini-3.1-flash-lite-image".
  if (model.find('/') != std::string_view::npos) return std::string(model);
  return "google/" + std::string(model);
}

// Returns nothing when there is no setting to send, so that the caller can leave the field out of
// the body. Size "1536x1024" with the option " 2k " gives aspect_ratio "3:2" and image_size "2K";
// size "auto" without options gives nothing.
std::optional<json::Json> build_openrouter_image_config(std::string_view model_id, std::string_view size,
                                                        const std::optional<std::map<std::string, json::Json>>& options) {
  json::Json config = json::Json::object();
  // Sizes are matched as exact text, not computed. Some pairs are only close: 1024 / 1792 is about
  // 0.571, while 9:16 is 0.5625.
  static const std::pair<std::string_view, std::string_view> ratios[] = {
      {"1024x1024", "1:1"}, {"2048x2048", "1:1"},  {"1024x1536", "2:3"},  {"1536x1024", "3:2"},
      {"1024x1792", "9:16"}, {"1152x2048", "9:16"}, {"2160x3840", "9:16"}, {"1792x1024", "16:9"},
      {"2048x1152", "16:9"}, {"3840x2160", "16:9"}};
  if (size != "auto") {
    // A size that is not in the table keeps this square ratio, so "800x600" is sent as 1:1.
    std::string_view ratio = "1:1";
    for (const auto& [s, r] : ratios)
      if (s == size) ratio = r;
    config["aspect_ratio"] = ratio;
  }
  // This model gets a fixed image_size, whatever the options say. Searching the lowercased id for
  // a part of it makes the vendor prefix and letter case irrelevant.
  if (util::to_lower_unicode(model_id).find("gemini-3.1-flash-lite-image") != std::string::npos) {
    config["image_size"] = "1K";
  } else if (options && options->contains("image_size") && options->at("image_size").is_string()) {
    // "auto" is compared before the uppercasing, so only its lowercase form means that no
    // image_size is sent.
    std::string_view trimmed = util::trim_unicode(options->at("image_size").get_ref<const std::string&>());
    if (!trimmed.empty() && trimmed != "auto") config["image_size"] = util::to_upper_unicode(trimmed);
  }
  if (config.empty()) return std::nullopt;
  return config;
}

// Entries of an unexpected shape are skipped, not reported, so a malformed answer gives an empty
// list. Order follows the choices and the images within them, and duplicates are kept.
std::vector<std::string> collect_openrouter_image_urls(const json::Json& answer) {
  std::vector<std::string> urls;
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array()) return urls;
  for (const auto& choice : answer["choices"]) {
    if (!choice.is_object() || !choice.contains("message")) continue;
    const auto& message = choice["message"];
    // The choice between array and text is made for each message. An images array that is present
    // but empty still counts, and the text is then not searched.
    if (message.is_object() && message.contains("images") && message["images"].is_array()) {
      logger::log_info(LogType::Image, fmt::format("Found {} images in OpenRouter response", message["images"].size()));
      for (const auto& image : message["images"])
        if (image.is_object() && image.contains("image_url") && image["image_url"].is_object() &&
            image["image_url"].contains("url") && image["image_url"]["url"].is_string())
          urls.push_back(image["image_url"]["url"].get<std::string>());
    } else if (message.is_object() && message.contains("content") && message["content"].is_string()) {
      logger::log_info(LogType::Image, "No images array found, checking content text for URLs");
      // Compiled once, on first use, and shared by later calls. If compiling failed, the loop
      // condition below is false from the start and no text is searched.
      static const auto pattern = util::Regex::compile(R"(https?://[^\s<>]+)");
      const std::string& text = message["content"].get_ref<const std::string&>();
      for (std::size_t at = 0; pattern;) {
        auto match = pattern->find(text, at);
        if (!match || !*match) break;  // a fixed simple pattern: no limit to report
        urls.push_back(text.substr((*match)->start, (*match)->end - (*match)->start));
        // The search goes on behind the last match. The pattern needs at least one character after
        // the scheme, so a match is never empty and the position moves forward each time.
        at = (*match)->end;
      }
    }
  }
  return urls;
}

std::expected<json::Json, std::string> generate_openrouter_image(const net::HttpClient& http,
                                                                 const OpenRouterImageCall& call,
                                                                 const framework::CancellationToken& cancel) {
  // A steady clock keeps the durations right when the system time is changed during the request.
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  // Cut by characters and not bytes, so a multi-byte character is not split. Only the event gets
  // the short form; the request carries the full prompt.
  std::string preview(util::utf8_char_slice(call.prompt, 0, 120));
  logger::log_info(LogType::Image, "Starting OpenRouter Gemini image generation for model: " + call.model);
  // Counts the images handed in, before the limit is applied, so the event can show more than are
  // sent.
  std::size_t given = call.images ? call.images->size() : 0;
  dev_log_image_event(DevLogLevel::Info, "[IMAGE] OpenRouter generation start | model=" + call.model,
                      {{"event_type", "image_generation_start"},
                       {"provider", "openrouter"},
                       {"model", call.model},
                       {"size", call.size},
                       {"n", call.n},
                       {"prompt_preview", preview},
                       {"has_reference_images", call.images.has_value()},
                       {"reference_image_count", given}},
                      std::nullopt, call.conversation_id);

  json::Json content = json::Json::array({{{"type", "text"}, {"text", call.prompt}}});
  if (call.images) {
    // Images past the limit are left out without an error: of 20 given, the first 16 are sent.
    std::size_t count = std::min(call.images->size(), OPENROUTER_REFERENCE_IMAGE_LIMIT);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& image = (*call.images)[i];
      // One unreadable image ends the call before anything is sent, so the model never works from
      // a partial set.
      auto bytes = read_reference_image(image.path);
      if (!bytes) {
        logger::log_error(LogType::Image, fmt::format("Failed to read image {}: {}", image.path, bytes.error()));
        return std::unexpected("Failed to read image file: " + bytes.error());
      }
      // The paths are local, so the bytes themselves travel in a data URL, as in
      // "data:image/png;base64," followed by the encoded file. Parts keep the order of the list,
      // after the prompt.
      content.push_back({{"type", "image_url"},
                         {"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime_type, util::base64_encode(*bytes))}}}});
    }
  }
  std::string model_id = openrouter_image_model_id(call.model);
  logger::log_info(LogType::Image, fmt::format("Mapping model '{}' to OpenRouter ID '{}'", call.model, model_id));
  // With streaming off the answer arrives as one JSON document, which the single parse below
  // relies on. The requested count is not part of the body; it is applied to the answer at the
  // end.
  json::Json body{{"model", model_id},
                  {"messages", json::Json::array({{{"role", "user"}, {"content", content}}})},
                  {"modalities", json::Json::array({"image", "text"})},
                  {"stream", false}};
  if (auto image_config = build_openrouter_image_config(model_id, call.size, call.options))
    body["image_config"] = *image_config;
  logger::log_debug(LogType::Image, "OpenRouter request prepared");

  std::string endpoint = providers::openrouter::openrouter_api_origin() + "/api/v1/chat/completions";
  // The trace works on a copy, because body must keep its image data for the send. Of the key,
  // only the length is written out.
  json::Json traced = body;
  redact_inline_image_data(traced);
  fmt::print(stderr, "[OPENROUTER_IMAGE_REQUEST_DEBUG] model='{}' endpoint='{}' key_len={} payload=\n{}\n", model_id,
             endpoint, call.apikey.size(), traced.dump(2));
  dev_log_image_event(DevLogLevel::Debug, "[OPENROUTER_IMAGE_REQUEST_DEBUG] model=" + model_id,
                      {{"event_type", "openrouter_image_request_debug"},
                       {"model", model_id},
                       {"endpoint", endpoint},
                       {"key_len", call.apikey.size()}},
                      traced.dump(2), call.conversation_id);

  // Checked after the images are read and encoded, so a cancel during that work stops the call
  // here.
  if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
  net::HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Authorization", "Bearer " + call.apikey}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = http.send(request, &cancel);
  if (!response) {
    // A cancelled transfer also comes back as a failed send, so the token is asked before the
    // failure is reported as a network error.
    if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
    std::string cause = http_error_text(response.error());
    fmt::print(stderr, "[OPENROUTER_IMAGE_ERROR_DEBUG] transport_error={}\n", cause);
    // Taken once, so the message and the duration_ms field show the same number.
    std::uint64_t ms = elapsed();
    dev_log_image_event(DevLogLevel::Error,
                        fmt::format("[IMAGE] OpenRouter transport error | model={} duration={}ms", model_id, ms),
                        {{"event_type", "image_generation_error"},
                         {"provider", "openrouter"},
                         {"model", model_id},
                         {"error", "transport_error"},
                         {"duration_ms", ms}},
                        cause, call.conversation_id);
    logger::log_error(LogType::Image, "Failed to call OpenRouter: " + cause);
    return std::unexpected("Network error: " + cause);
  }
  // Any status outside 200 to 299 is a failure, and its body goes unparsed into the event and the
  // error text.
  if (response->status < 200 || response->status > 299) {
    fmt::print(stderr, "[OPENROUTER_IMAGE_ERROR_DEBUG] status={} body=\n{}\n", response->status, response->body);
    std::uint64_t ms = elapsed();
    dev_log_image_event(DevLogLevel::Error,
                        fmt::format("[IMAGE] OpenRouter HTTP error | model={} status={} duration={}ms", model_id,
                                    response->status, ms),
                        {{"event_type", "image_generation_error"},
                         {"provider", "openrouter"},
                         {"status", response->status},
                         {"model", model_id},
                         {"duration_ms", ms}},
                        response->body, call.conversation_id);
    std::string text =
        fmt::format("OpenRouter API error {}: {}", net::status_with_reason(response->status), response->body);
    logger::log_error(LogType::Image, text);
    return std::unexpected(text);
  }
  auto answer = json::parse_peer_json(response->body);
  if (!answer) {
    logger::log_error(LogType::Image, "Failed to parse OpenRouter response: " + answer.error());
    std::uint64_t ms = elapsed();
    dev_log_image_event(DevLogLevel::Error,
                        fmt::format("[IMAGE] OpenRouter failed | model={} parse error duration={}ms", model_id, ms),
                        {{"event_type", "image_generation_error"},
                         {"provider", "openrouter"},
                         {"model", model_id},
                         {"error", "parse_error: " + answer.error()},
                         {"duration_ms", ms}},
                        "Failed to parse response: " + answer.error(), call.conversation_id);
    return std::unexpected("Failed to parse response: " + answer.error());
  }
  logger::log_info(LogType::Image, "OpenRouter response received");
  auto urls = collect_openrouter_image_urls(*answer);
  // A well-formed answer can still hold only text. That is an error here, so a caller that gets a
  // result has at least one address before the cut below.
  if (urls.empty()) {
    logger::log_error(LogType::Image, "No image URLs found in OpenRouter response");
    std::uint64_t ms = elapsed();
    dev_log_image_event(
        DevLogLevel::Error,
        fmt::format("[IMAGE] OpenRouter failed | model={} no images in response duration={}ms", model_id, ms),
        {{"event_type", "image_generation_error"},
         {"provider", "openrouter"},
         {"model", model_id},
         {"error", "no_images_in_response"},
         {"duration_ms", ms}},
        std::nullopt, call.conversation_id);
    return std::unexpected(std::string("No images generated"));
  }
  // The answer may hold more images than were asked for. With 5 found and n at 2 the first two
  // stay; fewer than n are returned as they are.
  if (urls.size() > call.n) {
    logger::log_info(LogType::Image, fmt::format("Truncating images from {} to {} (requested)", urls.size(), call.n));
    urls.resize(call.n);
  }
  logger::log_info(LogType::Image, fmt::format("Generated {} images via OpenRouter", urls.size()));
  std::uint64_t ms = elapsed();
  dev_log_image_event(DevLogLevel::Info,
                      fmt::format("[IMAGE] OpenRouter generation complete | model={} images={} duration={}ms",
                                  model_id, urls.size(), ms),
                      {{"event_type", "image_generation_complete"},
                       {"provider", "openrouter"},
                       {"model", model_id},
                       {"image_count", urls.size()},
                       {"duration_ms", ms}},
                      std::nullopt, call.conversation_id);
  return json::Json{{"images", urls}};
}

}  // namespace zarvo::image_generation
