#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_compat/compat_answer.h"
#include "commands/agent/providers/adapters/openai_compat/compat_request.h"
#include "commands/agent/providers/provider_log.h"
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

net::HttpClientOptions client_options() { return {std::chrono::seconds(30), std::chrono::seconds(300)}; }

std::optional<std::uint64_t> non_negative_integer(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

FinishReason finish_reason_of(const Json& value) {
  if (!value.is_string()) return FinishReason::Other;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "stop" || s == "end_turn") return FinishReason::Stop;
  if (s == "length" || s == "max_tokens") return FinishReason::Length;
  if (s == "tool_calls") return FinishReason::ToolCalls;
  if (s == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

std::string_view finish_log_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    default: return "other";
  }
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
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), response.error().url));
    return std::unexpected(ProviderFailure(response.error().message));
  }
  if (response->status >= 200 && response->status <= 299) return read_compat_answer(response->body, emitter);
  log_provider(DevLogLevel::Error,
               fmt::format("[OpenAI-Compat] Error: status={} {} body={}", response->status,
                           net::standard_reason_phrase(response->status), util::utf8_prefix_within(response->body, 200)));
  auto error = provider_error_from_openai_body(response->status, response->body);
  if (!error) error = provider_error_from_status(response->status, response->body, std::nullopt, false);
  if (auto sent = emitter.emit_stream_error(*error); !sent) return std::unexpected(ProviderFailure(sent.error()));
  return std::unexpected(ProviderFailure(std::move(*error)));
}

}  // namespace

std::string_view CumulativeTextDetector::new_text(std::string_view accumulated, std::string_view chunk) {
  if (accumulated.empty()) return chunk;
  bool repeats = chunk.starts_with(accumulated);
  if (mode_ == Mode::Undecided) {
    // A chunk that does not repeat the text so far settles it: deltas. One
    // that repeats it settles nothing while the text is short, since short
    // deltas repeat by chance ("ha", "ha"); it is still read as cumulative
    // when it adds to the text, which is the likelier reading.
    if (!repeats) {
      mode_ = Mode::Delta;
      return chunk;
    }
    if (accumulated.size() >= min_detect_bytes) {
      mode_ = Mode::Cumulative;
    } else {
      return chunk.size() > accumulated.size() ? chunk.substr(accumulated.size()) : chunk;
    }
  }
  if (mode_ == Mode::Cumulative && repeats) return chunk.substr(accumulated.size());
  return chunk;
}

ProviderResult assemble_compat_stream_answer(const std::map<std::uint64_t, ToolCallAccumulator>& tool_calls,
                                             const std::string& text) {
  if (!tool_calls.empty()) {
    ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
    if (!util::trim_unicode(text).empty()) response.parts.push_back(TextPart{text, std::nullopt});
    for (const auto& [index, call] : tool_calls) {
      auto input = parse_tool_arguments(call.name, Json(call.arguments));
      if (!input) return std::unexpected(ProviderFailure(input.error()));
      response.parts.push_back(ToolCallPart{call.id.empty() ? fmt::format("local_tool_call_{}", index) : call.id,
                                            call.name, std::move(*input), std::nullopt});
    }
    return response;
  }
  if (!util::trim_unicode(text).empty()) return ProviderResponse::text(text);
  return std::unexpected(ProviderFailure("Provider returned empty response. The model may be warming up, please try again."));
}

