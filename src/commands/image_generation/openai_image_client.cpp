/*
 * Turns one image request into a call to OpenAI, as JSON when there are no reference images and as
 * a multipart form when there are. The options in the first message are read leniently into a
 * parameter record, then turned into one list of named fields that fills either kind of body. The
 * key and the image files are checked before anything is sent. Images found in the answer are both
 * emitted as an event under the conversation id and returned to the caller; a failure comes back
 * as its error text.
 */
#include "commands/image_generation/openai_image_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "logger/logger.h"
#include "util/text.h"

namespace zarvo::image_generation {

namespace {

using logger::LogType;

// Image lists and cancel notices share this one event name, so a listener has to look at the data
// to tell them apart.
constexpr std::string_view RESULT_EVENT = "openai-image-result";

// The unsigned test comes first, so a value above the signed 64-bit maximum never reaches the
// signed read. 3 gives 3, while -1, 2.5 and the string "3" give nothing.
std::optional<std::uint64_t> non_negative_integer(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A text option: trimmed, and only when it is one of `accepted`.
std::optional<std::string> one_of(const json::Json& object, const char* key,
                                  std::initializer_list<std::string_view> accepted) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // Trimming comes before the comparison, which is case-sensitive: " high " becomes "high" and
  // passes, while "High" is dropped as if the option were absent.
  std::string value(util::trim_unicode(it->get_ref<const std::string&>()));
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) return std::nullopt;
  return value;
}

// An empty optional means the field is left out of the request, so the service applies its own
// default. n and size carry defaults because they are sent every time.
struct Params {
  std::string prompt;
  std::uint64_t n = 1;
  std::string size = "1024x1024";
  std::optional<std::string> quality, output_format, background, moderation;
  std::optional<std::uint64_t> output_compression;
};

// Nothing here fails: an option that is missing or of the wrong type keeps its default. {"n": -2,
// "quality": "best"} gives n 1 and no quality.
Params read_params(const json::Json& object) {
  Params p;
  if (!object.is_object()) return p;
  if (auto it = object.find("prompt"); it != object.end() && it->is_string()) p.prompt = it->get<std::string>();
  if (auto it = object.find("n"); it != object.end())
    if (auto n = non_negative_integer(*it)) p.n = *n;
  if (auto it = object.find("size"); it != object.end() && it->is_string()) p.size = it->get<std::string>();
  p.quality = one_of(object, "quality", {"low", "medium", "high", "auto"});
  p.output_format = one_of(object, "output_format", {"png", "jpeg", "webp"});
  // A value of the wrong kind becomes empty here; the upper bound is applied later, in
  // request_fields.
  if (auto it = object.find("output_compression"); it != object.end()) p.output_compression = non_negative_integer(*it);
  p.background = one_of(object, "background", {"transparent", "opaque", "auto"});
  p.moderation = one_of(object, "moderation", {"low", "auto"});
  return p;
}

// The request fields in their fixed order, as (name, JSON value).
std::vector<std::pair<std::string, json::Json>> request_fields(const Params& p, const std::string& model) {
  // These four go out on every call; the fields below are added only when set.
  std::vector<std::pair<std::string, json::Json>> fields{
      {"model", model}, {"prompt", p.prompt}, {"n", p.n}, {"size", p.size}};
  if (p.quality) fields.emplace_back("quality", *p.quality);
  if (p.output_format) fields.emplace_back("output_format", *p.output_format);
  // Compression is sent only beside an explicit format other than png. With jpeg, 250 is lowered
  // to 100; with png, or with no format given, the value is left out.
  if (p.output_format && *p.output_format != "png" && p.output_compression)
    fields.emplace_back("output_compression", std::min<std::uint64_t>(*p.output_compression, 100));
  // This model refuses a transparent background; every other takes it.
  if (p.background && !(model == "gpt-image-2" && *p.background == "transparent"))
    fields.emplace_back("background", *p.background);
  if (p.moderation) fields.emplace_back("moderation", *p.moderation);
  return fields;
}

// The key goes into a header line, where a line break would end the header early. Control
// characters other than tab are refused, and so is 127, while bytes from 128 up pass. An empty
// value passes too, so the caller tests for that first.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u != 127);
  });
}

// Both sides of the first slash must be non-empty and made of token characters. "image/png"
// passes; "image/" has no subtype, "a/b/c" fails on its second slash, and "image/png; q=1" fails
// on the semicolon.
bool valid_mime_type(std::string_view mime) {
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  auto token = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
  };
  return token(mime.substr(0, slash)) && token(mime.substr(slash + 1));
}

