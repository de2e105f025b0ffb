/*
 * Turns the page's speech command into one request to OpenAI's speech endpoint and returns the
 * audio as base64 inside a JSON answer. speak_command resolves and checks the arguments, registers
 * a cancellation token under the conversation id, and then lets generate_openai_speech do the
 * network call. Progress reaches the page through an emitter callback, while the result or error
 * text goes back as the return value, so a silent call still gets its answer.
 */
#include "commands/ai/speech.h"

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/ai/ai_logging.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/stream_emitter.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "logger/logger.h"
#include "net/http_client.h"
#include "util/base64.h"
#include "util/text.h"

namespace zarvo::commands::ai {

namespace {

using json::Json;
using logger::LogType;

// The position here is the numeric value of SpeechVoice, and parse_speech_voice casts it back, so
// both orders must change together. Entries must be lower case, because they are compared with
// lowered input.
constexpr std::string_view VOICES[] = {"alloy", "echo", "fable", "onyx", "nova", "shimmer", "ash", "sage", "coral"};
// Ordered as AudioFormat. The completion event carries this capitalized form; the request, the
// answer and the argument matching use the lower-case form derived from it.
constexpr std::string_view FORMATS[] = {"Mp3", "Opus", "Aac", "Flac", "Wav", "Pcm"};

}  // namespace

std::string_view speech_model_name(SpeechModel model) {
  // Ordered as SpeechModel: Gpt4oMiniTts has value 2 and gives "gpt-4o-mini-tts". The text goes
  // into the request body as it stands.
  static constexpr std::string_view NAMES[] = {"tts-1", "tts-1-hd", "gpt-4o-mini-tts"};
  return NAMES[static_cast<std::size_t>(model)];
}
std::string_view speech_voice_name(SpeechVoice voice) { return VOICES[static_cast<std::size_t>(voice)]; }
std::string_view audio_format_name(AudioFormat format) { return FORMATS[static_cast<std::size_t>(format)]; }
std::string audio_format_lower(AudioFormat format) { return util::to_lower_unicode(audio_format_name(format)); }

// Matches without regard to case: "Nova" is lowered to "nova", found at index 4 and returned as
// SpeechVoice::Nova.
std::expected<SpeechVoice, std::string> parse_speech_voice(std::string_view voice) {
  std::string lowered = util::to_lower_unicode(voice);
  for (std::size_t i = 0; i < std::size(VOICES); ++i) {
    if (VOICES[i] == lowered) return static_cast<SpeechVoice>(i);
  }
  // Quotes the voice as the caller wrote it, not the lowered copy.
  return std::unexpected(fmt::format("Invalid voice: {}", voice));
}

std::expected<void, std::string> validate_speech_request(const SpeechRequest& request) {
  // Counts characters rather than bytes, so 4096 two-byte letters (8192 bytes) still pass and 4097
  // characters of any width fail.
  if (util::utf8_char_count(request.input) > 4096) return std::unexpected("Input text exceeds 4096 characters");
  // Both bounds are accepted. The negated form also refuses NaN, for which each comparison is
  // false; testing for "below or above" would let it through.
  if (!(request.speed >= 0.25f && request.speed <= 4.0f)) return std::unexpected("Speed must be between 0.25 and 4.0");
  return {};
}

std::expected<SpeechResult, std::string> generate_openai_speech(const std::string& api_key,
                                                                const SpeechRequest& request,
                                                                const SpeechEventEmitter& emit,
                                                                const std::function<bool()>& is_cancelled) {
  Json body{{"model", speech_model_name(request.model)},
            {"input", request.input},
            {"voice", speech_voice_name(request.voice)},
            {"response_format", audio_format_lower(request.response_format)},
            {"speed", static_cast<double>(request.speed)}};
  logger::log_debug(LogType::Chat, "OpenAI TTS request body", json::dump(body));
  // A cancel seen here ends the call before anything is sent and emits no event; the caller learns
  // of it from the returned error alone.
  if (is_cancelled()) return std::unexpected("Text-to-speech cancelled");

  net::HttpRequest http;
  http.url = providers::openai_responses::openai_api_origin() + "/v1/audio/speech";
  http.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  http.body = json::dump(body);
  net::HttpClient client(providers::provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  auto response = client.send(http);
  if (!response) {
    // A failure of kind Body arose while the audio was being read; every other kind is reported as
    // a request error. The event and the return value carry the same text.
    std::string error = response.error().kind == net::HttpErrorKind::Body
                            ? fmt::format("Failed to read audio data: {}", response.error().message)
                            : fmt::format("Request error: {}", response.error().message);
    emit("openai-speech-error", Json{{"message", error}});
    return std::unexpected(error);
  }
  int status = response->status;
  if (status >= 200 && status < 300) {
    // Bound by reference so the audio can be moved into the result without a copy. Anything that
    // needs its bytes or size must run before that move.
    std::string& audio = response->body;
    logger::log_debug(LogType::Chat, "TTS audio bytes received", fmt::format("{} bytes", audio.size()));
    // Guards the fixed loop of 16 reads; shorter or equal bodies get no preview.
    if (audio.size() > 16) {
      std::string first = "[";
      for (std::size_t i = 0; i < 16; ++i) {
        if (i) first += ", ";
        // The cast keeps bytes above 127 from printing as negative numbers where char is signed:
        // 0xFF gives 255, not -1.
        first += std::to_string(static_cast<unsigned char>(audio[i]));
      }
      logger::log_debug(LogType::Chat, "TTS audio first 16 bytes", first + "]");
    }
    emit("openai-speech-complete",
         Json{{"status", "success"}, {"format", audio_format_name(request.response_format)}, {"size", audio.size()}});
    SpeechResult result;
    result.audio = std::move(audio);
    result.metadata = Json{{"model", speech_model_name(request.model)},
                           {"voice", speech_voice_name(request.voice)},
                           {"speed", static_cast<double>(request.speed)}};
    result.format = request.response_format;
    return result;
  }
  auto parsed = json::parse_peer_json(response->body);
  // An unparsable body is replaced by an object whose "error" is a string, so the lookup below
  // finds no message and the fixed texts apply.
  Json details = parsed ? std::move(*parsed) : Json{{"error", "Unknown error"}};
  const Json* message = nullptr;
  // Each level is tested before the next is read, so an error of another shape leaves message
  // null. The pointer refers into details, which must stay unchanged until the text has been
  // copied out.
  if (details.is_object() && details.contains("error") && details["error"].is_object() &&
      details["error"].contains("message") && details["error"]["message"].is_string()) {
    message = &details["error"]["message"];
  }
  std::string error;
  // The server's own message is used for 400 and for statuses with no branch of their own, such as
  // 404. For 401, 429 and 5xx a fixed text replaces it, but the event's details still hold the
  // parsed body.
  if (status == 400) error = message ? message->get<std::string>() : "Invalid request parameters";
  else if (status == 401) error = "Invalid API key or unauthorized access";
  else if (status == 429) error = "Rate limit exceeded. Please try again later";
  else if (status >= 500 && status <= 599) error = "OpenAI service error. Please try again later";
  else error = message ? message->get<std::string>() : "Unknown error occurred";
  emit("openai-speech-error", Json{{"message", error}, {"status", status}, {"details", details}});
  return std::unexpected(error);
}

framework::CommandResult speak_command(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto apikey = a.required<std::string>("apikey");
  auto text = a.required<std::string>("text");
  auto voice_text = a.required<std::string>("voice");
  auto model = a.optional<std::string>("model");
  auto speed = a.optional<float>("speed");
  auto format = a.optional<std::string>("responseFormat");
  auto conversation_id = a.required<std::string>("conversationId");
  auto silent = a.required<bool>("silent");
  if (!a) return a.failure();

  auto voice = parse_speech_voice(voice_text);
  if (!voice) return framework::fail(std::move(voice.error()));
  SpeechRequest request;
  request.input = std::move(text);
  request.voice = *voice;
  // Whole texts are compared, so "tts-1-hd" does not match "tts-1". A missing or unknown model
  // selects Gpt4oMiniTts.
  request.model = model == "tts-1" ? SpeechModel::Tts1 : model == "tts-1-hd" ? SpeechModel::Tts1Hd : SpeechModel::Gpt4oMiniTts;
  request.response_format = AudioFormat::Mp3;
  // Starts at 1 because Mp3 is already the default. "wav" matches index 4 and selects Wav; a
  // missing, unknown or capitalized format keeps Mp3.
  for (std::size_t i = 1; i < std::size(FORMATS); ++i) {
    if (format && *format == audio_format_lower(static_cast<AudioFormat>(i))) request.response_format = static_cast<AudioFormat>(i);
  }
  request.speed = speed.value_or(1.0f);
  // Runs before the registration, so a refused request never creates a cancellation token.
  if (auto valid = validate_speech_request(request); !valid) return framework::fail(std::move(valid.error()));

  providers::CancellationKey key{providers::cancel_kind_speech, conversation_id};
  // Held in an optional so it can be ended by reset() at a chosen point; leaving the scope early
  // by an exception ends it too.
  std::optional<providers::CancellationRegistration> registration;
  registration.emplace(providers::CancellationRegistry::global(), key);
  logger::log_info(LogType::Chat,
                   fmt::format("[CANCEL_DEBUG] Created cancellation token for TTS: {}", cancellation_key_text(key)));
  const framework::AppHandle* app = call.app;
  SpeechEventEmitter emit = [app, silent](std::string_view event, const Json& payload) {
    // A failed emit never fails the call.
    if (!silent && app) (void)app->emit_json(event, payload);
  };
  framework::CancellationToken token = registration->token();
  auto result = generate_openai_speech(apikey, request, emit, [token] { return token.is_cancelled(); });
  // Released before the result is inspected, so success and failure share one cleanup and the log
  // line below follows the actual release.
  registration.reset();
  logger::log_info(LogType::Chat,
                   fmt::format("[CANCEL_DEBUG] Cleaned up cancellation token for TTS: {}", cancellation_key_text(key)));
  if (!result) return framework::fail(std::move(result.error()));
  // JSON strings cannot hold arbitrary bytes, hence the base64. Absent optional values are written
  // as null, so all four keys are present in every answer.
  Json answer{{"format", audio_format_lower(result->format)},
              {"base64", util::base64_encode(result->audio)},
              {"duration_ms", result->duration_ms ? Json(*result->duration_ms) : Json(nullptr)},
              {"metadata", result->metadata ? *result->metadata : Json(nullptr)}};
  return framework::ok_json(answer);
}

}  // namespace zarvo::commands::ai
