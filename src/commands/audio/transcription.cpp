/*
 * Sends a finished recording to one of two transcription services and reports the outcome to the
 * page as one event. The work runs in the caller's thread, in a fixed order: read the whole file,
 * build the form, send it, check the status, parse the answer, delete the file, emit the result. A
 * failure before the deletion leaves through emit_error with the recording still on disk. The
 * file's bytes stay in memory throughout, because the result event carries them after the file is
 * gone.
 */
#include "commands/audio/transcription.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/groq/groq_provider.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "util/atomic_file.h"
#include "util/console.h"

namespace zarvo::commands::audio {

namespace {

// A transcription answer is a short JSON object; anything far larger is no answer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
// A recording larger than the services take is not sent at all.
constexpr std::size_t kMaxRecordingBytes = std::size_t{512} << 20;

// Returns nothing so that callers can write `return emit_error(...)` and end with exactly one
// event. The message may quote a service's answer, so it is escaped rather than pasted into the
// JSON.
void emit_error(const AudioEventSink& emit, std::string_view error) {
  util::print_console_line(fmt::format("❌ Transcription error: {}", error));
  std::string payload = R"({"error":)";
  json::append_quoted(payload, error);
  payload += "}";
  emit(TRANSCRIPTION_ERROR_EVENT, payload);
}

// The body's own error message ({"error":{"message":...}} or {"error":"..."}),
// else the body itself.
std::string failure_detail(const std::string& body) {
  // {"error":{"message":"bad key"}} gives "bad key". An HTML error page, or an error object
  // without a string message, falls through to the whole body.
  if (auto parsed = json::parse_peer_json(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end()) {
      if (error->is_string()) return error->get<std::string>();
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
    }
  }
  return body;
}

}  // namespace

net::HttpClientOptions transcription_client_options() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::seconds(300);
  // Caps the answer only; the upload has its own limit, kMaxRecordingBytes.
  options.max_body_bytes = kMaxAnswerBytes;
  return options;
}

std::string transcription_result_payload(std::string_view text, std::string_view audio) {
  // The exact size first: one allocation, no slack (a 5-minute recording
  // makes about 100 MB of text).
  std::size_t digits_total = audio.empty() ? 0 : audio.size() - 1;  // the commas
  // Counts the decimal digits of each byte: 7, 42 and 200 take 1 + 2 + 3 digits plus 2 commas, the
  // 8 characters of "7,42,200". Read as unsigned, since a signed char would make bytes from 128 up
  // negative.
  for (unsigned char v : audio) digits_total += v >= 100 ? 3 : v >= 10 ? 2 : 1;
  std::string out;
  out.reserve(digits_total + text.size() * 6 + 96);
  out += R"({"text":)";
  json::append_quoted(out, text);
  out += R"(,"audioData":[)";
  char digits[4];
  for (std::size_t i = 0; i < audio.size(); ++i) {
    unsigned v = static_cast<unsigned char>(audio[i]);
    std::size_t n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    // The test is on the whole value, not on the digit, so an inner zero is kept: 105 gives '1',
    // '0', '5'.
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    if (i) out.push_back(',');
    out.append(digits, n);
  }
  out += R"(],"audioSize":)";
  out += std::to_string(audio.size());
  out += R"(,"mimeType":"audio/wav"})";
  return out;
}

void transcribe_audio(const TranscriptionRequest& request, const AudioEventSink& emit,
                      const net::HttpClientOptions& options) {
  util::print_console_line(fmt::format("🎙️ Transcribing {} (language: {})", request.wav_path,
                                       request.language.value_or("en")));
  // Only picks the wording of the error: a file that is not there, or one that could not be read.
  bool missing = false;
  auto audio = util::read_whole_file(request.wav_path, &missing);
  if (!audio) {
    return emit_error(emit, fmt::format("{}{}", missing ? "Failed to open audio file: " : "Failed to read audio file: ",
                                        audio.error()));
  }
  if (audio->size() > kMaxRecordingBytes) {
    return emit_error(emit, fmt::format("Failed to read audio file: larger than {} bytes", kMaxRecordingBytes));
  }
  // Any mode but "openai" gets the second model here; modes other than the two known ones are
  // turned away below, before anything is sent.
  std::string model = request.mode == "openai" ? "gpt-4o-mini-transcribe" : "whisper-large-v3";
  net::HttpRequest http;
  http.method = "POST";
  if (request.mode == "groq") {
    http.url = providers::groq::groq_api_origin() + "/openai/v1/audio/transcriptions";
  } else if (request.mode == "openai") {
    http.url = providers::openai_responses::openai_api_origin() + "/v1/audio/transcriptions";
  } else {
    return emit_error(emit, "Invalid transcription mode");
  }
  http.headers.push_back({"Authorization", "Bearer " + request.api_key});
  std::vector<net::MultipartField> form;
  // The bytes are not moved into the form, as the result event needs them again. The service sees
  // a fixed file name, not the recording's own.
  form.push_back({"file", *audio, "audio.wav", "audio/wav"});
  form.push_back({"model", model, std::nullopt, std::nullopt});
  if (request.vocabulary) form.push_back({"prompt", *request.vocabulary, std::nullopt, std::nullopt});
  // Without a language the field is left out altogether; the "en" in the console line above is for
  // display only.
  if (request.language) form.push_back({"language", *request.language, std::nullopt, std::nullopt});
  http.multipart = std::move(form);

  // The exit cancels every token: a transfer still waiting on the service
  // when the user quits ends at once, rather than holding the exit.
  framework::CancellationToken exit_cancel;
  auto response = net::HttpClient(options).send(http, &exit_cancel);
  if (!response) {
    // Tells an answer that broke off while being read from a request that failed earlier.
    if (response.error().kind == net::HttpErrorKind::Body) {
      return emit_error(emit, "Failed to read response: " + response.error().message);
    }
    return emit_error(emit, "Failed to send transcription request: " + response.error().message);
  }
  // A refused key or an exhausted quota is a failure, not an empty
  // transcript: the recording stays for another try.
  if (response->status < 200 || response->status > 299) {
    return emit_error(emit,
                      fmt::format("Transcription failed ({}): {}", response->status, failure_detail(response->body)));
  }
  auto parsed = json::parse_peer_json(response->body);
  if (!parsed) return emit_error(emit, "Failed to parse response JSON: " + parsed.error());
  std::string text;
  // An object without a string "text" leaves the text empty and still takes the success path.
  if (parsed->is_object()) {
    auto member = parsed->find("text");
    if (member != parsed->end() && member->is_string()) text = member->get<std::string>();
  }
  // Done only once the answer has parsed, so a failed attempt keeps its recording. A failed
  // deletion is just a warning: the transcript is still delivered.
  if (::unlink(request.wav_path.c_str()) != 0) {
    util::print_console_line(fmt::format("⚠️ Could not delete {}: {}", request.wav_path, std::strerror(errno)));
  }
  util::print_console_line(fmt::format("✅ Transcription of {} characters", text.size()));
  emit(TRANSCRIPTION_RESULT_EVENT, transcription_result_payload(text, *audio));
}

}  // namespace zarvo::commands::audio
