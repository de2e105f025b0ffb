#pragma once
// The recording commands: start_recording, stop_recording and
// list_audio_input_sources.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/audio/audio_input.h"
#include "commands/audio/recorder.h"
#include "commands/audio/transcription.h"

namespace zarvo::framework {
class AppHandle;
class CommandRouter;
}  // namespace zarvo::framework

namespace zarvo::commands::audio {

// The names of the input devices whose configuration can be read, in the
// facility's order.
std::expected<std::vector<std::string>, std::string> list_audio_input_sources(AudioInput& input);

// How finished recordings are handed to transcription: each runs as a task
// that nobody waits for but the exit, with its outcome sent to the page
// through `app`.
std::function<void(TranscriptionRequest)> new_transcription_starter(const framework::AppHandle* app);

// What a recording started through `app` uses: `input`, the page's events,
// the hand-over above, and the application's threads that the exit waits for.
RecorderServices new_recorder_services(const framework::AppHandle* app, std::shared_ptr<AudioInput> input);

void register_audio_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::audio
