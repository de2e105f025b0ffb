#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_compat/compat_answer.h"
#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "commands/agent/providers/adapters/openai_compat/compat_request.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::openai_compat {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view provider_name = "openai_compat";

net::HttpClientOptions client_options() {
  return provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300));
}

std::uint32_t low_32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// The single-answer exchange.
ProviderResult send_compat_chat(const ProviderCallConfig& config, const std::string& endpoint, const Json& body,
                                const std::optional<std::string>& api_key, const framework::AppHandle& app,
                                const framework::CancellationToken& cancel) {
  StreamEmitter emitter{config.request_id, app, ErrorProvider::Custom, ErrorTransport::Request, false};
  auto client = net::HttpClient::create(client_options());
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  net::HttpRequest request;
  request.url = endpoint;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(body);
  if (api_key)
    if (auto value = bearer_authorization_value(*api_key)) request.headers.push_back({"Authorization", *value});
  for (auto& [name, value] : compat_extra_headers(config)) request.headers.push_back({name, value});
  // The token also stops a single answer: a cancel should not wait out the
  // five-minute limit.
  auto response = client->send(request, &cancel);
  if (!response) {
    if (cancel.is_cancelled()) return std::unexpected(ProviderFailure("Request cancelled"));
    // A failed report must not hide the transport failure.
    auto error = provider_error_from_transport_error(response.error(), response.error().url);
    (void)emitter.emit_stream_error(error);
    ProviderFailure failure(response.error().message);
    failure.error = std::move(error);
    return std::unexpected(std::move(failure));
  }
  if (response->status >= 200 && response->status <= 299) return read_compat_answer(response->body, emitter);
  log_provider(DevLogLevel::Error,
               fmt::format("[OpenAI-Compat] Error: status={} {} body={}", response->status,
                           net::standard_reason_phrase(response->status), util::utf8_prefix_within(response->body, 200)));
  auto error = provider_error_from_openai_body(response->status, response->body);
  if (!error) error = provider_error_from_status(response->status, response->body, std::nullopt, false);
  note_refused_answer(*error, response->status, response->headers);
  if (auto sent = emitter.emit_stream_error(*error); !sent) return std::unexpected(ProviderFailure(sent.error()));
  return std::unexpected(ProviderFailure(std::move(*error)));
}

}  // namespace

std::string_view CumulativeTextDetector::new_text(std::string_view accumulated, std::string_view chunk) {
  if (accumulated.empty() || mode_ == Mode::Delta) return chunk;
  if (!chunk.starts_with(accumulated)) {
    // A chunk that does not repeat the text so far settles it: deltas.
    if (mode_ == Mode::Undecided) mode_ = Mode::Delta;
    return chunk;
  }
  if (mode_ == Mode::Cumulative) return chunk.substr(accumulated.size());
  // Undecided. An exact repeat is text: a delta stream sends the same line
  // twice as often as a cumulative one sends nothing new, and dropping it
  // would lose real text. A chunk that adds to the whole text so far is read
  // as cumulative, the likelier reading; it settles the stream only once the
  // text is long enough not to repeat by chance ("ha", "ha").
  if (chunk.size() == accumulated.size()) return chunk;
  if (accumulated.size() >= min_detect_bytes) mode_ = Mode::Cumulative;
  return chunk.substr(accumulated.size());
}

ProviderResult assemble_compat_stream_answer(const std::map<std::uint64_t, ToolCallAccumulator>& tool_calls,
                                             std::string text) {
  if (!tool_calls.empty()) {
    ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
    if (!util::trim_unicode(text).empty()) response.parts.push_back(TextPart{std::move(text), std::nullopt});
    for (const auto& [index, call] : tool_calls) {
      response.parts.push_back(ToolCallPart{call.id.empty() ? fmt::format("local_tool_call_{}", index) : call.id,
                                            call.name, parse_tool_arguments(Json(call.arguments)),
                                            std::nullopt});
    }
    return response;
  }
  if (!util::trim_unicode(text).empty()) return ProviderResponse::text(std::move(text));
  return std::unexpected(ProviderFailure("Provider returned empty response. The model may be warming up, please try again."));
}

