/*
 * Runs one streaming Messages call from opening the connection to the final result. Incoming
 * events go through handle_anthropic_stream_event, which gathers text, tool calls, usage and the
 * stop reason in one AnthropicStreamState. The local handler turns the outcomes reported by
 * drive_event_stream into a ProviderResult. When the stream ends without message_stop, the stop
 * reason decides: if one was seen the answer is finished, otherwise the connection counts as
 * dropped.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_stream.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/anthropic_errors.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_stream_events.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view cancelled_message = "Request was cancelled.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

ProviderResult stream_anthropic_response(const framework::AppHandle& app, const std::string& url, const Json& body,
                                         const std::string& api_key, const ProviderCallConfig& call,
                                         const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event, AnthropicStreamTimings timings) {
  // The label goes into the texts of HTTP status errors. It is read from the body that is really
  // sent, and stays "unknown" when the body has no string "model".
  std::string model_label = "unknown";
  if (auto m = body.find("model"); body.is_object() && m != body.end() && m->is_string()) model_label = m->get<std::string>();

  // The read limit is enforced below, between items.
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(20), std::chrono::seconds(3600)));
  if (!client)
    return std::unexpected(ProviderFailure(fmt::format("failed to create streaming HTTP client: {}", client.error().message)));
  // From here on a failure can leave in two ways: before the emitter exists it is just returned,
  // while later ones mostly go through report, which also sends an error event.
  auto reader = build_stream_request_with_auth(
      *client, url, stream_auth::ApiKeyHeader{api_key}, body,
      {{std::string(anthropic_version_header), std::string(anthropic_version)}}, cancel);
  if (!reader) return std::unexpected(ProviderFailure(reader.error()));

  StreamEmitter emitter{call.request_id, app, ErrorProvider::Anthropic, ErrorTransport::Stream, true};
  AnthropicStreamState state;
  // Zero point for the elapsed times in the logs and for the time to first text, so it is set
  // before the first event is handled.
  state.start = Clock::now();
  AnthropicStreamContext ctx{call, app, emitter, on_event};

  // Common exit for failures: optional log line, error text as a chunk, error event, close,
  // return. The error is moved into the result last because the earlier steps still read it. If
  // the error event cannot be sent, that sending error is returned in place of the original one.
  auto report = [&](ProviderError error, bool with_log) -> ProviderResult {
    if (with_log)
      dev_logger::dev_log_stream_error(call.request_id, "anthropic", call.model, error.message, state.text_delta_count,
                                       millis_since(state.start));
    (void)emitter.emit_stream_chunk(error.message);  // the error event carries the failure
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    reader->close();
    return std::unexpected(ProviderFailure(std::move(error)));
  };
  // The callback first gets a Completion with FinishReason::Error and the usage merged so far, so
  // a listener waiting for the end is released before the error goes out.
  auto dropped = [&]() -> ProviderResult {
    if (on_event) (*on_event)(stream_event::Completion{anthropic_usage_figures(state.usage), FinishReason::Error});
    return report(provider_server_error(std::string(anthropic_stream_dropped_message)), true);
  };
  // A stream that ends after its stop reason is a finished answer even
  // without message_stop: the page and the caller still hear it is done.
  auto finish_without_stop_event = [&]() -> ProviderResult {
    // False leaves out the stream-complete record and the log lines of flushed searches; the done
    // event and the Completion are still sent.
    auto done = run_anthropic_finish(state, ctx, false);
    reader->close();
    if (!done) return std::unexpected(ProviderFailure(done.error()));
    return assemble_anthropic_stream_result(state);
  };

  // A local struct cannot capture variables, so the lambdas and the state are passed in by
  // reference. The handler must therefore not outlive this call.
  struct Handler {
    decltype(report)& report_fn;
    decltype(dropped)& dropped_fn;
    decltype(finish_without_stop_event)& finish_fn;
    AnthropicStreamState& state;
    AnthropicStreamContext& ctx;
    const ProviderCallConfig& call;
    const std::string& model_label;
    std::optional<ProviderResult> ended{};

    // An empty step means that more events are needed; a filled one is the final result and is
    // parked in ended. The providers:: prefix is needed because plain StreamStep in this namespace
    // is the optional result of the event handler.
    providers::StreamStepResult on_message(const std::string& data) {
      auto step = handle_anthropic_stream_event(state, ctx, data);
      if (!step) return providers::StreamStep::Continue;
      ended = std::move(*step);
      return providers::StreamStep::Finish;
    }
    // Dereferences ended unchecked, so it may be called only after on_message has returned Finish.
    ProviderResult finish() { return std::move(*ended); }

    // Without a stop reason the answer counts as cut off, even if text has arrived. With one, at
    // least one tool call, answer text or reasoning text must exist: "end_turn" after no deltas
    // gives the "no content" failure, while "end_turn" after "Hi" is finished normally.
    ProviderResult on_end() {
      if (!state.stop_reason_seen) return dropped_fn();
      if (state.tool_calls.empty() && state.answer_text.empty() && state.reasoning_text.empty()) {
        std::string id = first_chars(call.request_id, 8);
        log_provider(DevLogLevel::Error,
                     fmt::format("[Anthropic] [req={}] Stream completed but returned no content. This might "
                                 "indicate:\n• API returned empty response\n• All content blocks were filtered\n• "
                                 "max_tokens may be too low\nStream stats: {}",
                                 id, stats_json_text(state.stats)));
        return std::unexpected(ProviderFailure("Anthropic API completed but returned no content"));
      }
      return finish_fn();
    }

    // The silence outlasted the read limit: a transport failure.
    ProviderResult on_silence() { return report_fn(provider_error_from_stream_error(stream_silence_error()), true); }

    ProviderResult on_failure(const net::SseError& failure) {
      if (failure.kind == net::SseErrorKind::InvalidStatusCode) {
        auto status = static_cast<std::uint16_t>(failure.status);
        ProviderError error;
        // With a body, the error is built from its type and message; with an empty body the status
        // code is the sole source.
        if (!failure.body.empty()) {
          auto [type, message] = parse_anthropic_error_body(failure.status, failure.body);
          log_provider(DevLogLevel::Error,
                       fmt::format("[Anthropic] API error {}: {} (type: {})", failure.status, message,
                                   type ? "Some(" + json::quoted(*type) + ")" : std::string("None")));
          error = anthropic_error_from_body(status, type, message, model_label).second;
        } else {
          error = anthropic_error_from_status(status, model_label).second;
        }
        // Must come before report_fn, which takes the error by move.
        note_refused_answer(error, failure.status, failure.headers);
        return report_fn(std::move(error), true);
      }
      auto error = provider_error_from_stream_error(failure);
      // Some transports report the end of a stream as an error, recognised here by kind or by
      // text. An "EOF" message after "end_turn" is thus a finished answer, and before a stop
      // reason it is a dropped connection.
      if (failure.kind == net::SseErrorKind::StreamEnded || contains(error.message, "Stream ended") ||
          contains(error.message, "EOF") || contains(error.message, "end of stream")) {
        if (!state.stop_reason_seen) return dropped_fn();
        return finish_fn();
      }
      return report_fn(std::move(error), true);
    }
  } handler{report, dropped, finish_without_stop_event, state, ctx, call, model_label};

  StreamDriveOptions options;
  options.first_item_limit = timings.first_item_limit;
  options.read_limit = timings.read_limit;
  // The 30s in this text is fixed and matches the default first_item_limit of 30'000 ms; change
  // the two together.
  options.first_item_timeout_message = "Connection timed out (30s) - No response from Anthropic";
  options.cancelled_message = std::string(cancelled_message);
  return drive_event_stream(*reader, cancel, options, handler);
}

}  // namespace zarvo::providers::anthropic
