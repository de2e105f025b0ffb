/*
 * Turns an image request into a Replicate prediction and waits for its outcome. The first message
 * supplies the input fields, replicate_predictions_path derives the path from the configured
 * model, and the answer to the creating request names the status URL that is then polled with the
 * same key. origin_of ties that URL to the configured origin before the first poll. Failures come
 * back as error texts in the result, while progress and the finished images also go out through
 * the event sink. Cancellation is looked at before the creating request, after a failed send and
 * during the pauses.
 */
#include "commands/image_generation/replicate_image_client.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "net/url.h"

namespace zarvo::image_generation {

namespace {

// Traces of this client go to the diagnostic stream; standard output
// carries the bridge's answers.
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

// "scheme://host[:port]" of a normalised absolute URL.
std::optional<std::string> origin_of(std::string_view url) {
  auto normalised = net::parse_absolute_url(url);
  if (!normalised) return std::nullopt;
  auto scheme_end = normalised->find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  // The search starts behind "://", so those slashes do not end the origin: for an https URL
  // scheme_end is 5 and the search begins at 8. Without a path, query or fragment the result is
  // npos, and substr keeps the whole text.
  auto path = normalised->find_first_of("/?#", scheme_end + 3);
  return normalised->substr(0, path);
}

// Decides whether an owner or model name can stand in the URL as one path segment without
// escaping. An empty part, "." and ".." are refused because they would change which path the URL
// names.
bool safe_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
    // isalnum is undefined for negative values other than EOF, which a byte above 127 becomes
    // where char is signed; the cast prevents that.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::string replicate_api_origin() {
  const char* base = std::getenv("ZARVO_REPLICATE_BASE_URL");
  // An empty variable counts as unset. Trailing slashes are cut off below because the predictions
  // path brings its own leading slash.
  std::string origin = (base && *base) ? std::string(base) : std::string("https://api.replicate.com");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::chrono::milliseconds replicate_poll_pause() {
  const char* value = std::getenv("ZARVO_REPLICATE_POLL_PAUSE_MS");
  if (value && *value) {
    char* end = nullptr;
    long ms = std::strtol(value, &end, 10);
    // strtol leaves end at the first character it did not take, so "250ms" fails the '\0' test and
    // the 5 s default applies. Negative values, values above a minute and overflowing ones, which
    // come back as LONG_MAX or LONG_MIN, fall back the same way. 0 is accepted.
    if (end && *end == '\0' && ms >= 0 && ms <= 60'000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(5);
}

std::optional<std::string> replicate_predictions_path(std::string_view model) {
  // The FLUX models under their bare names, as users write them, belong to
  // one owner; any other bare name stays refused.
  static constexpr std::string_view FLUX_OWNER = "black-forest-labs";
  static constexpr std::string_view BARE_FLUX[] = {"flux-pro",         "flux-1.1-pro",     "flux-1.1-pro-ultra",
                                                   "flux-dev",         "flux-schnell",     "flux-kontext-pro",
                                                   "flux-kontext-max", "flux-kontext-dev"};
  // The match is exact, case included: "flux-dev" gives
  // "/v1/models/black-forest-labs/flux-dev/predictions", while "FLUX-dev" goes on to the slash
  // test and is refused there.
  if (std::find(std::begin(BARE_FLUX), std::end(BARE_FLUX), model) != std::end(BARE_FLUX)) {
    return fmt::format("/v1/models/{}/{}/predictions", FLUX_OWNER, model);
  }
  // The first slash splits. A second one stays in the name, where safe_name refuses it, as it does
  // the colon in "owner/name:version".
  auto slash = model.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = model.substr(0, slash), name = model.substr(slash + 1);
  if (!safe_name(owner) || !safe_name(name)) return std::nullopt;
  return fmt::format("/v1/models/{}/{}/predictions", owner, name);
}

ImageResult ReplicateImageProvider::generate(const providers::ProviderRequest& request, const EventSink& events,
                                             const framework::CancellationToken& cancel) {
  if (request.messages.empty()) return std::unexpected(std::string("No generation request provided"));
  const json::Json& params = request.messages.front();
  trace("📝 Request message: {}", params.dump());
  // The model's own predictions path: a FLUX name must not silently reach
  // some other model.
  auto path = replicate_predictions_path(config_.model);
  if (!path)
    return std::unexpected(fmt::format("Replicate model must be named owner/model, for example "
                                       "black-forest-labs/flux-1.1-pro: {}",
                                       config_.model));
  // A prompt that is missing or not a string is sent as an empty string.
  json::Json input{{"prompt", params.is_object() && params.contains("prompt") && params["prompt"].is_string()
                                  ? params["prompt"].get<std::string>()
                                  : std::string()}};
  if (params.is_object()) {
    // Optional fields are copied when they have the expected JSON type; with another type they are
    // left out without an error.
    if (params.contains("aspect_ratio") && params["aspect_ratio"].is_string()) input["aspect_ratio"] = params["aspect_ratio"];
    if (params.contains("raw") && params["raw"].is_boolean()) input["raw"] = params["raw"];
    // An unsigned seed above INT64_MAX is left out, as the signed read could not hold it. Other
    // seeds keep their low 32 bits, read as signed: 4294967295 becomes -1 and 4294967296 becomes
    // 0.
    if (params.contains("seed") && params["seed"].is_number_integer() &&
        (!params["seed"].is_number_unsigned() || params["seed"].get<std::uint64_t>() <= INT64_MAX))
      input["seed"] = static_cast<std::int32_t>(static_cast<std::uint32_t>(params["seed"].get<std::int64_t>()));
  }
  // These two are fixed here and not taken from the request, so a caller's own values for them
  // have no effect.
  input["safety_tolerance"] = 2;
  input["output_format"] = "jpg";
  json::Json body{{"input", input}};
  // Read from the environment once per call, so the request URL and the later origin check use the
  // same value.
  std::string origin = replicate_api_origin();
  std::string url = origin + *path;
  trace("🚀 Sending request to Replicate:\n  URL: {}\n  Body: {}", url, body.dump(2));
  if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));

  net::HttpRequest create;
  create.url = url;
  // "Prefer: wait" asks Replicate to hold the answer back until the prediction is done or a time
  // limit passes. The polling below runs in either case, since the status in this first answer is
  // not looked at.
  create.headers = {{"Authorization", "Bearer " + config_.apikey}, {"Content-Type", "application/json"}, {"Prefer", "wait"}};
  create.body = body.dump();
  auto response = http_.send(create, &cancel);
  if (!response) {
    // The token was handed to send, so a failure while it is set is reported as a cancellation and
    // not as a network error.
    if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
    return std::unexpected("Failed to send request: " + http_error_text(response.error()));
  }
  trace("📥 Response status: {}", net::status_with_reason(response->status));
  if (response->status < 200 || response->status > 299) {
    trace("❌ Error response: {}", response->body);
    return std::unexpected("API error: " + response->body);
  }
  auto prediction = json::parse_peer_json(response->body);
  if (!prediction) return std::unexpected("Failed to parse response JSON: " + prediction.error());
  // Points into prediction, which lives to the end of the call. It stays null when urls.get is
  // missing or has another type.
  const json::Json* get = nullptr;
  if (prediction->is_object() && prediction->contains("urls") && (*prediction)["urls"].is_object() &&
      (*prediction)["urls"].contains("get") && (*prediction)["urls"]["get"].is_string())
    get = &(*prediction)["urls"]["get"];
  if (!get) {
    trace("❌ No get URL found in response");
    return std::unexpected(std::string("No prediction URL found"));
  }
  std::string status_url = get->get<std::string>();
  // The key is sent only where it was meant to go.
  if (origin_of(status_url) != origin_of(origin))
    return std::unexpected("Prediction status URL is outside the Replicate API: " + status_url);
  trace("🔗 Get URL: {}", status_url);
  // Sent once, before the first poll; the loop adds no progress events of its own.
  events("replicate-image-progress", json::Json{{"status", "processing"}, {"message", "Processing image..."}});

  net::HttpRequest poll;
  poll.method = "GET";
  poll.url = status_url;
  poll.headers = {{"Authorization", "Bearer " + config_.apikey}};
  for (int attempt = 0;; ++attempt) {
    // attempt counts from 0, so up to 60 requests go out and the next round ends here. Each
    // unfinished answer is followed by a pause, so the 5 s default gives about 300 s plus the time
    // of the requests.
    if (attempt >= REPLICATE_POLL_ATTEMPTS) {
      trace("⏰ Prediction timed out after {} attempts", REPLICATE_POLL_ATTEMPTS);
      return std::unexpected(std::string("Prediction timed out"));
    }
    trace("🔄 Checking prediction status (attempt {})", attempt + 1);
    auto status_response = http_.send(poll, &cancel);
    if (!status_response) {
      if (cancel.is_cancelled()) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
      return std::unexpected("Failed to get prediction status: " + http_error_text(status_response.error()));
    }
    auto document = json::parse_peer_json(status_response->body);
    if (!document) return std::unexpected("Failed to parse status JSON: " + document.error());
    if (!document->is_object() || !document->contains("status") || !(*document)["status"].is_string()) {
      trace("⚠️ No status field in response");
      return std::unexpected(std::string("Invalid status response"));
    }
    // "failed", "canceled" and "succeeded" end the loop; any other text counts as still running
    // and leads to the pause.
    std::string status = (*document)["status"].get<std::string>();
    if (status == "failed") {
      std::string reason = document->contains("error") && (*document)["error"].is_string()
                               ? (*document)["error"].get<std::string>()
                               : std::string("Unknown error");
      return std::unexpected("Prediction failed: " + reason);
    }
    if (status == "canceled") return std::unexpected(std::string("Prediction was canceled"));
    if (status == "succeeded") {
      // The output may be one string or an array, from which items that are not strings are
      // skipped. A missing output becomes null and ends in the error branch.
      const json::Json output = document->contains("output") ? (*document)["output"] : json::Json();
      std::vector<std::string> images;
      if (output.is_string()) {
        images.push_back(output.get<std::string>());
      } else if (output.is_array()) {
        for (const auto& item : output)
          if (item.is_string()) images.push_back(item.get<std::string>());
      } else {
        trace("❌ No valid output found in response");
        return std::unexpected(std::string("No valid output found in response"));
      }
      // A prediction that ends with no image is the model declining the
      // prompt (its safety checker, typically): an error, not an empty success.
      if (images.empty()) {
        trace("❌ Prediction succeeded without images");
        return std::unexpected(std::string("Replicate returned no images: the model declined the prompt"));
      }
      trace("✨ Final images: {}", json::Json(images).dump());
      events("replicate-image-result", json::Json{{"images", images}});
      return images;
    }
    trace("⏳ Status: {} - waiting...", status);
    // The pause wakes at once when the call is cancelled.
    if (cancel.wait_for(poll_pause_)) return std::unexpected(std::string(IMAGE_GENERATION_CANCELLED));
  }
}

}  // namespace zarvo::image_generation
