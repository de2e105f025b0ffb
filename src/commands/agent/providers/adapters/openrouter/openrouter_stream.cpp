/*
 * Runs one streamed chat completion, turning server events into live updates and a final response.
 * stream_openrouter_chat opens the reader and lets drive_event_stream call a small handler, which
 * passes each payload to an OpenRouterStream. That object parses the chunk, emits text, thinking,
 * search and tool events, and accumulates the pieces. At the end, finish assembles them into the
 * answer, while report ends the call with a classified error. The stream object borrows the app,
 * config and callback, so these must outlive it.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_stream.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_messages.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_errors.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_arguments.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

// A reason that is not a string maps to Other instead of failing the answer.
FinishReason openrouter_finish_reason(const Json& value) {
  return value.is_string() ? finish_reason_from_wire(value.get_ref<const std::string&>()) : FinishReason::Other;
}

// The complete list is packed into one string, marker first, so that it can travel beside a text
// part.
std::string reasoning_details_signature(const std::vector<Json>& details) {
  return std::string(reasoning_details_marker) + compact_json(Json(details));
}

// Without tool calls the answer is the text, or the reasoning when the text is blank, or an error
// when both are. With tool calls blank text is acceptable, and the parts are the text first, then
// the calls.
std::expected<ProviderResponse, std::string> assemble_stream_result(const std::map<std::uint64_t, Json>& tool_calls,
                                                                    const std::string& accumulated_text,
                                                                    const std::vector<Json>& reasoning_details,
                                                                    const std::string& reasoning_text) {
  // Trimming only decides blankness; the text itself is returned untrimmed. A lone newline counts
  // as no text, while " hi " keeps its spaces.
  bool text_blank = util::trim_unicode(accumulated_text).empty();
  if (tool_calls.empty()) {
    if (!text_blank) return ProviderResponse::text(accumulated_text);
    if (util::trim_unicode(reasoning_text).empty()) return std::unexpected(std::string(openrouter_empty_response_message));
    return ProviderResponse::text(reasoning_text);
  }
  ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
  // Reasoning travels in two forms: `marker` holds the whole list and goes on the text part,
  // `signature` holds a single value and goes on each tool call.
  std::optional<std::string> marker, signature;
  if (!reasoning_details.empty()) {
    marker = reasoning_details_signature(reasoning_details);
    // The first usable entry in stream order wins. An encrypted entry needs a data string, a text
    // entry a non-empty signature; an entry lacking it is passed over and the search goes on.
    for (const auto& d : reasoning_details) {
      const std::string* type = find_string(d, "type");
      if (type && *type == "reasoning.encrypted") {
        if (const std::string* data = find_string(d, "data")) {
          signature = *data;
          break;
        }
      } else if (type && *type == "reasoning.text") {
        if (const std::string* sig = find_string(d, "signature"); sig && !sig->empty()) {
          signature = *sig;
          break;
        }
      }
    }
  }
  // With blank text but reasoning details present, an empty text part is still added, because it
  // is what carries the marker.
  if (!text_blank) response.parts.push_back(TextPart{accumulated_text, marker});
  else if (marker) response.parts.push_back(TextPart{"", marker});
  for (const auto& [index, call] : tool_calls) {  // the map keeps ascending index order
    const std::string* id = find_string(call, "id");
    const Json* fn = find_member(call, "function");
    const std::string* name = fn ? find_string(*fn, "name") : nullptr;
    const std::string* args = fn ? find_string(*fn, "arguments") : nullptr;
    std::string tool_name = name ? *name : "";
    Json input = Json::object();
    // Blank or missing arguments leave the input as an empty object, which is how a call without
    // parameters arrives.
    if (args && !util::trim_unicode(*args).empty()) {
      input = parse_tool_arguments_or_marker(*args);
    }
    // A call without an id gets one from its index, such as openrouter_tool_call_2 for index 2.
    // Map keys are unique, so two generated ids cannot clash.
    response.parts.push_back(ToolCallPart{(id && !id->empty()) ? *id : fmt::format("openrouter_tool_call_{}", index),
                                          tool_name, std::move(input), signature});
  }
  return response;
}

namespace {

// Figures for the log, apart from finish_reason_count, which also decides whether a stream closed
// without its marker counts as complete. An unset time is written as null, which keeps "never
// happened" apart from 0 ms.
struct StreamStats {
  std::uint64_t content_delta_count = 0, tool_call_delta_count = 0, reasoning_delta_count = 0, finish_reason_count = 0,
                error_event_count = 0, text_deltas = 0, reasoning_deltas = 0, tool_call_chunks = 0,
                parse_successes = 0, parse_failures = 0, total_text_bytes = 0, total_reasoning_bytes = 0,
                largest_chunk_bytes = 0;
  std::optional<std::uint64_t> first_text_delta_ms, first_reasoning_delta_ms, ttft_ms, total_duration_ms;
  std::vector<std::string> error_events;

  Json to_json() const {
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
    return Json{{"content_delta_count", content_delta_count},   {"tool_call_delta_count", tool_call_delta_count},
                {"reasoning_delta_count", reasoning_delta_count}, {"finish_reason_count", finish_reason_count},
                {"error_event_count", error_event_count},       {"text_deltas", text_deltas},
                {"reasoning_deltas", reasoning_deltas},         {"tool_call_chunks", tool_call_chunks},
                {"parse_successes", parse_successes},           {"parse_failures", parse_failures},
                {"total_text_bytes", total_text_bytes},         {"total_reasoning_bytes", total_reasoning_bytes},
                {"largest_chunk_bytes", largest_chunk_bytes},   {"first_text_delta_ms", opt(first_text_delta_ms)},
                {"first_reasoning_delta_ms", opt(first_reasoning_delta_ms)}, {"ttft_ms", opt(ttft_ms)},
                {"total_duration_ms", opt(total_duration_ms)},  {"error_events", error_events}};
  }
};

// `b` must not be earlier than `a`: a negative difference would wrap to a huge unsigned number.
// Part milliseconds are cut off, so 1.9 ms gives 1.
std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Compares against the room left above `a`, since a + b could already have wrapped by the time it
// was tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return std::numeric_limits<std::uint64_t>::max() - a < b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Holds the state of a single answer. Nothing is reset between uses, so each call needs a new
// object, ended once by finish or report.
class OpenRouterStream {
 public:
  OpenRouterStream(const framework::AppHandle& app, const ProviderCallConfig& config, const StreamEventCallback& on_event)
      : app_(app),
        config_(config),
        on_event_(on_event),
        emitter_{config.request_id, app, ErrorProvider::Custom, ErrorTransport::Stream, true},
        connection_id_(config.options ? config.options->connection_id : std::nullopt) {}

  const StreamEmitter& emitter() const { return emitter_; }
  const std::optional<std::string>& connection_id() const { return connection_id_; }
  void start() { started_at_ = Clock::now(); }

  // A failure ends the call; nothing means go on.
  std::optional<ProviderResult> on_data(const std::string& data) {
    // The first ten payloads are kept raw for the log report. They are taken before parsing so
    // that unreadable ones show up too, and the cap keeps a long stream from being stored twice.
    if (sample_.size() < 10) sample_.push_back(data);
    auto parsed = providers::parse_peer_json(data);
    // An unreadable chunk is counted and skipped; it does not end the answer.
    if (!parsed) {
      ++stats_.parse_failures;
      stats_.error_events.push_back("Parse error: " + parsed.error());
      return std::nullopt;
    }
    ++stats_.parse_successes;
    return on_chunk(*parsed);
  }

  // The end of the stream; `with_usage` false when the reader reported the
  // stream ended without its final marker.
  ProviderResult finish(bool with_usage) {
    // Text and tool calls close the thinking block when they arrive, so after a stream of pure
    // reasoning it is still open here.
    if (auto closed = close_thinking_block(thinking_, app_, config_.request_id, on_event_); !closed) return fail(closed.error());
    if (!search_.citations.empty() || search_.search_id) {
      emit_web_search_start(search_, std::nullopt, on_event_);
      // Results are skipped if the last report already covered every citation: 3 reported of 3
      // sends nothing. With 0 of 0 the search was announced but cited nothing, and an empty result
      // is still sent to conclude it.
      if (!(citations_reported_ == search_.citations.size() && citations_reported_ != 0))
        emit_web_search_results(search_, on_event_);
    }
    // These zeros are what the closing events carry when `with_usage` is false; the completion log
    // is skipped then as well.
    TokenUsageProjection usage{0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (with_usage) {
      auto now = Clock::now();
      // Stays unset when no text arrived, as in an answer made only of tool calls.
      if (first_text_at_) stats_.ttft_ms = ms_between(started_at_, *first_text_at_);
      stats_.total_duration_ms = ms_between(started_at_, now);
      std::string payload;
      // The report holds the whole text and is built only when provider logging is on. It reads
      // the stats, so both times above must be set first.
      if (provider_log_enabled()) payload = pretty_json_text(report());
      dev_logger::dev_log_stream_complete(config_.request_id, "openrouter", config_.model, stats_.ttft_ms, text_chunks_,
                                          *stats_.total_duration_ms, finish_reason_log_name(finish_reason_),
                                          completion_tokens_, std::optional<std::string_view>(payload));
      usage = final_usage();
    }
    // The answer is assembled before the page hears the stream is done: an
    // unusable answer ends with an error event instead.
    auto result = assemble_stream_result(tool_calls_, accumulated_text_, reasoning_details_, thinking_.text);
    if (!result) {
      if (auto sent = emitter_.emit_stream_error(provider_server_error(result.error())); !sent) return fail(sent.error());
      return fail(result.error());
    }
    // The page is told first, then the callback. If the page event cannot be sent, the call fails
    // without a Completion.
    if (auto sent = emit_text_done(app_, config_.request_id, finish_reason_, usage); !sent) return fail(sent.error());
    send(stream_event::Completion{usage, finish_reason_});
    return std::move(*result);
  }

  // A classified failure: reported to the page, returned as its JSON text.
  ProviderResult report(ProviderError error) {
    // When the error event itself cannot be sent, that send failure is returned in place of the
    // classified error.
    if (auto sent = emitter_.emit_stream_error(error); !sent) return fail(sent.error());
    ProviderFailure failure(error);
    // The plain message is replaced by JSON text, so a caller that sees only the string still gets
    // the kind and details.
    failure.message = openrouter_error_text(error);
    return std::unexpected(std::move(failure));
  }

  // The count is needed because finish_reason_ starts as Other, which is also a value a received
  // reason can map to.
  bool finish_reason_seen() const { return stats_.finish_reason_count != 0; }

  void log_stream_error(const std::string& message) const {
    dev_logger::dev_log_stream_error(config_.request_id, "openrouter", config_.model, message, text_chunks_,
                                     ms_between(started_at_, Clock::now()));
  }

 private:
  static ProviderResult fail(std::string text) { return std::unexpected(ProviderFailure(std::move(text))); }
  void send(ProviderStreamEvent event) const {
    // The callback is optional; without one these events are dropped while page events still go
    // out.
    if (on_event_) (*on_event_)(event);
  }

  void count_reasoning(std::size_t bytes) {
    if (!stats_.first_reasoning_delta_ms) stats_.first_reasoning_delta_ms = ms_between(started_at_, Clock::now());
    ++stats_.reasoning_delta_count;
    ++stats_.reasoning_deltas;
    stats_.total_reasoning_bytes += bytes;
  }

  std::optional<ProviderResult> on_chunk(const Json& chunk) {
    if (auto query = find_web_search_query(chunk)) emit_web_search_start(search_, query, on_event_);
    // Some servers put "error": null in every chunk: only a value is an error.
    if (const Json* error = json::find_present(chunk, "error")) {
      const std::string* m = find_string(*error, "message");
      ++stats_.error_event_count;
      stats_.error_events.push_back("API Error: " + (m ? *m : std::string("Unknown error occurred")));
      // Closes the thinking block before the error is reported, so the page is not left with an
      // open one.
      if (auto closed = close_thinking_block(thinking_, app_, config_.request_id, on_event_); !closed)
        return fail(closed.error());
      auto code = openrouter_error_code(*error);
      // The error came inside a stream that had already opened, so there is no HTTP error status
      // to classify by and 0 is passed.
      auto classified = classify_openrouter_error(0, *error, connection_id_);
      attach_openrouter_error_details(classified, connection_id_, code, error);
      return report(std::move(classified));
    }
    if (const Json* choices = find_member(chunk, "choices"); choices && choices->is_array() && !choices->empty()) {
      // Only the first choice is read; the rest of the array is ignored.
      const Json& choice = (*choices)[0];
      if (const Json* delta = find_member(choice, "delta"))
        if (auto failed = on_delta(*delta)) return failed;
      // Chunks before the last usually carry a null reason, which must not count as the end. If
      // several real ones arrive, the latest stands.
      if (const Json* reason = find_member(choice, "finish_reason"); reason && !reason->is_null()) {
        ++stats_.finish_reason_count;
        finish_reason_ = openrouter_finish_reason(*reason);
      }
    }
    // Counts are replaced, not summed, and a field absent from this chunk keeps its earlier value.
    // Both the prompt/completion and the input/output naming are understood, the former winning
    // when both are present.
    if (const Json* usage = find_member(chunk, "usage")) {
      log_openrouter_usage(config_.request_id, *usage, config_.model);
      auto first = [&](std::string_view a, std::string_view b) {
        if (auto v = member_uint(*usage, a)) return v;
        return member_uint(*usage, b);
      };
      if (auto v = first("prompt_tokens", "input_tokens")) prompt_tokens_ = v;
      if (auto v = first("completion_tokens", "output_tokens")) completion_tokens_ = v;
      if (auto v = cached_input_tokens(*usage)) cached_tokens_ = v;
      if (auto v = cache_creation_input_tokens(*usage)) cache_creation_tokens_ = v;
      if (auto v = cache_read_input_tokens(*usage)) cache_read_tokens_ = v;
      for (std::string_view key : {"completion_tokens_details", "output_tokens_details"})
        if (const Json* d = find_member(*usage, key))
          if (auto v = member_uint(*d, "reasoning_tokens")) {
            reasoning_tokens_ = v;
            break;
          }
    }
    return std::nullopt;
  }

  std::optional<ProviderResult> on_delta(const Json& delta) {
    const auto& rid = config_.request_id;
    // The three reasoning fields are alternatives, tried in this order. A server may repeat the
    // same thought in more than one, and reading them all would show it twice.
    if (const Json* details = find_member(delta, "reasoning_details"); details && details->is_array()) {
      for (const auto& element : *details) {
        // Stored unchanged even if there is nothing to show, as with encrypted entries, because
        // assemble_stream_result later takes the marker and signature from this list.
        reasoning_details_.push_back(element);
        const std::string* text = find_string(element, "text");
        const std::string* summary = find_string(element, "summary");
        std::optional<std::string> shown;
        // A text field decides alone: if it is blank nothing is shown, and the summary is
        // consulted only when there is no text field.
        if (text) {
          if (!util::trim_unicode(*text).empty()) shown = *text;
        } else if (summary && !util::trim_unicode(*summary).empty()) {
          shown = *summary;
        }
        if (shown)
          if (auto sent = emit_thinking_texts(thinking_, app_, rid, {*shown}, on_event_); !sent) return fail(sent.error());
      }
    } else if (const std::string* rc = find_string(delta, "reasoning_content")) {
      if (!util::trim_unicode(*rc).empty()) {
        count_reasoning(rc->size());
        if (auto sent = emit_thinking_texts(thinking_, app_, rid, {*rc}, on_event_); !sent) return fail(sent.error());
      }
    } else if (const Json* reasoning = find_member(delta, "reasoning")) {
      std::vector<std::string> texts;
      collect_reasoning_texts(*reasoning, texts);
      if (!texts.empty()) {
        std::size_t bytes = 0;
        for (const auto& t : texts) bytes += t.size();
        count_reasoning(bytes);
        if (auto sent = emit_thinking_texts(thinking_, app_, rid, texts, on_event_); !sent) return fail(sent.error());
      }
    }
    // Empty content often accompanies reasoning chunks. It must not close the thinking block or
    // count as the first text.
    if (const std::string* content = find_string(delta, "content"); content && !content->empty()) {
      if (auto closed = close_thinking_block(thinking_, app_, rid, on_event_); !closed) return fail(closed.error());
      // OpenRouter sends deltas: each piece is new text, even when it happens
      // to repeat what came before.
      if (!first_text_at_) {
        first_text_at_ = Clock::now();
        stats_.first_text_delta_ms = ms_between(started_at_, *first_text_at_);
      }
      ++text_chunks_;
      ++stats_.content_delta_count;
      ++stats_.text_deltas;
      stats_.total_text_bytes += content->size();
      stats_.largest_chunk_bytes = std::max<std::uint64_t>(stats_.largest_chunk_bytes, content->size());
      accumulated_text_ += *content;
      send(stream_event::TextDelta{*content});
      if (auto sent = emit_text_chunk(app_, rid, *content); !sent) return fail(sent.error());
    }
    if (const Json* annotations = find_member(delta, "annotations")) collect_citations(*annotations, search_.citations);
    if (!search_.citations.empty()) {
      emit_web_search_start(search_, std::nullopt, on_event_);
      // Citations are keyed by URL, so a repeated source does not grow the map. With 2 reported, a
      // delta bringing one known and one new URL makes 3, and the results are sent again.
      if (search_.citations.size() > citations_reported_) {
        emit_web_search_results(search_, on_event_);
        citations_reported_ = search_.citations.size();
      }
    }
    if (const Json* calls = find_member(delta, "tool_calls"); calls && calls->is_array()) {
      if (auto closed = close_thinking_block(thinking_, app_, rid, on_event_); !closed) return fail(closed.error());
      ++stats_.tool_call_delta_count;
      stats_.tool_call_chunks += calls->size();
      for (const auto& element : *calls) {
        // Fragments of one call share an index, and a missing index counts as 0. Id and name are
        // overwritten, while arguments are appended: `{"n"` followed by `:1}` gives `{"n":1}`.
        std::uint64_t index = member_uint(element, "index").value_or(0);
        // The skeleton puts strings in id, name and arguments from the start, which the get_ref
        // calls below rely on.
        auto [it, fresh] = tool_calls_.try_emplace(
            index, Json{{"id", ""}, {"type", "function"}, {"function", Json{{"name", ""}, {"arguments", ""}}}});
        if (fresh) tool_call_order_.push_back(index);
        Json& entry = it->second;
        if (const std::string* id = find_string(element, "id")) entry["id"] = *id;
        if (const Json* fn = find_member(element, "function"); fn && fn->is_object()) {
          if (const std::string* name = find_string(*fn, "name")) entry["function"]["name"] = *name;
          if (const std::string* args = find_string(*fn, "arguments"))
            entry["function"]["arguments"].get_ref<std::string&>() += *args;
        }
        const auto& id = entry["id"].get_ref<const std::string&>();
        // `fresh` is true only for the fragment that creates the entry, so a call is announced at
        // most once, and only if that fragment brings an id.
        if (fresh && !id.empty() && on_event_) {
          const auto& name = entry["function"]["name"].get_ref<const std::string&>();
          send(stream_event::ToolCallPending{id, name, text_or_unknown(find_tool_attribute(config_.tools, name))});
        }
      }
    }
    return std::nullopt;
  }

  // Without separate cache counts, the prompt count is taken to include cached tokens: 1000 prompt
  // and 800 cached give 1000 input, 200 uncached. With them, cache tokens are added on top: 200
  // prompt, 100 created and 700 read give 1000 input, 200 uncached.
  TokenUsageProjection final_usage() const {
    std::uint64_t p = prompt_tokens_.value_or(0);
    std::uint64_t k = cache_read_tokens_ ? *cache_read_tokens_ : cached_tokens_.value_or(0);
    TokenUsageProjection u;
    if (!cache_read_tokens_ && !cache_creation_tokens_) {
      u.input_tokens = static_cast<std::uint32_t>(p);
      // The guard stops the unsigned subtraction from wrapping if more cached than prompt tokens
      // are reported.
      u.uncached_input_tokens = static_cast<std::uint32_t>(k > p ? 0 : p - k);
    } else {
      u.input_tokens = static_cast<std::uint32_t>(saturating_add(saturating_add(p, cache_creation_tokens_.value_or(0)), k));
      u.uncached_input_tokens = static_cast<std::uint32_t>(p);
    }
    u.output_tokens = static_cast<std::uint32_t>(completion_tokens_.value_or(0));
    if (cache_creation_tokens_) u.cache_creation_tokens = static_cast<std::uint32_t>(*cache_creation_tokens_);
    // Zero cached tokens leave both fields unset instead of reporting 0.
    if (k != 0) {
      u.cache_read_tokens = static_cast<std::uint32_t>(k);
      u.cached_tokens = static_cast<std::uint32_t>(k);
    }
    return u;
  }

  // Token counts appear here as the server sent them, with 0 for absent ones, not as final_usage
  // combines them.
  Json report() const {
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
    return Json{{"accumulated_text", accumulated_text_},
                {"accumulated_text_len", accumulated_text_.size()},
                {"finish_reason", finish_reason_log_name(finish_reason_)},
                {"tool_calls", tool_call_order_.size()},
                {"citations_count", search_.citations.size()},
                {"stream_stats", stats_.to_json()},
                {"usage", Json{{"input_tokens", prompt_tokens_.value_or(0)},
                               {"output_tokens", completion_tokens_.value_or(0)},
                               {"cached_tokens", cached_tokens_.value_or(0)},
                               {"cache_creation_tokens", cache_creation_tokens_.value_or(0)},
                               {"cache_read_tokens", cache_read_tokens_.value_or(0)},
                               {"reasoning_tokens", reasoning_tokens_.value_or(0)}}},
                {"timing", Json{{"first_text_delta_ms", opt(stats_.first_text_delta_ms)},
                                {"first_reasoning_delta_ms", opt(stats_.first_reasoning_delta_ms)},
                                {"ttft_ms", opt(stats_.ttft_ms)},
                                {"total_duration_ms", opt(stats_.total_duration_ms)}}},
                {"raw_chunks_sample", sample_}};
  }

  // Borrowed, not copied: all three must outlive this object.
  const framework::AppHandle& app_;
  const ProviderCallConfig& config_;
  const StreamEventCallback& on_event_;
  StreamEmitter emitter_;
  std::optional<std::string> connection_id_;

  std::string accumulated_text_;
  std::map<std::uint64_t, Json> tool_calls_;
  std::vector<std::uint64_t> tool_call_order_;
  WebSearchState search_;
  // Size of the citation map when results were last sent, compared with its current size to spot
  // new sources.
  std::size_t citations_reported_ = 0;
  ThinkingBlock thinking_;
  std::vector<Json> reasoning_details_;
  Clock::time_point started_at_ = Clock::now();
  std::optional<Clock::time_point> first_text_at_;
  std::uint64_t text_chunks_ = 0;
  std::optional<std::uint64_t> prompt_tokens_, completion_tokens_, cached_tokens_, cache_creation_tokens_,
      cache_read_tokens_, reasoning_tokens_;
  StreamStats stats_;
  std::vector<std::string> sample_;
  FinishReason finish_reason_ = FinishReason::Other;
};

}  // namespace

ProviderResult stream_openrouter_chat(const framework::AppHandle& app, const std::string& url,
                                      const std::optional<std::string>& api_key, const Json& body,
                                      const ProviderCallConfig& config, const framework::CancellationToken& cancel,
                                      const StreamEventCallback& on_event, OpenRouterStreamTimings timings) {
  log_provider(DevLogLevel::Debug, "[OpenRouter] Starting streaming generation");
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  // An empty key is treated like a missing one, so no bearer token without content is built.
  StreamAuth auth = (api_key && !api_key->empty()) ? StreamAuth(stream_auth::Bearer{*api_key})
                                                   : StreamAuth(stream_auth::OptionalBearer{std::nullopt});
  // The token goes to the transfer itself: a cancel aborts a wait at once.
  auto reader =
      build_stream_request_with_auth(*client, url, auth, body, sanitized_custom_headers(config.options), cancel);
  if (!reader) return std::unexpected(ProviderFailure(reader.error()));
  OpenRouterStream stream(app, config, on_event);
  stream.start();
  struct Handler {
    OpenRouterStream& stream;
    // Set when a chunk ended the call. It tells finish() to return this failure instead of closing
    // the stream as a good answer.
    std::optional<ProviderResult> failed{};

    StreamStepResult on_open() {
      log_provider(DevLogLevel::Debug, "[OpenRouter] Stream started");
      return StreamStep::Continue;
    }
    StreamStepResult on_message(const std::string& data) {
      // The marker is not JSON, so it has to be caught before on_data, which would count it as a
      // parse error.
      if (data == "[DONE]") {
        log_provider(DevLogLevel::Debug, "[OpenRouter] Received [DONE] marker");
        return StreamStep::Finish;
      }
      failed = stream.on_data(data);
      return failed ? StreamStep::Finish : StreamStep::Continue;
    }
    ProviderResult finish() { return failed ? std::move(*failed) : stream.finish(true); }
    ProviderResult on_end() { return stream.finish(true); }

    ProviderResult on_failure(const net::SseError& failure) {
      const auto& connection_id = stream.connection_id();
      if (failure.kind == net::SseErrorKind::InvalidStatusCode) {
        // The refused answer's body is already here: the cause is read from it
        // rather than by posting the (billable) request a second time.
        auto error = openrouter_refusal_error(failure.status, failure.body, connection_id);
        // Status and headers are noted before report, which takes the error over by move.
        note_refused_answer(error, failure.status, failure.headers);
        return stream.report(std::move(error));
      }
      // Some servers close without "[DONE]" once the finish reason is out; a
      // stream that ends before either was cut off, and its text is only the
      // start of an answer.
      if (failure.kind == net::SseErrorKind::StreamEnded && stream.finish_reason_seen()) return stream.finish(false);
      auto error = provider_error_from_stream_error(failure);
      // A transport failure brings no error object or code from the server, so only the connection
      // id can be attached.
      attach_openrouter_error_details(error, connection_id, std::nullopt, nullptr);
      // Logged first, because the error is moved away on the next line.
      stream.log_stream_error(error.message);
      return stream.report(std::move(error));
    }
  } handler{stream};

  StreamDriveOptions options;
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message = std::string(openrouter_first_item_timeout_message);
  options.cancelled_message = std::string(openrouter_cancelled_message);
  return drive_event_stream(*reader, cancel, options, handler);
}

}  // namespace zarvo::providers::openrouter
