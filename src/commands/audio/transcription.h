#pragma once
// A finished recording turned into text by OpenAI's or Groq's transcription
// endpoint; the outcome reaches the page as one event that also carries the
// recording's bytes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace zarvo::commands::audio {

inline constexpr std::string_view TRANSCRIPTION_RESULT_EVENT = "transcription_result";
inline constexpr std::string_view TRANSCRIPTION_ERROR_EVENT = "transcription_error";

// Sends one event to the page: its name and its payload as JSON text.
using AudioEventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

struct TranscriptionRequest {
  std::string api_key;
  std::string wav_path;
  std::string mode;  // "openai" or "groq"
  std::optional<std::string> vocabulary;
  std::optional<std::string> language;
};

// Connect within 30 s, the whole exchange within 300 s, answers up to 16 MiB.
net::HttpClientOptions transcription_client_options();

// The "transcription_result" payload, written straight as text: a long
// recording's bytes would make a JSON tree of millions of numbers.
std::string transcription_result_payload(std::string_view text, std::string_view audio);

// The whole task: reads the file, posts it, emits the result or the error,
// and deletes the file after a successful transcription.
void transcribe_audio(const TranscriptionRequest& request, const AudioEventSink& emit,
                      const net::HttpClientOptions& options = transcription_client_options());

}  // namespace zarvo::commands::audio
