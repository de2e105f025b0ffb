/*
 * Asks Gemini for images through one generateContent request and turns the answer into a list of
 * base64 strings or an error text. The request holds the reference images and the prompt as parts
 * of a single user message; a copy without the image data goes to the logs. The answer is checked
 * in order for transport failure, HTTP status and valid JSON, then its parts are sorted into
 * images and texts. When no image is left, the reason is looked for in the finish messages, then
 * in the texts, then in the prompt's block reason, and the one found is both sent as an event and
 * returned as the error.
 */
#include "commands/image_generation/gemini_image_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_request.h"
#include "logger/logger.h"
#include "util/base64.h"
#include "util/text.h"

namespace zarvo::image_generation {

namespace {

using logger::LogType;

// Unreserved bytes as they are, every other byte escaped: a model text
// cannot add query parameters or path segments.
std::string escape_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The byte is unsigned because `std::isalnum` is undefined for negative values, which bytes
    // above 0x7F would be as a signed char. "a b/c" becomes "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte left out, and it exists because the text is longer than the
  // limit. While it continues a character, the cut moves back: "aé" is 61 C3 A9, so with limit 2
  // the cut steps from A9 to C3 and leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A guess from length and alphabet, without decoding: ordinary prose fails at its first space or
// full stop, and a short word fails on length, since exactly 100 characters are still too few. A
// line break inside the data also makes it count as text.
bool looks_like_base64(std::string_view text) {
  return text.size() > 100 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
         });
}

// Gives nothing for a value that is not an object, a missing key or a member that is not a string,
// so callers can probe an answer of unknown shape without checking first.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// For log lines: an object with "content" and "finishReason" gives both names joined by ", ", an
// empty object gives an empty string, and anything else gives "none".
std::string member_names(const json::Json& value) {
  if (!value.is_object()) return "none";
  std::string names;
  for (const auto& member : value.items()) names += (names.empty() ? "" : ", ") + member.key();
  return names;
}

// What an answer held, in the order it was met. Images stay base64 text as received and are not
// decoded here.
struct Collected {
  std::vector<std::string> images;
  std::vector<std::string> texts;
};

// Reads two answer shapes. A "predictions" array settles the matter even when it yields nothing;
// otherwise the parts of each candidate are gone through. Each level is checked for its kind
// before it is indexed, so a malformed candidate or part is skipped and the others still count.
Collected collect(const json::Json& answer) {
  Collected out;
  if (answer.contains("predictions") && answer["predictions"].is_array()) {
    for (const auto& p : answer["predictions"])
      if (auto data = text_member(p, "bytesBase64Encoded")) out.images.push_back(*data);
    return out;
  }
  if (!answer.contains("candidates") || !answer["candidates"].is_array()) return out;
  for (const auto& candidate : answer["candidates"]) {
    if (!candidate.is_object() || !candidate.contains("content")) continue;
    const auto& content = candidate["content"];
    if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
    for (const auto& part : content["parts"]) {
      if (!part.is_object()) continue;
      // The first matching key decides: a part with "inlineData" but no string "data" in it adds
      // nothing, and its "text" is not looked at. Both spellings of the key are accepted.
      if (part.contains("inlineData")) {
        if (auto data = text_member(part["inlineData"], "data")) out.images.push_back(*data);
      } else if (part.contains("inline_data")) {
        if (auto data = text_member(part["inline_data"], "data")) out.images.push_back(*data);
      } else if (auto data = text_member(part, "data")) {
        out.images.push_back(*data);
      } else if (auto text = text_member(part, "text")) {
        // An image may also arrive as bare base64 in a text part; without this test it would be
        // reported as the model's words.
        if (looks_like_base64(*text)) {
          out.images.push_back(*text);
        } else {
          logger::log_info(LogType::Image, fmt::format("Found text response instead of image ({} chars)", text->size()));
          out.texts.push_back(*text);
        }
      }
    }
  }
  return out;
}

// Puts a blank line between parts; the separator is added only once there is something before it.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

}  // namespace

// The order matters: a name with "imagen" also contains "image", so it must be caught before the
// second test. "gemini-2.5-flash-image" is kept as it is, while "gemini-2.5-pro" or an empty
// setting falls through to the default.
std::string gemini_image_model(std::string_view configured) {
  if (configured.find("imagen") != std::string_view::npos) return "gemini-3-pro-image-preview";
  if (configured.size() >= 7 && configured.starts_with("gemini-") && configured.find("image") != std::string_view::npos)
    return std::string(configured);
  return "gemini-3.1-flash-lite-image";
}