// The data is a plain string for a cancel notice and an object with "images" for a result. It is
// taken by value so that it can be moved into the event.
void emit_result(const EventSink& events, const std::string& conversation_id, json::Json data) {
  logger::log_debug(LogType::Image, "Emitting event",
                    fmt::format("event: {}, conversation_id: {}", RESULT_EVENT, conversation_id));
  events(RESULT_EVENT, json::Json{{"conversationId", conversation_id}, {"data", std::move(data)}});
}

// Picks code, type and message out of a JSON error body and falls back to the raw body when there
// is no such object to read. For {"error": "bad"} the code and type read "unknown" and the message
// is the whole body.
std::string api_error_text(const net::HttpResponse& response) {
  std::string status = net::status_with_reason(response.status);
  auto parsed = json::parse_peer_json(response.body);
  if (parsed && parsed->is_object() && parsed->contains("error")) {
    const auto& error = (*parsed)["error"];
    // The type tests run before the read, so a null code or an error that is itself a string gives
    // the fallback instead of an exception.
    auto text_of = [&](const char* key, std::string fallback) {
      if (error.is_object() && error.contains(key) && error[key].is_string()) return error[key].get<std::string>();
      return fallback;
    };
    return fmt::format("{} - Error: {}, Type: {}, Message: {}", status, text_of("code", "unknown"),
                       text_of("type", "unknown"), text_of("message", response.body));
  }
  return fmt::format("{} - {}", status, response.body);
}

// A response header as text; "unknown" when missing or not plain visible ASCII.
std::string header_text(const net::HttpResponse& response, std::string_view name) {
  auto value = response.header(name);
  // Tab is let through as well, and an empty value is returned as it is, because all_of holds when
  // there are no characters.
  if (!value || !std::all_of(value->begin(), value->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
      }))
    return "unknown";
  return std::string(*value);
}

}  // namespace

// Decides how generate builds an edit: a match sends up to 16 images in "image[]" parts, any other
// model sends one in "image". The prefix test lets new names that start with "gpt-image-" match
// without a change here.
bool is_gpt_image_model(std::string_view model) {
  return model.starts_with("gpt-image-") || model == "chatgpt-image-latest";
}

