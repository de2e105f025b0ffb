/*
 * Describes a speech call as plain records and the steps between them: a SpeechRequest is
 * validated, sent, and answered by a SpeechResult or an error text. speak_command performs these
 * steps for the page.
 */
#pragma once
// The speech command and its OpenAI text-to-speech client.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.h"
#include "json/json.h"

namespace zarvo::commands::ai {

// The values of these three enums index the name tables in speech.cpp, so a new value needs a name
// at the same position there.
enum class SpeechModel { Tts1, Tts1Hd, Gpt4oMiniTts };
enum class SpeechVoice { Alloy, Echo, Fable, Onyx, Nova, Shimmer, Ash, Sage, Coral };
enum class AudioFormat { Mp3, Opus, Aac, Flac, Wav, Pcm };

std::string_view speech_model_name(SpeechModel model);
std::string_view speech_voice_name(SpeechVoice voice);
std::string_view audio_format_name(AudioFormat format);  // "Mp3" ... "Pcm"
std::string audio_format_lower(AudioFormat format);      // "mp3" ... "pcm"

std::expected<SpeechVoice, std::string> parse_speech_voice(std::string_view voice);

struct SpeechRequest {
  std::string input;
  float speed = 1.0f;
  SpeechModel model = SpeechModel::Gpt4oMiniTts;
  AudioFormat response_format = AudioFormat::Mp3;
  SpeechVoice voice = SpeechVoice::Alloy;
};
// generate_openai_speech sends the fields unchecked, so call this first.
std::expected<void, std::string> validate_speech_request(const SpeechRequest& request);

struct SpeechResult {
  // Raw bytes of the response body, not text; speak_command does the encoding.
  std::string audio;
  std::optional<std::uint32_t> duration_ms;
  std::optional<json::Json> metadata;
  // Taken over from the request, not detected from the audio.
  AudioFormat format = AudioFormat::Mp3;
};

// Sends events to the page unless the call is silent.
using SpeechEventEmitter = std::function<void(std::string_view event, const json::Json& payload)>;

// Both callbacks must be set, since calling an empty std::function throws.
std::expected<SpeechResult, std::string> generate_openai_speech(const std::string& api_key,
                                                                const SpeechRequest& request,
                                                                const SpeechEventEmitter& emit,
                                                                const std::function<bool()>& is_cancelled);

framework::CommandResult speak_command(framework::Invocation& call);

}  // namespace zarvo::commands::ai