namespace {

// A plain answer whose "error" member holds a value: any other answer (a
// whole completion from a server that ignored the request to stream) is
// read again without streaming.
bool holds_error_object(std::string_view body) {
  auto parsed = providers::parse_peer_json(body);
  return parsed && parsed->is_object() && json::find_present(*parsed, "error") != nullptr;
}

// One streamed chat completion: the chunks' text, tool calls, finish reason
// and usage, turned into the answer when the stream ends.
class CompatStream {
 public:
  CompatStream(const ProviderCallConfig& config, const framework::AppHandle& app, const StreamEventCallback& on_event)
      : config_(config),
        app_(app),
        on_event_(on_event),
        emitter_{config.request_id, app, ErrorProvider::Custom, ErrorTransport::Stream, true} {}

  StreamStepResult on_open() {
    log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Stream started");
    return StreamStep::Continue;
  }

  StreamStepResult on_message(const std::string& data) {
    if (data == "[DONE]") {
      log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Received [DONE] marker");
      return StreamStep::Finish;
    }
    // Most chunks are read without a tree; the rest (tool calls, usage,
    // errors, odd shapes) are parsed whole.
    std::optional<Json> chunk;
    auto gist = read_plain_compat_chunk(data);
    if (!gist) {
      auto parsed = providers::parse_peer_json(data);
      if (!parsed) {
        // One unreadable chunk does not spoil the answer around it; it is
        // counted so that a stream of nothing else is not taken for an empty
        // answer.
        if (skipped_++ == 0) first_skip_error_ = parsed.error();
        log_provider(DevLogLevel::Warn, fmt::format("[OpenAI-Compat] Skipped a stream chunk that is not JSON ({} so far): {}",
                                                    skipped_, parsed.error()));
        return StreamStep::Continue;
      }
      if (auto error = compat_chunk_error(*parsed)) return fail_reported(std::move(*error));
      if (!parsed->is_object()) return StreamStep::Continue;
      gist = compat_chunk_gist(*parsed);
      chunk = std::move(*parsed);
    }
    if (!gist->text.empty()) {
      auto piece = detector_.new_text(text_, gist->text);
      if (!piece.empty()) {
        // The event owns the delta's text and the page event is written from
        // it: a chunk that is all new text gives up its own string, with no
        // copy of a delta that may be kilobytes.
        const ProviderStreamEvent event = stream_event::TextDelta{
            piece.size() == gist->text.size() ? std::move(gist->text) : std::string(piece)};
        const std::string& fresh = std::get<stream_event::TextDelta>(event).text;
        timing_.text_arrived();
        text_ += fresh;
        if (on_event_) (*on_event_)(event);
        if (auto sent = emit_text_chunk(app_, config_.request_id, fresh); !sent)
          return std::unexpected(ProviderFailure(sent.error()));
      }
    }
    if (chunk) {
      if (const Json* choices = find_member(*chunk, "choices"); choices && choices->is_array() && !choices->empty())
        if (const Json* delta = find_member((*choices)[0], "delta"); delta && delta->is_object())
          if (const Json* calls = find_member(*delta, "tool_calls"); calls && calls->is_array()) add_tool_calls(*calls);
    }
    if (gist->finish) {
      finish_ = *gist->finish;
      finish_seen_ = true;
    }
    if (chunk)
      if (const Json* usage = find_member(*chunk, "usage")) read_usage(*usage);
    return StreamStep::Continue;
  }

