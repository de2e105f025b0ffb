#pragma once
// The recording commands: start_recording, stop_recording and
// list_audio_input_sources.
#include <expected>
#include <string>
#include <vector>

#include "commands/audio/audio_input.h"

namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::audio {

// The names of the input devices whose configuration can be read, in the
// facility's order.
std::expected<std::vector<std::string>, std::string> list_audio_input_sources(AudioInput& input);

void register_audio_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::audio
