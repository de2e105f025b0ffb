#include "commands/audio/audio_commands.h"

#include <atomic>

#include <fmt/format.h>

#include "commands/audio/recorder.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/args.h"
#include "framework/command_router.h"
#include "json/json.h"
#include "util/console.h"

namespace zarvo::commands::audio {

namespace {

using framework::CommandResult;
using framework::Invocation;

// Transcriptions taken at once in the process (one comes from each finished
// recording); past them a transcription is refused.
constexpr std::size_t kMaxTranscriptions = 20;
std::atomic<std::size_t> transcriptions_taken{0};

// One of the transcriptions taken, given back however its task ends: run, or
// dropped unrun.
struct TranscriptionSlot {
  ~TranscriptionSlot() { transcriptions_taken.fetch_sub(1); }
};

AudioEventSink page_events(const framework::AppHandle* app) {
  // A failed emit never ends a recording or a transcription.
  return [app](std::string_view event, std::string_view payload) { (void)app->emit(event, payload); };
}

CommandResult start_recording(Invocation& call) {
  framework::ArgReader a(call);
  RecordingRequest request;
  request.transcription.api_key = a.required<std::string>("sttKey");
  request.file_path = a.required<std::string>("filePath");
  request.duration_secs = a.required<std::uint32_t>("durationSecs");
  request.transcription.mode = a.required<std::string>("mode");
  request.transcription.vocabulary = a.optional<std::string>("vocabulary");
  request.transcription.language = a.optional<std::string>("language");
  if (!a) return a.failure();
  auto path = Recorder::global().start(
      new_recorder_services(call.app, std::shared_ptr<AudioInput>(new_pulse_audio_input())), std::move(request));
  if (!path) return framework::fail(std::move(path.error()));
  return framework::ok_value(*path);
}

CommandResult stop_recording(Invocation& call) {
  auto answer = Recorder::global().stop(page_events(call.app));
  if (!answer) return framework::fail(std::move(answer.error()));
  return framework::ok_value(*answer);
}

CommandResult list_sources(Invocation&) {
  auto input = new_pulse_audio_input();
  auto names = list_audio_input_sources(*input);
  if (!names) return framework::fail(std::move(names.error()));
  return framework::ok_value(*names);
}

}  // namespace

std::function<void(TranscriptionRequest)> new_transcription_starter(const framework::AppHandle* app) {
  return [app](TranscriptionRequest transcription) {
    // It waits on the service for up to its whole-exchange limit and then
    // tells the page: on the threads for such waits, which the exit counts
    // and waits for once it has cancelled the transfer.
    bool taken = false;
    if (transcriptions_taken.fetch_add(1) < kMaxTranscriptions) {
      taken = app->runtime().spawn_outsider(
          [app, slot = std::make_unique<TranscriptionSlot>(), transcription = std::move(transcription)] {
            transcribe_audio(transcription, page_events(app));
          });
    } else {
      transcriptions_taken.fetch_sub(1);
    }
    if (!taken) {
      // The recording stays for another try, as after any failed request.
      std::string payload = R"({"error":)";
      json::append_quoted(payload, fmt::format("Failed to send transcription request: more than {} transcriptions "
                                               "are waiting",
                                               kMaxTranscriptions));
      page_events(app)(TRANSCRIPTION_ERROR_EVENT, payload + "}");
    }
  };
}

RecorderServices new_recorder_services(const framework::AppHandle* app, std::shared_ptr<AudioInput> input) {
  RecorderServices services;
  services.input = std::move(input);
  services.emit = page_events(app);
  services.start_transcription = new_transcription_starter(app);
  services.spawn = [app](std::move_only_function<void()> work) {
    return app->runtime().spawn_outsider(std::move(work));
  };
  return services;
}

std::expected<std::vector<std::string>, std::string> list_audio_input_sources(AudioInput& input) {
  auto devices = input.input_devices();
  if (!devices) return std::unexpected("Failed to enumerate input devices: " + devices.error());
  std::vector<std::string> names;
  for (const auto& device : *devices) {
    if (!device.has_supported_configs || !device.name || !device.default_config) continue;
    const auto& c = *device.default_config;
    util::print_console_line(fmt::format("🎤 {}: {} channels, {} Hz, buffer {}..{} frames, {}", *device.name,
                                         c.channels, c.sample_rate, c.min_buffer_frames, c.max_buffer_frames,
                                         c.sample_format));
    names.push_back(*device.name);
  }
  if (names.empty()) return std::unexpected(std::string("No audio input devices found"));
  return names;
}

void register_audio_commands(framework::CommandRouter& router) {
  router.set_handler("start_recording", start_recording);
  router.set_handler("stop_recording", stop_recording);
  router.set_handler("list_audio_input_sources", list_sources);
}

}  // namespace zarvo::commands::audio