  ProviderResult on_failure(const net::SseError& failure) {
    auto error = provider_error_from_stream_error(failure);
    // A refused stream's body is already here and says why, as the refusal
    // of a request without streaming does: no second request is needed. So
    // does an error object answered as plain JSON: asked again without
    // streaming, the same error would read as an answer of no known shape.
    if (failure.kind == net::SseErrorKind::InvalidStatusCode ||
        (failure.kind == net::SseErrorKind::InvalidContentType && holds_error_object(failure.body))) {
      if (auto said = provider_error_from_openai_body(failure.status, failure.body)) {
        note_refused_answer(*said, failure.status, failure.headers);
        error = std::move(*said);
      }
    }
    // Servers of this kind often close without "[DONE]" once the finish
    // reason is out; a stream that ends before either was cut off, and its
    // text is only the start of an answer.
    if (failure.kind == net::SseErrorKind::StreamEnded && finish_seen_) return complete(TokenUsageProjection{});
    dev_logger::dev_log_stream_error(config_.request_id, provider_name, config_.model, error.message,
                                     timing_.text_chunks, timing_.elapsed_ms());
    return fail_reported(std::move(error));
  }

  ProviderResult on_end() { return finish(); }

  ProviderResult finish() {
    dev_logger::dev_log_stream_complete(config_.request_id, provider_name, config_.model,
                                        timing_.time_to_first_text_ms(), timing_.text_chunks, timing_.elapsed_ms(),
                                        finish_reason_log_name(finish_), completion_tokens_);
    std::uint64_t p = prompt_tokens_.value_or(0);
    std::uint64_t c = cache_read_tokens_ ? *cache_read_tokens_ : cached_tokens_.value_or(0);
    std::uint64_t input, uncached;
    if (!cache_creation_tokens_ && !cache_read_tokens_) {
      input = p;
      uncached = p > c ? p - c : 0;
    } else {
      input = saturating_add(saturating_add(p, cache_creation_tokens_.value_or(0)), c);
      uncached = p;
    }
    if (input != 0) {
      dev_logger::dev_log_cache_metrics(provider_name, config_.model, input, c, completion_tokens_, std::nullopt,
                                        config_.conversation_id);
    }
    TokenUsageProjection usage;
    usage.input_tokens = low_32(input);
    usage.output_tokens = low_32(completion_tokens_.value_or(0));
    usage.uncached_input_tokens = low_32(uncached);
    if (cache_creation_tokens_) usage.cache_creation_tokens = low_32(*cache_creation_tokens_);
    if (c != 0) {
      usage.cache_read_tokens = low_32(c);
      usage.cached_tokens = low_32(c);
    }
    return complete(usage);
  }

 private:
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return std::numeric_limits<std::uint64_t>::max() - a < b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  std::unexpected<ProviderFailure> fail_reported(ProviderError error) const {
    if (auto sent = emitter_.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure(std::move(error)));
  }

  void add_tool_calls(const Json& calls) {
    for (const auto& element : calls) {
      std::uint64_t index = member_uint(element, "index").value_or(0);
      auto [it, fresh] = tool_calls_.try_emplace(index);
      auto& acc = it->second;
      if (!element.is_object()) continue;
      if (const std::string* id = find_string(element, "id")) acc.id = *id;
      if (const Json* fn = find_member(element, "function"); fn && fn->is_object()) {
        if (const std::string* name = find_string(*fn, "name")) acc.name = *name;
        if (const std::string* args = find_string(*fn, "arguments")) acc.arguments += *args;
      }
      if (fresh && on_event_ && !acc.id.empty() && !acc.name.empty()) {
        (*on_event_)(stream_event::ToolCallPending{acc.id, acc.name,
                                                   text_or_unknown(find_tool_attribute(config_.tools, acc.name))});
      }
    }
  }

  void read_usage(const Json& usage) {
    if (usage.is_object()) {
      if (auto v = member_uint(usage, "prompt_tokens")) prompt_tokens_ = v;
      else if (auto w = member_uint(usage, "input_tokens")) prompt_tokens_ = w;
      if (auto v = member_uint(usage, "completion_tokens")) completion_tokens_ = v;
      else if (auto w = member_uint(usage, "output_tokens")) completion_tokens_ = w;
    }
    if (auto v = cached_input_tokens(usage)) cached_tokens_ = v;
    if (auto v = cache_creation_input_tokens(usage)) cache_creation_tokens_ = v;
    if (auto v = cache_read_input_tokens(usage)) cache_read_tokens_ = v;
  }

