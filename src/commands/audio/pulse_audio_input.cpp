// Audio input through libpulse's asynchronous API on a private main loop:
// every wait on the sound server is bounded, and a stream's capture thread
// is the only one that touches its loop once recording has started.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commands/audio/audio_input.h"

namespace zarvo::commands::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Listing and opening are synchronous for their callers: bounded here.
constexpr std::chrono::milliseconds kServerDeadline{2000};

// A main loop with its connected context.
class PulseConnection {
 public:
  // Only creates the loop and does no I/O. A failed creation leaves a null loop, which `connect`
  // turns into an error, so the constructor itself reports nothing.
  PulseConnection() : loop_(pa_mainloop_new()) {}
  ~PulseConnection() {
    // The context is released before the loop, because its events are registered with that loop's
    // API. Both tests allow for a connection that never got past creating the loop.
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  // The object owns two raw handles; a copy would release them a second time.
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Call it once, before anything that needs `context()`. It drives the loop on the calling thread
  // until the context is ready or has failed, and the deadline may be shared with the caller's
  // later steps.
  std::expected<void, std::string> connect(Clock::time_point deadline) {
    if (!loop_) return std::unexpected("cannot create the sound server's main loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Zarvo");
    if (!context_) return std::unexpected("cannot create a sound server context");
    // With NOAUTOSPAWN a missing server is an error here; libpulse does not launch one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(error());
    bool done = run_until(deadline, [&] {
      auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!done) return std::unexpected("the sound server did not answer within 2 seconds");
    // The wait also ends when the context fails or terminates, so reaching this point does not yet
    // mean connected.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(error());
    return {};
  }

  // Runs the loop until `done` holds; false when the deadline passed or the
  // loop failed first.
  template <class Pred>
  bool run_until(Clock::time_point deadline, Pred done) {
    // The condition is tested before the clock, so a result that is already there counts even if
    // the deadline has passed.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Each pass waits at most 100 ms. With 250 ms left and no events, the passes wait about 100,
      // 100 and 50 ms, and the next check finds no time left.
      if (!iterate(static_cast<int>(std::min<long long>(left, 100'000)))) return false;
    }
    return true;
  }

  // One pass of the loop, waiting at most `timeout_us` for an event.
  bool iterate(int timeout_us) {
    if (pa_mainloop_prepare(loop_, timeout_us) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Runs `op` to completion within the deadline.
  bool wait(pa_operation* op, Clock::time_point deadline) {
    // A null operation means libpulse refused the request at once; callers can therefore pass a
    // request's result straight in.
    if (!op) return false;
    bool ok = run_until(deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // The operation's callback writes into the caller's local variables. Cancelling keeps it from
    // running after the caller has given up and those variables are gone.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  std::string error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : std::string("no sound server context");
  }
  pa_context* context() const { return context_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Copies everything it needs, since libpulse keeps `info` valid only during the callback. The id
// is the server's source name, used to open a stream; the displayed name prefers the description
// and falls back to the source name when that is missing or empty.
AudioDevice device_from(const pa_source_info& info) {
  AudioDevice device;
  device.id = info.name ? info.name : "";
  if (info.description && *info.description) device.name = std::string(info.description);
  else if (info.name) device.name = std::string(info.name);
  else device.name = std::unexpected(std::string("the source has no name"));
  if (pa_sample_spec_valid(&info.sample_spec)) {
    AudioStreamConfig config;
    config.channels = info.sample_spec.channels;
    config.sample_rate = info.sample_spec.rate;
    config.sample_format = "f32";  // what the server converts to for us
    // One fiftieth of a second, matching the 20 ms fragments requested in `open`: 48000 Hz gives
    // 960 frames, 44100 Hz gives 882.
    config.min_buffer_frames = config.max_buffer_frames = config.sample_rate / 50;
    device.default_config = config;
  } else {
    device.default_config = std::unexpected(std::string("the source has no valid sample format"));
  }
  device.has_supported_configs = pa_sample_spec_valid(&info.sample_spec) != 0;
  return device;
}

// Owns its connection, so no other stream shares its loop. Call `open`, then `start`; until
// `start` creates the thread the caller drives the loop, and afterwards the capture thread does
// until the destructor has joined it.
class PulseStream final : public AudioInputStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> connection, AudioDataCallback on_data, AudioErrorCallback on_error)
      : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    // The thread must be finished before the stream is touched, because the loop and its objects
    // are not thread-safe. An idle thread notices the flag within about 100 ms, the longest single
    // wait in `run`.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) {
      // Detached first so that disconnecting cannot call back into an object being destroyed. The
      // connection is a member and so outlives these steps.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // On failure the destructor cleans up whatever was created, since it tests the stream and the
  // thread separately.
  std::expected<void, std::string> open(const std::string& source, const AudioStreamConfig& config) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&format)) return std::unexpected("invalid sample format");
    stream_ = pa_stream_new(connection_->context(), "Recording", &format, nullptr);
    if (!stream_) return std::unexpected(connection_->error());
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    // The value -1 leaves a limit to the server; the three on the next line matter only for
    // playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // 20 ms fragments.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format));
    // Starting corked keeps samples from flowing until `start`. ADJUST_LATENCY lets the server
    // tune the device's latency towards the requested fragment size.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return std::unexpected(connection_->error());
    bool done = connection_->run_until(Clock::now() + kServerDeadline, [&] {
      auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!done) return std::unexpected("the sound server did not open the stream within 2 seconds");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connection_->error());
    return {};
  }

  std::expected<void, std::string> start() override {
    // Uncorking is awaited on the caller's thread, which is allowed only because the capture
    // thread does not exist yet.
    if (!connection_->wait(pa_stream_cork(stream_, 0, nullptr, nullptr), Clock::now() + kServerDeadline)) {
      return std::unexpected("the sound server did not start the stream: " + connection_->error());
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Both callbacks can run on this thread. Neither may destroy the stream, because the destructor
  // joins this very thread.
  void run() {
    bool reported = false;
    while (!stop_) {
      if (!connection_->iterate(100'000) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        // Reported once, although the failed state is seen again on every later round.
        if (!reported) on_error_("the sound server ended the stream: " + connection_->error());
        reported = true;
        // Nothing more will arrive; wait for the owner to destroy the stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // Static because libpulse takes a plain function pointer; the object arrives as user data, so
  // its address must not change after `open`.
  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Several fragments may be queued by the time of one callback, so it reads until none is left.
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      // Zero bytes means an empty buffer with nothing to drop. A hole has a length but no data and
      // must still be dropped below, or the read position would not advance.
      if (bytes == 0) return;
      // A hole (data null) carries no samples.
      if (data) self->on_data_(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
      // Ends the validity of the samples just handed out; a receiver that keeps them must copy
      // them within its callback.
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  // Written by the destroying thread and read by the capture thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds no state: each call makes its own connection, and only `open_stream` keeps it, inside the
// returned stream.
class PulseAudioInput final : public AudioInput {
 public:
  std::expected<std::vector<AudioDevice>, std::string> input_devices() override {
    // One deadline covers connecting and listing together, so a slow connection leaves less time
    // for the list.
    auto deadline = Clock::now() + kServerDeadline;
    PulseConnection connection;
    if (auto connected = connection.connect(deadline); !connected) return std::unexpected(connected.error());
    std::vector<AudioDevice> devices;
    auto* op = pa_context_get_source_info_list(
        connection.context(),
        [](pa_context*, const pa_source_info* info, int eol, void* out) {
          // Runs once per source with `eol` at 0, then a last time with a non-zero `eol` and no
          // source.
          if (eol == 0 && info) static_cast<std::vector<AudioDevice>*>(out)->push_back(device_from(*info));
        },
        &devices);
    if (!connection.wait(op, deadline)) return std::unexpected("the sound server did not list its sources within 2 seconds");
    return devices;
  }

  // Asks for the default source's name, then looks that source up, all within one deadline. Any
  // failure gives no device rather than an error.
  std::optional<AudioDevice> default_input_device() override {
    auto deadline = Clock::now() + kServerDeadline;
    PulseConnection connection;
    if (!connection.connect(deadline)) return std::nullopt;
    std::optional<std::string> name;
    auto* info_op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* out) {
          if (info && info->default_source_name) *static_cast<std::optional<std::string>*>(out) = info->default_source_name;
        },
        &name);
    if (!connection.wait(info_op, deadline) || !name) return std::nullopt;
    std::optional<AudioDevice> device;
    auto* op = pa_context_get_source_info_by_name(
        connection.context(), name->c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* out) {
          if (eol == 0 && info) *static_cast<std::optional<AudioDevice>*>(out) = device_from(*info);
        },
        &device);
    if (!connection.wait(op, deadline)) return std::nullopt;
    return device;
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> open_stream(const AudioDevice& device,
                                                                           const AudioStreamConfig& config,
                                                                           AudioDataCallback on_data,
                                                                           AudioErrorCallback on_error) override {
    auto connection = std::make_unique<PulseConnection>();
    // Connecting and opening each get their own 2 seconds, so this call can take about 4 in all.
    if (auto connected = connection->connect(Clock::now() + kServerDeadline); !connected) {
      return std::unexpected(connected.error());
    }
    auto stream = std::make_unique<PulseStream>(std::move(connection), std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(device.id, config); !opened) return std::unexpected(opened.error());
    return stream;
  }
};

}  // namespace

std::unique_ptr<AudioInput> new_pulse_audio_input() { return std::make_unique<PulseAudioInput>(); }

}  // namespace zarvo::commands::audio