// The JSON branch returns from inside its own block, so everything after that block serves edits
// only. An empty message list, an unusable key or an unreadable image returns an error without
// emitting an event.
ImageResult OpenAiImageProvider::generate(const providers::ProviderRequest& request, const EventSink& events,
                                          const framework::CancellationToken& cancel) {
  std::string conversation = request.conversation_id.value_or("");
  if (request.messages.empty()) {
    logger::log_error(LogType::Image, "No generation request provided");
    return std::unexpected(std::string("No generation request provided"));
  }
  // Only the first message is read; later ones have no effect on the request.
  Params p = read_params(request.messages.front());
  logger::log_info(LogType::Image, "Image generation parameters",
                   fmt::format("prompt: {}, n: {}, size: {}", p.prompt, p.n, p.size));
  if (config_.apikey.empty()) {
    logger::log_error(LogType::Image, "API key is empty");
    return std::unexpected(std::string("API key is required for OpenAI image generation"));
  }
  if (!valid_header_value(config_.apikey))
    return std::unexpected(std::string("API key holds characters that cannot be sent in a header"));
  // The fallback has to be settled before request_fields runs, because the background rule there
  // depends on the final model name.
  std::string model = config_.model.empty() ? std::string("gpt-image-2") : config_.model;
  logger::log_info(LogType::Image, "📸 OpenAI Model Selection",
                   fmt::format("config.model: '{}' → actual_model: '{}'", config_.model, model));
  auto fields = request_fields(p, model);
  json::Json body = json::Json::object();
  // The same list later fills the edit form, so a new option needs adding in request_fields only.
  // Here the values keep their JSON types, so n stays a number.
  for (const auto& [name, value] : fields) body[name] = value;

  // Last look at the token before image files are read and the request goes out.
  if (cancel.is_cancelled()) {
    logger::log_info(LogType::Image, "Request cancelled.", fmt::format("conversation_id: {}", conversation));
    emit_result(events, conversation, "Request cancelled.");
    return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
  }
  // The two arms of the conditional differ in value category, so the result is a temporary copy of
  // the list. Binding it to a const reference keeps it alive until the method returns.
  const auto& images = request.images ? *request.images : std::vector<providers::ImageInput>{};
  bool edit = !images.empty();
  std::string origin = providers::openai_responses::openai_api_origin();
  std::string url = origin + (edit ? "/v1/images/edits" : "/v1/images/generations");
  logger::log_info(LogType::Image, "🎯 IMAGE MODE DETECTED",
                   fmt::format("mode: {}, endpoint: {}, model: {}, images_provided: {}", edit ? "EDIT" : "GENERATION",
                               url, model, images.size()));
  net::HttpRequest http_request;
  http_request.url = url;
  http_request.headers.push_back({"Authorization", "Bearer " + config_.apikey});

  if (!edit) {
    http_request.headers.push_back({"Content-Type", "application/json"});
    http_request.body = body.dump();
    logger::log_info(LogType::Image, "🚀 Sending request to OpenAI",
                     fmt::format("URL: {}, Model: '{}', Headers: Authorization present: true", url, model));
    logger::log_debug(LogType::Image, "OpenAI Image Request Body", body.dump(2));
    auto response = http_.send(http_request, &cancel);
    // A stopped transfer also arrives as a failed send. Asking the token first reports it as a
    // cancel and not as a network error.
    if (!response) {
      if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
      std::string text = "Failed to send request: " + http_error_text(response.error());
      logger::log_error(LogType::Image, "Request failed", text);
      return std::unexpected(text);
    }
    logger::log_debug(LogType::Image, "OpenAI response received",
                      fmt::format("Status: {}, Headers: Content-Type: {}, Content-Length: {}",
                                  net::status_with_reason(response->status), header_text(*response, "content-type"),
                                  header_text(*response, "content-length")));
    if (response->status < 200 || response->status > 299) {
      std::string text = api_error_text(*response);
      logger::log_error(LogType::Image, "OpenAI API error - detailed",
                        fmt::format("Status: {}, URL: {}, Model: {}, Request: {}, Error: {}", response->status, url,
                                    model, body.dump(2), text));
      // The scheme is put in front of the key above, so a key stored with "Bearer " already in it
      // would be sent with the word twice. The log shows that, and the length, without showing the
      // key.
      if (response->status == 401)
        logger::log_error(LogType::Image, "Authentication failed",
                          fmt::format("API key length: {}, starts with 'Bearer ': {}", config_.apikey.size(),
                                      config_.apikey.starts_with("Bearer ")));
      return std::unexpected(text);
    }
    // The cancel may come after the transfer has finished. The answer is then dropped unparsed,
    // and the listener gets a notice in place of images.
    if (cancel.is_cancelled()) {
      logger::log_info(LogType::Image, "Image generation cancelled after request",
                       fmt::format("conversation_id: {}", conversation));
      emit_result(events, conversation, "[Response cancelled]");
      return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
    }
    auto parsed = json::parse_peer_json(response->body);
    if (!parsed) {
      std::string text = "Failed to parse response: " + parsed.error();
      logger::log_error(LogType::Image, "Failed to parse response", text);
      return std::unexpected(text);
    }
    logger::log_debug(LogType::Image, "Response received", fmt::format("size: {} bytes", response->body.size()));
    {
      // No image data reaches the log: only its place is shown.
      json::Json shown = *parsed;
      if (shown.contains("data") && shown["data"].is_array())
        for (auto& entry : shown["data"])
          if (entry.is_object() && entry.contains("b64_json")) entry["b64_json"] = "[REDACTED]";
      logger::log_debug(LogType::Image, "Response parsed successfully", shown.dump());
    }
    std::vector<std::string> out;
    // contains is false for anything but an object, so an answer that is a bare array or number
    // ends up as an invalid structure and does not throw.
    bool valid = parsed->contains("data") && (*parsed)["data"].is_array();
    std::size_t total = valid ? (*parsed)["data"].size() : 0;
    if (valid) {
      for (const auto& entry : (*parsed)["data"]) {
        // Inline data wins when an entry has both forms. The list can therefore mix base64 text
        // and URLs, and a reader has to tell them apart.
        if (entry.is_object() && entry.contains("b64_json") && entry["b64_json"].is_string()) {
          logger::log_debug(LogType::Image, "Found b64_json image",
                            fmt::format("length: {} chars", entry["b64_json"].get_ref<const std::string&>().size()));
          out.push_back(entry["b64_json"].get<std::string>());
        } else if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) {
          logger::log_debug(LogType::Image, "Found URL image", "url: " + entry["url"].get<std::string>());
          out.push_back(entry["url"].get<std::string>());
        } else {
          logger::log_warning(LogType::Image, "Image entry missing both b64_json and url");
        }
      }
    }
    // The two counts differ when entries were skipped: one inline image, one URL and one entry
    // with neither give a total of 3 and 2 processed.
    logger::log_info(LogType::Image, "Image processing complete",
                     fmt::format("Total images in response: {}, Successfully processed: {}, Response structure: {}",
                                 total, out.size(), valid ? "valid array" : "invalid structure"));
    logger::log_info(LogType::Image, "Image generation successful", fmt::format("generated: {} images", out.size()));
    // An empty list is still emitted and returned as a success.
    emit_result(events, conversation, json::Json{{"images", out}});
    return out;
  }

  logger::log_info(LogType::Image, "🖼️ ENTERING IMAGE EDIT WORKFLOW",
                   fmt::format("images_to_edit: {}, prompt: '{}'", images.size(), p.prompt));
  bool gpt = is_gpt_image_model(model);
  // Checked before any file is read, so a request with 17 images costs no disk work.
  if (gpt && images.size() > 16)
    return std::unexpected(std::string("OpenAI GPT Image edits support up to 16 input images"));
  std::vector<net::MultipartField> form;
  // Form parts are text, so strings are taken without the quotes that dump would add: size becomes
  // 1024x1024, and the number 1 becomes "1".
  for (const auto& [name, value] : fields)
    form.push_back({name, value.is_string() ? value.get<std::string>() : value.dump(), std::nullopt, std::nullopt});
  std::string part_name = gpt ? "image[]" : "image";
  std::size_t sending = gpt ? images.size() : 1;
  if (!gpt && images.size() > 1)
    logger::log_warning(LogType::Image, "Multiple images provided for non-GPT image edit - using first image only");
  for (std::size_t i = 0; i < sending; ++i) {
    const auto& image = images[i];
    logger::log_info(LogType::Image, "📁 Reading image file for editing",
                     fmt::format("path: {}, mime_type: {}", image.path, image.mime_type));
    // One unreadable file ends the whole edit; nothing has been sent at this point.
    auto bytes = read_reference_image(image.path);
    if (!bytes) {
      std::string text = fmt::format("Failed to read image file: {}", image.path);
      logger::log_error(LogType::Image, "❌ Failed to read image file for edit", text);
      return std::unexpected(text);
    }
    // The type is written into the header of its form part, so it must be well formed before it
    // goes in.
    if (!valid_mime_type(image.mime_type))
      return std::unexpected(
          fmt::format("Failed to create multipart part for {}: invalid MIME type '{}'", image.path, image.mime_type));
    // The size has to be logged before the push below, which moves the bytes out.
    logger::log_info(LogType::Image, "✅ Successfully read image for editing",
                     fmt::format("{} bytes from {}", bytes->size(), image.path));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    // "/tmp/a.png" has its last slash at 4 and gives "a.png".
    std::string file_name = image.path.substr(image.path.rfind('/') + 1);
    form.push_back({part_name, std::move(*bytes), file_name, image.mime_type});
    logger::log_info(LogType::Image, "📦 Added image to multipart form",
                     fmt::format("field_name: {}, file_name: {}", part_name, file_name));
  }
  // No Content-Type header is set on this path, since a multipart one must name the boundary that
  // separates the parts.
  http_request.multipart = std::move(form);
  logger::log_info(LogType::Image, "🚀 SENDING MULTIPART REQUEST TO OPENAI EDITS ENDPOINT",
                   fmt::format("url: {}, model: '{}', prompt_length: {}, image_count: {}", url, model, p.prompt.size(),
                               images.size()));
  auto response = http_.send(http_request, &cancel);
  if (!response) {
    if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
    std::string text = "Failed to send multipart request: " + http_error_text(response.error());
    logger::log_error(LogType::Image, "❌ Multipart request failed", text);
    return std::unexpected(text);
  }
  logger::log_info(LogType::Image, "📡 Received response from OpenAI edits endpoint",
                   "status: " + net::status_with_reason(response->status));
  // Edit errors carry the body as it came, without the code and type that the JSON branch picks
  // out.
  if (response->status < 200 || response->status > 299) {
    std::string text = fmt::format("OpenAI API error: {} - {}", net::status_with_reason(response->status), response->body);
    logger::log_error(LogType::Image, "❌ OpenAI edits API error", text);
    return std::unexpected(text);
  }
  auto parsed = json::parse_peer_json(response->body);
  if (!parsed) return std::unexpected("Failed to parse edit response: " + parsed.error());
  std::vector<std::string> out;
  // Only inline data is collected from an edit; entries of any other shape are passed over without
  // a log line.
  if (parsed->contains("data") && (*parsed)["data"].is_array())
    for (const auto& entry : (*parsed)["data"])
      if (entry.is_object() && entry.contains("b64_json") && entry["b64_json"].is_string())
        out.push_back(entry["b64_json"].get<std::string>());
  logger::log_info(LogType::Image, "🎉 IMAGE EDIT SUCCESSFUL", fmt::format("generated: {} edited images", out.size()));
  emit_result(events, conversation, json::Json{{"images", out}});
  return out;
}

}  // namespace zarvo::image_generation