ProviderResult stream_compat_chat(const ProviderCallConfig& config, const std::string& endpoint, const Json& body,
                                  const std::optional<std::string>& api_key, const framework::AppHandle& app,
                                  const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                  StreamTimings timings) {
  log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Starting streaming generation");
  StreamEmitter emitter{config.request_id, app, ErrorProvider::Custom, ErrorTransport::Stream, true};
  auto client = net::HttpClient::create(client_options());
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  StreamAuth auth = (api_key && !api_key->empty()) ? StreamAuth(stream_auth::Bearer{*api_key})
                                                   : StreamAuth(stream_auth::OptionalBearer{std::nullopt});
  auto reader = build_stream_request_with_auth(*client, endpoint, auth, body, compat_extra_headers(config), cancel);
  if (!reader) return std::unexpected(ProviderFailure(reader.error()));

  std::string text;
  std::map<std::uint64_t, ToolCallAccumulator> tool_calls;
  FinishReason finish = FinishReason::Other;
  std::uint64_t chunks = 0;
  const auto stream_start = Clock::now();
  std::optional<Clock::time_point> first_text;
  std::optional<std::uint64_t> prompt_tokens, completion_tokens, cached_tokens, cache_creation_tokens, cache_read_tokens;
  bool first_item = true;
  CumulativeTextDetector detector;

  // The answer is assembled before the page hears that the stream is done: a
  // stream whose answer turns out unusable ends with an error event instead.
  auto complete = [&](TokenUsageProjection usage) -> ProviderResult {
    auto answer = assemble_compat_stream_answer(tool_calls, text);
    if (!answer) {
      auto error = provider_server_error(answer.error().message);
      if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
      return std::unexpected(ProviderFailure(std::move(error)));
    }
    if (auto sent = emit_text_done(app, config.request_id, finish, usage); !sent)
      return std::unexpected(ProviderFailure(sent.error()));
    if (on_event) (*on_event)(stream_event::Completion{usage, finish});
    return answer;
  };

  while (true) {
    std::optional<Clock::time_point> deadline;
    if (first_item) deadline = Clock::now() + timings.first_item_limit;
    auto item = reader->next(deadline);
    if (item.type == net::SseItem::Type::Pending) {
      return std::unexpected(ProviderFailure("Connection timed out (30s) - No response from provider"));
    }
    first_item = false;
    bool done = item.type == net::SseItem::Type::End;
    if (!done) {
      if (cancel.is_cancelled()) return std::unexpected(ProviderFailure("Request cancelled"));
      if (item.type == net::SseItem::Type::Error) {
        auto error = provider_error_from_stream_error(item.error);
        if (item.error.kind == net::SseErrorKind::StreamEnded) return complete(TokenUsageProjection{});
        dev_logger::dev_log_stream_error(config.request_id, provider_name, config.model, error.message, chunks,
                                         millis_since(stream_start));
        if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
        return std::unexpected(ProviderFailure(std::move(error)));
      }
      if (item.type == net::SseItem::Type::Open) {
        log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Stream started");
        continue;
      }
      if (item.message.data == "[DONE]") {
        log_provider(DevLogLevel::Debug, "[OpenAI-Compat] Received [DONE] marker");
        done = true;
      }
    }
    if (done) {
      auto total = millis_since(stream_start);
      std::optional<std::uint64_t> ttft;
      if (first_text)
        ttft = std::chrono::duration_cast<std::chrono::milliseconds>(*first_text - stream_start).count();
      dev_logger::dev_log_stream_complete(config.request_id, provider_name, config.model, ttft, chunks, total,
                                          finish_log_name(finish), completion_tokens);
      std::uint64_t p = prompt_tokens.value_or(0);
      std::uint64_t c = cache_read_tokens ? *cache_read_tokens : cached_tokens.value_or(0);
      std::uint64_t input, uncached;
      if (!cache_creation_tokens && !cache_read_tokens) {
        input = p;
        uncached = p > c ? p - c : 0;
      } else {
        std::uint64_t sum = p, add = cache_creation_tokens.value_or(0);
        sum = (std::numeric_limits<std::uint64_t>::max() - sum < add) ? std::numeric_limits<std::uint64_t>::max() : sum + add;
        sum = (std::numeric_limits<std::uint64_t>::max() - sum < c) ? std::numeric_limits<std::uint64_t>::max() : sum + c;
        input = sum;
        uncached = p;
      }
      if (input != 0) {
        dev_logger::dev_log_cache_metrics(provider_name, config.model, input, c, completion_tokens, std::nullopt,
                                          config.conversation_id);
      }
      TokenUsageProjection usage;
      usage.input_tokens = low_32(input);
      usage.output_tokens = low_32(completion_tokens.value_or(0));
      usage.uncached_input_tokens = low_32(uncached);
      if (cache_creation_tokens) usage.cache_creation_tokens = low_32(*cache_creation_tokens);
      if (c != 0) {
        usage.cache_read_tokens = low_32(c);
        usage.cached_tokens = low_32(c);
      }
      return complete(usage);
    }

    auto chunk = json::parse(item.message.data);
    if (!chunk) continue;  // a chunk that is not JSON is skipped
    if (auto error = chunk->find("error"); chunk->is_object() && error != chunk->end()) {
      auto m = error->is_object() ? error->find("message") : error->end();
      std::string message =
          (error->is_object() && m != error->end() && m->is_string()) ? m->get<std::string>() : "Unknown error occurred";
      auto provider_error = provider_server_error(message);
      if (auto sent = emitter.emit_stream_error(provider_error); !sent)
        return std::unexpected(ProviderFailure(sent.error()));
      return std::unexpected(ProviderFailure(std::move(provider_error)));
    }
    if (!chunk->is_object()) continue;
    if (auto choices = chunk->find("choices"); choices != chunk->end() && choices->is_array() && !choices->empty()) {
      const Json& choice = (*choices)[0];
      if (auto delta = choice.find("delta"); choice.is_object() && delta != choice.end() && delta->is_object()) {
        auto content = delta->find("content");
        if (content == delta->end()) content = delta->find("refusal");
        if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
          auto piece = detector.new_text(text, content->get_ref<const std::string&>());
          if (!piece.empty()) {
            std::string fresh(piece);
            if (!first_text) first_text = Clock::now();
            ++chunks;
            text += fresh;
            if (on_event) (*on_event)(stream_event::TextDelta{fresh});
            if (auto sent = emit_text_chunk(app, config.request_id, fresh); !sent)
              return std::unexpected(ProviderFailure(sent.error()));
          }
        }
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
          for (const auto& element : *calls) {
            std::uint64_t index = element.is_object() ? non_negative_integer(element, "index").value_or(0) : 0;
            auto [it, fresh] = tool_calls.try_emplace(index);
            auto& acc = it->second;
            if (!element.is_object()) continue;
            if (auto id = element.find("id"); id != element.end() && id->is_string()) acc.id = id->get<std::string>();
            if (auto fn = element.find("function"); fn != element.end() && fn->is_object()) {
              if (auto name = fn->find("name"); name != fn->end() && name->is_string()) acc.name = name->get<std::string>();
              if (auto args = fn->find("arguments"); args != fn->end() && args->is_string())
                acc.arguments += args->get_ref<const std::string&>();
            }
            if (fresh && on_event && !acc.id.empty() && !acc.name.empty()) {
              (*on_event)(stream_event::ToolCallPending{acc.id, acc.name,
                                                        text_or_unknown(find_tool_attribute(config.tools, acc.name))});
            }
          }
        }
      }
      if (auto reason = choice.find("finish_reason"); choice.is_object() && reason != choice.end() && !reason->is_null())
        finish = finish_reason_of(*reason);
    }
    if (auto usage = chunk->find("usage"); usage != chunk->end()) {
      if (usage->is_object()) {
        if (auto v = non_negative_integer(*usage, "prompt_tokens")) prompt_tokens = v;
        else if (auto w = non_negative_integer(*usage, "input_tokens")) prompt_tokens = w;
        if (auto v = non_negative_integer(*usage, "completion_tokens")) completion_tokens = v;
        else if (auto w = non_negative_integer(*usage, "output_tokens")) completion_tokens = w;
      }
      if (auto v = cached_input_tokens(*usage)) cached_tokens = v;
      if (auto v = cache_creation_input_tokens(*usage)) cache_creation_tokens = v;
      if (auto v = cache_read_input_tokens(*usage)) cache_read_tokens = v;
    }
  }
}