  // The answer is assembled before the page hears that the stream is done: a
  // stream whose answer turns out unusable ends with an error event instead.
  ProviderResult complete(const TokenUsageProjection& usage) {
    // The stream ends here: its text goes into the answer without a copy (a
    // long answer is megabytes).
    const bool blank = util::trim_unicode(text_).empty();
    auto answer = assemble_compat_stream_answer(tool_calls_, std::move(text_));
    if (!answer && skipped_ > 0 && tool_calls_.empty() && blank) {
      return fail_reported(provider_server_error(
          fmt::format("Provider stream held no readable answer: {} chunk(s) were not JSON, the first: {}", skipped_,
                      first_skip_error_)));
    }
    if (!answer) return fail_reported(provider_server_error(answer.error().message));
    if (auto sent = emit_text_done(app_, config_.request_id, finish_, usage); !sent)
      return std::unexpected(ProviderFailure(sent.error()));
    if (on_event_) (*on_event_)(stream_event::Completion{usage, finish_});
    return answer;
  }

  const ProviderCallConfig& config_;
  const framework::AppHandle& app_;
  const StreamEventCallback& on_event_;
  StreamEmitter emitter_;
  StreamTiming timing_;
  CumulativeTextDetector detector_;
  std::uint64_t skipped_ = 0;  // chunks that were not JSON
  std::string first_skip_error_;
  std::string text_;
  std::map<std::uint64_t, ToolCallAccumulator> tool_calls_;
  FinishReason finish_ = FinishReason::Other;
  bool finish_seen_ = false;
  std::optional<std::uint64_t> prompt_tokens_, completion_tokens_, cached_tokens_, cache_creation_tokens_,
      cache_read_tokens_;
};

}  // namespace

ProviderResult stream_compat_chat(const ProviderCallConfig& config, const std::string& endpoint, const Json& body,
                                  const std::optional<std::string>& api_key, const framework::AppHandle& app,
                                  const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                  StreamTimings timings) {
  log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Starting streaming generation");
  auto client = net::HttpClient::create(client_options());
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  StreamAuth auth = (api_key && !api_key->empty()) ? StreamAuth(stream_auth::Bearer{*api_key})
                                                   : StreamAuth(stream_auth::OptionalBearer{std::nullopt});
  auto reader = build_stream_request_with_auth(*client, endpoint, auth, body, compat_extra_headers(config), cancel);
  if (!reader) return std::unexpected(ProviderFailure(reader.error()));
  CompatStream stream(config, app, on_event);
  StreamDriveOptions options;
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message = "Connection timed out (30s) - No response from provider";
  return drive_event_stream(*reader, cancel, options, stream);
}

PreparedRequest OpenAICompatProvider::build_request(const ProviderCallConfig& config) const {
  return build_compat_prepared_request(config);
}

PendingProviderCall OpenAICompatProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                                  framework::CancellationToken cancel,
                                                  StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event)]() -> ProviderResult {
    auto built = build_compat_chat_request(config);
    if (!built) return std::unexpected(ProviderFailure(built.error()));
    Json body = write_compat_chat_body(built->body);
    return run_logged_call(config, provider_name, "[OpenAI-Compat]", body, on_event,
                           [&](const StreamEventCallback& callback) -> ProviderResult {
                             if (config.wants_stream())
                               return stream_compat_chat(config, built->endpoint, body, built->api_key, app, cancel,
                                                         callback);
                             return send_compat_chat(config, built->endpoint, body, built->api_key, app, cancel);
                           });
  });
}

const OpenAICompatProvider& openai_compat_provider() {
  static const OpenAICompatProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openai_compat