ImageResult GeminiImageProvider::generate(const providers::ProviderRequest& request, const EventSink& events,
                                          const framework::CancellationToken& cancel) {
  // The first message carries the parameters of the call, not a chat turn; without messages, the
  // prompt is empty and one image is wanted.
  const json::Json params = request.messages.empty() ? json::Json::object() : request.messages.front();
  std::string prompt = text_member(params, "prompt").value_or("");
  // Stays 1 when "n" is missing, negative or not an integer. The number is not put in the request;
  // it only trims the images found in the answer.
  std::uint64_t n = 1;
  if (params.is_object() && params.contains("n")) {
    const auto& v = params["n"];
    if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  }

  json::Json parts = json::Json::array();
  if (!request.images) {
    logger::log_info(LogType::Image, "No images provided for editing - text-to-image mode");
  } else {
    logger::log_info(LogType::Image, fmt::format("Processing {} images for editing", request.images->size()));
    for (std::size_t i = 0; i < request.images->size(); ++i) {
      const auto& image = (*request.images)[i];
      logger::log_info(LogType::Image,
                       fmt::format("Reading image {}: path='{}', mime_type='{}'", i, image.path, image.mime_type));
      // One unreadable reference image ends the call before anything is sent, rather than editing
      // with an incomplete set.
      auto bytes = read_reference_image(image.path);
      if (!bytes) {
        std::string text = fmt::format("Failed to read image file '{}': {}", image.path, bytes.error());
        logger::log_error(LogType::Image, text);
        return std::unexpected(text);
      }
      std::string encoded = util::base64_encode(*bytes);
      logger::log_info(LogType::Image, fmt::format("Successfully encoded image {} ({} bytes -> {} base64 chars)", i,
                                                   bytes->size(), encoded.size()));
      parts.push_back({{"inline_data", {{"mime_type", image.mime_type}, {"data", std::move(encoded)}}}});
    }
  }
  if (!prompt.empty()) {
    logger::log_info(LogType::Image, fmt::format("Adding text prompt ({} chars)", prompt.size()));
    // The prompt follows the images in the list. An empty one adds no part, and the request still
    // goes out with a warning in the log.
    parts.push_back({{"text", prompt}});
  } else {
    logger::log_warning(LogType::Image, "No text prompt provided");
  }
  std::string model = gemini_image_model(config_.model);
  logger::log_info(LogType::Image, "📸 Gemini Model Selection",
                   fmt::format("config.model: '{}' → actual_model: '{}'", config_.model, model));
  json::Json body{{"contents", json::Json::array({{{"role", "user"}, {"parts", parts}}})}};
  logger::log_info(LogType::Image, fmt::format("Built request with {} parts total", parts.size()));

  // The key goes in a header: in the address it would come back in every
  // transport error text, event and log line that quotes the address.
  std::string endpoint =
      providers::gemini::gemini_api_origin() + "/v1beta/models/" + escape_component(model) + ":generateContent";
  const std::string& redacted = endpoint;
  logger::log_info(LogType::Request, "Gemini image request", redacted);
  // Redacted on a copy, because `body` itself is sent below and must keep its image data.
  json::Json traced = body;
  redact_inline_image_data(traced);
  fmt::print(stderr, "[GEMINI_IMAGE_REQUEST_DEBUG] model='{}' endpoint='{}' key_len={} payload=\n{}\n", model,
             redacted, config_.apikey.size(), traced.dump(2));
  dev_log_image_event(dev_logger::DevLogLevel::Debug, fmt::format("[GEMINI_IMAGE_REQUEST_DEBUG] model={}", model),
                      {{"event_type", "gemini_image_request_debug"},
                       {"model", model},
                       {"endpoint", redacted},
                       {"key_len", config_.apikey.size()}},
                      traced.dump(2), request.conversation_id);

  if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
  net::HttpRequest http_request;
  http_request.url = endpoint;
  http_request.headers.push_back({"Content-Type", "application/json"});
  http_request.headers.push_back({"x-goog-api-key", config_.apikey});
  http_request.body = body.dump();
  auto response = http_.send(http_request, &cancel);
  if (!response) {
    // A cancel during the transfer surfaces as a failed send, so the token is asked first;
    // otherwise the user's own cancel would read as a network error.
    if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
    return std::unexpected("Request error: " + http_error_text(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    std::string text =
        fmt::format("Gemini image API error ({}): {}", net::status_with_reason(response->status), response->body);
    fmt::print(stderr, "[GEMINI_IMAGE_ERROR_DEBUG] status={} endpoint='{}' body=\n{}\n", response->status, redacted,
               response->body);
    dev_log_image_event(dev_logger::DevLogLevel::Error,
                        fmt::format("[GEMINI_IMAGE_ERROR_DEBUG] status={}", response->status),
                        {{"event_type", "gemini_image_error_debug"},
                         {"model", model},
                         {"endpoint", redacted},
                         {"status", response->status}},
                        response->body, request.conversation_id);
    logger::log_error(LogType::Image, text);
    events("gemini-generate-image-response", json::Json{{"status", "error"}, {"message", text}});
    return std::unexpected(text);
  }
  auto answer = json::parse_peer_json(response->body);
  if (!answer) return std::unexpected("JSON parse error: " + answer.error());
  if (answer->contains("error")) {
    logger::log_error(LogType::Image, "Gemini API error in response: " + (*answer)["error"].dump());
    fmt::print(stderr, "[IMAGE] Gemini API error: {}\n", (*answer)["error"].dump());
  }
  if (answer->contains("promptFeedback")) {
    logger::log_warning(LogType::Image, "Gemini promptFeedback: " + (*answer)["promptFeedback"].dump(2));
    fmt::print(stderr, "[IMAGE] Gemini promptFeedback (block reason): {}\n", (*answer)["promptFeedback"].dump(2));
    if (auto reason = text_member((*answer)["promptFeedback"], "blockReason")) {
      logger::log_error(LogType::Image, "Gemini blocked request with reason: " + *reason);
      fmt::print(stderr, "[IMAGE] Block reason: {}\n", *reason);
    }
  }
  logger::log_debug(LogType::Response, "Gemini image response", answer->dump(2));
  // Gathered while the candidates are logged, but used only if no image is found: a candidate's
  // finish message does not discard images that did arrive.
  std::vector<std::string> finish_messages;
  if (answer->contains("candidates") && (*answer)["candidates"].is_array()) {
    const auto& candidates = (*answer)["candidates"];
    logger::log_info(LogType::Image, fmt::format("Found {} candidates in response", candidates.size()));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& candidate = candidates[i];
      logger::log_info(LogType::Image, fmt::format("Candidate {} keys: {}", i, member_names(candidate)));
      if (auto message = text_member(candidate, "finishMessage")) {
        logger::log_info(LogType::Image, "Found finishMessage: " + *message);
        finish_messages.push_back(*message);
      }
      if (auto reason = text_member(candidate, "finishReason")) logger::log_info(LogType::Image, "Finish reason: " + *reason);
    }
  } else {
    logger::log_warning(LogType::Image, "No candidates found in Gemini response");
    std::string full = answer->dump(2);
    logger::log_info(LogType::Image, "Full Gemini response (no candidates)", full);
    std::string_view shown = prefix_on_boundary(full, 2000);
    fmt::print(stderr, "[IMAGE] Full Gemini response (no candidates):\n{}{}\n", shown,
               shown.size() < full.size() ? fmt::format("... [truncated, {} total chars]", full.size()) : std::string());
  }
  Collected found = collect(*answer);
  logger::log_info(LogType::Image,
                   fmt::format("Extracted {} images from Gemini response (requested: {})", found.images.size(), n));
  // With n = 2 and three images found, the third is dropped; fewer than n are returned without
  // complaint.
  if (found.images.size() > n) found.images.resize(n);
  if (!found.images.empty()) return found.images;

  logger::log_warning(LogType::Image, "Gemini returned no images");
  // Finish messages take precedence over text parts, so when both are present the texts are not
  // reported. The 200-byte prefix is for the log line alone; the event and the error carry the
  // whole text.
  if (!finish_messages.empty()) {
    std::string text = joined(finish_messages);
    logger::log_info(LogType::Image,
                     fmt::format("Gemini blocked generation with finishMessage: {}", prefix_on_boundary(text, 200)));
    events("gemini-text-response",
           json::Json{{"status", "blocked"}, {"message", "Gemini blocked image generation"}, {"text", text}});
    return std::unexpected("Gemini returned text instead of image: " + text);
  }
  if (!found.texts.empty()) {
    std::string text = joined(found.texts);
    logger::log_info(LogType::Image, fmt::format("Gemini returned text response instead of images: {}",
                                                 prefix_on_boundary(text, 200)));
    events("gemini-text-response",
           json::Json{{"status", "text_response"},
                      {"message", "Gemini returned a text response instead of generating an image"},
                      {"text", text}});
    return std::unexpected("Gemini returned text instead of image: " + text);
  }
  // A refused prompt has no candidates at all: the refusal is the answer,
  // not an empty success.
  if (answer->contains("promptFeedback")) {
    if (auto reason = text_member((*answer)["promptFeedback"], "blockReason")) {
      events("gemini-text-response",
             json::Json{{"status", "blocked"}, {"message", "Gemini blocked image generation"}, {"text", *reason}});
      return std::unexpected("Gemini blocked the prompt: " + *reason);
    }
  }
  // No image and no explanation either: this succeeds with an empty list, so callers cannot take
  // success to mean that there is an image.
  return std::vector<std::string>{};
}

}  // namespace zarvo::image_generation