PreparedRequest OpenAICompatProvider::build_request(const ProviderCallConfig& config) const {
  return build_compat_prepared_request(config);
}

PendingProviderCall OpenAICompatProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                                  framework::CancellationToken cancel,
                                                  StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event)]() -> ProviderResult {
    auto log_model = strip_model_prefix(config.model);
    auto tool_names = offered_tool_names(config.tools);
    auto preview = user_message_preview(config.messages);
    auto built = build_compat_chat_request(config);
    if (!built) return std::unexpected(ProviderFailure(built.error()));
    Json body = write_compat_chat_body(built->body);
    std::string pretty;
    try {
      pretty = body.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
    }
    auto request_log_id = dev_logger::dev_log_provider_request(
        provider_name, log_model, config.messages.size(), tool_names.size(), tool_names, preview,
        config.conversation_id ? std::optional<std::string_view>(*config.conversation_id) : std::nullopt,
        std::nullopt, std::optional<std::string_view>(pretty));
    auto start = Clock::now();
    auto [callback, slot] = capture_finish_reason(on_event);
    ProviderResult result = config.wants_stream()
                                ? stream_compat_chat(config, built->endpoint, body, built->api_key, app, cancel, callback)
                                : send_compat_chat(config, built->endpoint, body, built->api_key, app, cancel);
    auto elapsed = millis_since(start);
    if (!result) {
      log_provider(DevLogLevel::Error, fmt::format("[OpenAI-Compat] Error after {}ms: {}", elapsed, result.error().message),
                   request_log_id);
      return result;
    }
    auto tokens = response_tokens(slot);
    dev_logger::dev_log_provider_response(request_log_id, provider_name, log_model, final_finish_name(slot, *result),
                                          tokens.input, tokens.output, response_tool_names(*result), response_preview(*result), elapsed);
    return result;
  });
}

const OpenAICompatProvider& openai_compat_provider() {
  static const OpenAICompatProvider provider;
  return provider;
}

}  // namespace zarvo::providers::openai_compat
