/*
 * Runs a streamed Responses call and turns its server-sent events into page output, callback
 * events and one final result. stream_openai_response opens the request and hands an
 * OpenAIStreamCall to the shared driver, which feeds it messages, failures and the end of the
 * stream. Each event updates one session holding text, tool calls, reasoning state, token counts
 * and statistics. finish then logs a report and picks tool calls, text or an error as the result.
 * Reasoning has to be closed before answer text is sent, so the handlers close it first.
 */
#include "commands/agent/providers/adapters/openai_responses/openai_stream.h"
#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/openai_errors.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_done_payload.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t max_raw_samples = 5;

using Step = StreamStep;
using StepResult = StreamStepResult;

// Accepts a null item and answers false, which lets callers pass a lookup result straight in and
// dereference the item once this is true.
bool is_function_item(const Json* item) {
  auto type = item ? string_or_empty(*item, "type") : std::string();
  return type == "function_call" || type == "tool_call";
}

// Handler for one streamed exchange. A step of Continue asks for more events, Finish ends the
// stream normally, and a failure ends it with an error already reported to the page where
// possible. It keeps references to the prepared request's configuration, the app handle and the
// callback, so these must outlive it. The session is used up by finish, so an instance serves a
// single call.
class OpenAIStreamCall {
 public:
  // The emitter takes its request id from config_, which works because config_ is declared, and so
  // initialised, before emitter_. Keep that order of the members.
  OpenAIStreamCall(const PreparedRequest& built, const framework::AppHandle& app, const StreamEventCallback& on_event)
      : config_(built.config),
        app_(app),
        on_event_(on_event),
        tag_(openai_log_tag(built.config)),
        provider_(openai_provider_name(built.config)),
        emitter_{config_.request_id, app, ErrorProvider::OpenAI, ErrorTransport::Stream, true} {}

  OpenAIStreamSession& session() { return s_; }
  std::string_view provider() const { return provider_; }

  StepResult on_message(const std::string& data) {
    // The marker is not JSON, so it must be recognised before parsing or it would count as a parse
    // failure.
    if (data == "[DONE]") {
      s_.end_seen = true;
      log(DevLogLevel::Debug, fmt::format("{} Received [DONE] marker - stream complete", tag_));
      return Step::Finish;
    }
    auto parsed = providers::parse_peer_json(data);
    if (!parsed) {
      // One unreadable event does not end the answer: it is counted, noted for the report and
      // skipped.
      ++s_.stats.parse_failures;
      s_.stats.error_events.push_back("Parse error: " + parsed.error());
      log(DevLogLevel::Warn,
          fmt::format("{} Failed to parse SSE data: {} - raw: {}", tag_, parsed.error(), first_chars(data, 200)));
      return Step::Continue;
    }
    ++s_.stats.parse_successes;
    // The samples are capped at five of at most 500 characters each, so a long stream cannot swell
    // the report.
    if (s_.stats.raw_chunks_sample.size() < max_raw_samples) s_.stats.raw_chunks_sample.push_back(first_chars(data, 500));
    const Json& event = *parsed;
    const Json* type_value = find_member(event, "type");
    // The view points into the parsed event, which lives until this method returns. An event
    // without a text type gets an empty view, matches no branch and is merely counted as parsed.
    std::string_view type = (type_value && type_value->is_string())
                                ? std::string_view(type_value->get_ref<const std::string&>())
                                : std::string_view();
    // A refusal is handled as answer text, so the user sees it and the stream does not end as an
    // empty answer.
    if (type == "response.output_text.delta" || type == "response.refusal.delta") return on_text_delta(event);
    if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
        type == "response.reasoning_summary_text.delta")
      return on_reasoning_delta(event);
    if (type == "response.reasoning_text.done" || type == "response.reasoning_summary_text.done")
      return on_reasoning_done();
    if (type == "response.output_item.added") {
      ++s_.stats.output_item_added_count;
      // A new output item ends the reasoning shown so far, so the fence is closed before anything
      // of the new item appears.
      if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
      if (is_function_item(find_member(event, "item"))) on_function_item_added(event);
      return Step::Continue;
    }
    if (type == "response.output_item.done") {
      ++s_.stats.output_item_done_count;
      const Json* item = find_member(event, "item");
      if (item && string_or_empty(*item, "type") == "web_search_call") on_web_search_item_done(*item);
      else if (is_function_item(item)) on_function_item_done(*item);
      return Step::Continue;
    }
    if (type == "response.function_call_arguments.delta") {
      ++s_.stats.function_call_delta_count;
      ++s_.stats.function_call_deltas;
      const Json* delta = find_member(event, "delta");
      const Json* item_id = find_member(event, "item_id");
      if (!delta || !delta->is_string() || !item_id || !item_id->is_string()) return Step::Continue;
      const auto& text = delta->get_ref<const std::string&>();
      if (text.empty()) return Step::Continue;
      // Pieces are joined by item id, not call id, because that is the key of the table. A piece
      // for an id that was not recorded is dropped; if its finished item arrives later, that item
      // can still supply the whole arguments.
      if (auto* call = s_.tool_calls.find(item_id->get_ref<const std::string&>())) call->arguments += text;
      return Step::Continue;
    }
    if (type == "response.function_call_arguments.done") {
      auto item_id = string_or_empty(event, "item_id");
      auto arguments = string_or_empty(event, "arguments");
      if (item_id.empty() || arguments.empty()) return Step::Continue;
      // This event carries the complete arguments, so they are used only if no pieces came. After
      // the pieces {"a" and :1} the table already holds {"a":1}, and appending would double it.
      if (auto* call = s_.tool_calls.find(item_id); call && call->arguments.empty()) call->arguments = arguments;
      return Step::Continue;
    }
    // Completion does not finish the stream: it records the outcome and reading goes on to the
    // [DONE] marker or the end of the source. An incomplete response, by contrast, finishes at
    // once.
    if (type == "response.completed") return on_completed(event);
    if (type == "response.incomplete") return on_incomplete(event);
    if (type == "response.error") return on_error_event(event);
    if (type == "response.failed") return on_failed_event(event);
    // Citations ("response.output_text.annotation.added") and every other
    // event only count as parsed.
    return Step::Continue;
  }

  // A failure that turns out to be a normal end still goes through finish, so the collected answer
  // is returned as usual.
  ProviderResult on_failure(const net::SseError& failure) {
    auto step = on_source_failure(failure);
    if (!step) return std::unexpected(std::move(step.error()));
    return finish();
  }
  ProviderResult on_end() { return finish(); }

  // A failure item of the event source.
  StepResult on_source_failure(const net::SseError& failure) {
    if (failure.kind == net::SseErrorKind::InvalidStatusCode) {
      // The refused answer's body came with the failure: its error object says
      // why, so the request is never sent a second time.
      auto body = providers::parse_peer_json(failure.body);
      const Json* error_value = body ? find_member(*body, "error") : nullptr;
      // An error object in the body gives the most exact classification; without one, the status
      // and the raw body decide.
      ProviderError error = error_value ? openai_error_from_body(*error_value)
                                        : provider_error_from_status(failure.status, failure.body, std::nullopt, false);
      note_refused_answer(error, failure.status, failure.headers);
      return report(std::move(error));
    }
    ProviderError error = provider_error_from_stream_error(failure);
    // A source that closes after the end was announced is a normal finish. The same closing
    // without a completed, incomplete or [DONE] event before it may have cut the answer short, so
    // it is reported as an error.
    if (is_normal_stream_end(failure, error) && s_.end_seen) {
      if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
      return Step::Finish;
    }
    dev_logger::dev_log_stream_error(config_.request_id, provider_, config_.model, error.message, s_.text_delta_count,
                                     millis_since(s_.start));
    log(DevLogLevel::Error, fmt::format("{} Stream error: {} (kind={})", tag_, error.message, kind_log_name(error.kind)));
    return report(std::move(error));
  }

  // Settles the result after the last event. Tool calls take precedence, and text received beside
  // them is not part of the response; without calls the text is returned, and with neither the
  // call fails. The text is moved out of the session, so this must run only once.
  ProviderResult finish() {
    // The report copies the accumulated text, so it has to be written before the text is moved
    // into the response below.
    write_stream_completion_report();
    std::vector<std::string> names;
    for (const auto& [id, call] : s_.tool_calls.entries()) names.push_back(call.name);
    log(DevLogLevel::Info, fmt::format("{} DELEGATION_DEBUG: Tool calls received from model: {} (count: {})", tag_,
                                       debug_text_list(names), names.size()));
    log(DevLogLevel::Info, fmt::format("{} DELEGATION_DEBUG: Has text content: {}, text length: {}", tag_,
                                       s_.text.empty() ? "false" : "true", s_.text.size()));
    ProviderResponse response;
    // Entries named like the hosted web search are not calls for the tool
    // runner; a table holding only those is no tool-call answer.
    auto calls = finish_tool_calls(s_.tool_calls);
    if (!calls.empty()) {
      response = ProviderResponse{ProviderResponse::Form::ToolCalls, std::move(calls)};
    } else if (s_.text.empty()) {
      std::string message = fmt::format("{} streaming completed but no text content was received", tag_);
      log(DevLogLevel::Error, message);
      // The page gets an error event as well as the caller getting a failure, so that it does not
      // wait for a done event that will not come.
      if (auto sent = emitter_.emit_stream_error(provider_server_error(message)); !sent) return fail(sent.error());
      return fail(ProviderFailure(std::move(message)));
    } else {
      response = ProviderResponse::text(std::move(s_.text));
    }
    // Only a usable answer is announced as done.
    auto completion = s_.completion.value_or(stream_event::Completion{});
    if (auto sent = emit_text_done(app_, config_.request_id, completion.finish_reason, completion.usage); !sent)
      return fail(sent.error());
    send(completion);
    return response;
  }

 private:
  void send(ProviderStreamEvent event) const {
    send_event(on_event_, std::move(event));
  }

  // The names are looked up by the enum's numeric value, so their order and number must follow
  // ProviderErrorKind. Adding or moving a kind there means changing this list too.
  static std::string_view kind_log_name(ProviderErrorKind kind) {
    static constexpr std::array<std::string_view, 9> names{"Offline",        "Timeout",   "Cancelled",
                                                           "Authentication", "RateLimited", "InvalidRequest",
                                                           "Transport",      "Server",    "Unknown"};
    return names[static_cast<std::size_t>(kind)];
  }

  // The error in the page's text stream and as its error event.
  StepResult report(ProviderError error) {
    (void)emitter_.emit_stream_chunk(error.message);  // the error event below is what counts
    // If the page cannot be told, that delivery failure is returned in place of the provider
    // error. Either way the result is a failure, which ends the stream.
    if (auto sent = emitter_.emit_stream_error(error); !sent) return fail(sent.error());
    return fail(ProviderFailure(std::move(error)));
  }

  // Does nothing when no block is open, so callers need not check. Clearing the id keeps the end
  // event from being sent twice and lets later reasoning open a new block.
  void end_thinking_block() {
    if (!s_.thinking_id) return;
    send(stream_event::ThinkingEnd{*s_.thinking_id});
    s_.thinking_id.reset();
  }

  // Ends any open reasoning before looking at the delta, so even an empty piece closes it. The
  // text then goes three ways: into the session for the final result, to the callback, and to the
  // page.
  StepResult on_text_delta(const Json& event) {
    ++s_.stats.output_text_delta_count;
    ++s_.stats.text_deltas;
    auto now = Clock::now();
    // Set on the first delta even if that one is empty. The time to first text in the report is
    // measured from this, and the debug line below relies on it being set.
    if (!s_.first_text) s_.first_text = now;
    ++s_.text_delta_count;
    end_thinking_block();
    if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
    const Json* delta = find_member(event, "delta");
    if (!delta || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return Step::Continue;
    const std::string& text = delta->get_ref<const std::string&>();
    s_.stats.total_text_bytes += text.size();
    if (dev_log_running()) {
      log(DevLogLevel::Debug,
          fmt::format("[typewriter-debug][openai] text_delta chunk={} len={} total_bytes={} ms_since_first={}",
                      s_.text_delta_count, text.size(), s_.stats.total_text_bytes, millis_between(*s_.first_text, now)));
    }
    s_.text += text;
    // The check spares copying the text into an event that nobody would receive.
    if (on_event_) send(stream_event::TextDelta{text});
    if (auto sent = emit_text_chunk(app_, config_.request_id, text); !sent) return fail(sent.error());
    return Step::Continue;
  }

  // Reasoning is shown in two forms: the page's text stream gets it inside a fence, and the
  // callback gets thinking events. The second form is skipped without a callback, so thinking_id
  // then stays empty.
  StepResult on_reasoning_delta(const Json& event) {
    ++s_.stats.reasoning_delta_count;
    ++s_.stats.reasoning_deltas;
    const Json* delta = find_member(event, "delta");
    if (!delta || !delta->is_string()) return Step::Continue;
    const std::string& text = delta->get_ref<const std::string&>();
    s_.stats.total_reasoning_bytes += text.size();
    if (auto opened = s_.fence.open(app_, config_.request_id); !opened) return fail(opened.error());
    if (auto pushed = s_.fence.push(app_, config_.request_id, text); !pushed) return fail(pushed.error());
    if (on_event_) {
      if (!s_.thinking_id) {
        // The id depends only on the request, so a later reasoning block of the same answer has
        // the same id as the first. Holding it marks the block as open and limits the start event
        // to one per block.
        s_.thinking_id = "thinking-" + config_.request_id;
        send(stream_event::ThinkingStart{*s_.thinking_id, "Thinking"});
      }
      send(stream_event::ThinkingDelta{*s_.thinking_id, text});
    }
    return Step::Continue;
  }

  // Closes both forms of the reasoning block. Either done event can arrive after text has already
  // closed them; end_thinking_block then has nothing left to send.
  StepResult on_reasoning_done() {
    if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
    end_thinking_block();
    return Step::Continue;
  }

  void on_function_item_added(const Json& event) {
    // Needs no null check: the caller has already seen that the item exists and is a function
    // call.
    const Json& item = *find_member(event, "item");
    auto id = string_or_empty(item, "id");
    auto call_id = string_or_empty(item, "call_id");
    auto name = string_or_empty(item, "name");
    // All three fields are required, as the item id keys the table while the call id and name go
    // into the result. Calls named like the hosted web search are neither recorded nor announced
    // as pending.
    if (id.empty() || call_id.empty() || name.empty() || is_web_search_name(name)) return;
    // The call id and name are copied into the table first, because the pending event below takes
    // them by move. The arguments start empty, which later handlers read as "no pieces received
    // yet".
    s_.tool_calls.insert(id, StreamedToolCall{call_id, name, ""});
    if (!on_event_) return;
    log(DevLogLevel::Debug, fmt::format("{} Emitting ToolCallPending for tool={}", tag_, name));
    auto server = text_or_unknown(find_tool_attribute(config_.tools, name));
    send(stream_event::ToolCallPending{std::move(call_id), std::move(name), std::move(server)});
  }

  // Fills in what the earlier events missed. Arguments already gathered from pieces are kept, and
  // the finished item's copy is used only when there are none.
  void on_function_item_done(const Json& item) {
    auto id = string_or_empty(item, "id");
    if (id.empty()) return;
    auto arguments = string_or_empty(item, "arguments");
    if (auto* call = s_.tool_calls.find(id)) {
      if (!arguments.empty() && call->arguments.empty()) call->arguments = std::move(arguments);
      return;
    }
    // The announcement was missed: the finished item still counts.
    auto call_id = string_or_empty(item, "call_id");
    auto name = string_or_empty(item, "name");
    // The name is not tested for web search here; finish_tool_calls leaves such entries out of the
    // result.
    if (!call_id.empty() && !name.empty()) s_.tool_calls.insert(id, StreamedToolCall{call_id, name, arguments});
  }

  // The search is announced only once its item is finished, so start and results go out back to
  // back. Both carry one freshly made id, which lets the receiver pair them. An item without an
  // action sends neither.
  void on_web_search_item_done(const Json& item) {
    ++s_.stats.web_search_calls;
    const Json* action = find_member(item, "action");
    if (!action) return;
    auto query = string_or_empty(*action, "query");
    std::string id = "search-" + util::new_uuid_v4();
    send(stream_event::WebSearchStart{id, query});
    std::vector<WebSearchSource> sources;
    if (const Json* list = find_member(*action, "sources"); list && list->is_array()) {
      log(DevLogLevel::Debug, fmt::format("{} Found {} sources in web_search_call", tag_, list->size()));
      for (const auto& source : *list) {
        auto url = string_member(source, "url");
        // A source counts only if its type is "url" and it has a text URL; the title stays
        // optional.
        if (string_or_empty(source, "type") != "url" || !url) continue;
        log(DevLogLevel::Debug, fmt::format("{} Extracted source URL: {}", tag_, *url));
        sources.push_back(WebSearchSource{std::move(*url), string_member(source, "title")});
      }
    }
    if (!sources.empty())
      log(DevLogLevel::Debug, fmt::format("{} Collected {} URLs for query '{}'", tag_, sources.size(), query));
    // Sent even when no sources were found, so that each start has its matching results event.
    send(stream_event::WebSearchResults{std::move(id), std::move(sources)});
  }

  // Records the finish reason, the token counts and the completion that finish will announce. A
  // response without usage leaves the counts empty, and the announced input and output usage is
  // then zero.
  StepResult on_completed(const Json& event) {
    ++s_.stats.response_completed_count;
    s_.end_seen = true;
    if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
    s_.finish_reason = "stop";
    const Json* response = find_member(event, "response");
    if (const Json* usage = response ? find_member(*response, "usage") : nullptr) {
      report_openai_usage(config_.request_id, *usage, provider_, openai_cache_model_label(config_));
      s_.input_tokens = member_uint(*usage, "input_tokens");
      s_.output_tokens = member_uint(*usage, "output_tokens");
      const Json* in_details = find_member(*usage, "input_tokens_details");
      const Json* out_details = find_member(*usage, "output_tokens_details");
      s_.cached_tokens = in_details ? member_uint(*in_details, "cached_tokens") : std::nullopt;
      s_.reasoning_tokens = out_details ? member_uint(*out_details, "reasoning_tokens") : std::nullopt;
    }
    std::uint64_t input = s_.input_tokens.value_or(0);
    StreamTokenUsage usage;
    usage.input_tokens = low_32(input);
    usage.output_tokens = low_32(s_.output_tokens.value_or(0));
    if (s_.cached_tokens) {
      std::uint64_t cached = *s_.cached_tokens;
      // Cached tokens are part of the input count, so the uncached share is the difference: 1000
      // input with 800 cached leaves 200. The comparison keeps the unsigned subtraction from
      // wrapping if more cached than input tokens are reported, and it is done on the full 64-bit
      // counts before narrowing.
      usage.uncached_input_tokens = low_32(input > cached ? input - cached : 0);
      usage.cache_read_tokens = low_32(cached);
      usage.cached_tokens = low_32(cached);
    } else {
      // With no cached count reported, the whole input is taken as uncached and the cache members
      // keep their defaults.
      usage.uncached_input_tokens = low_32(input);
    }
    s_.completion = stream_event::Completion{usage, FinishReason::Stop};
    return Step::Continue;
  }

  StepResult on_incomplete(const Json& event) {
    s_.end_seen = true;
    // Reasoning cut short is closed, as a completed answer closes it: the
    // warning below belongs to the answer, not inside the reasoning block.
    if (auto closed = s_.fence.close(app_, config_.request_id); !closed) return fail(closed.error());
    end_thinking_block();
    auto [reason, message] = read_incomplete_reason(event);
    log(DevLogLevel::Warn, fmt::format("{} {}: {}", tag_, message, reason));
    // The warning is added both to the stored text and to the page, so the returned answer matches
    // what was shown. With no text yet it is left out; otherwise the warning alone would pass for
    // an answer and finish would not report the missing text.
    if (!s_.text.empty()) {
      std::string warning = fmt::format("\n\n_[Warning: {}]_", message);
      s_.text += warning;
      if (auto sent = emit_text_chunk(app_, config_.request_id, warning); !sent) return fail(sent.error());
    }
    // The Length reason marks the answer as cut off. Usage is not read from this event, so the
    // default one is announced.
    s_.completion = stream_event::Completion{StreamTokenUsage{}, FinishReason::Length};
    return Step::Finish;
  }

  // Ends the call with the classified error, keeping its kind. Only the first 200 characters of
  // the event go into the log and the report.
  StepResult on_error_event(const Json& event) {
    ++s_.stats.response_error_count;
    auto cut = first_chars(compact_json(event), 200);
    s_.stats.error_events.push_back("API error: " + cut);
    log(DevLogLevel::Error, fmt::format("{} API returned error event: {}", tag_, cut));
    const Json* error = find_member(event, "error");
    return report(error ? openai_error_from_body(*error)
                        : provider_server_error(fmt::format("Unknown {} error", provider_)));
  }

  // Unlike an error event, this one takes just the message from the classified error and is always
  // announced as a server error. A null or missing error gives a fixed text, and so does a missing
  // response.
  StepResult on_failed_event(const Json& event) {
    ++s_.stats.response_error_count;
    auto cut = first_chars(compact_json(event), 200);
    s_.stats.error_events.push_back("Response failed: " + cut);
    log(DevLogLevel::Error, fmt::format("{} Response failed: {}", tag_, cut));
    std::string message = "Response generation failed";
    if (const Json* response = find_member(event, "response")) {
      const Json* error = find_member(*response, "error");
      message = (error && !error->is_null()) ? openai_error_from_body(*error).message
                                             : "Response generation failed without error details";
    }
    (void)emitter_.emit_stream_chunk(message);  // the error event below is what counts
    if (auto sent = emitter_.emit_stream_error(provider_server_error(message)); !sent) return fail(sent.error());
    // The returned failure carries the log tag and a prefix, while the page was sent the bare
    // message.
    return fail(ProviderFailure(fmt::format("{} response failed: {}", tag_, message)));
  }

  void write_stream_completion_report() {
    std::optional<std::uint64_t> ttft;
    // Stays empty when no text delta came, for instance in an answer made of tool calls alone, so
    // the log can tell that from a delay of zero.
    if (s_.first_text) ttft = millis_between(s_.start, *s_.first_text);
    auto report = compact_json(openai_stream_report(s_));
    dev_logger::dev_log_stream_complete(
        config_.request_id, provider_, config_.model, ttft, s_.text_delta_count, millis_since(s_.start),
        s_.finish_reason ? std::optional<std::string_view>(*s_.finish_reason) : std::nullopt, s_.output_tokens,
        std::optional<std::string_view>(report));
  }

  const ProviderCallConfig& config_;
  const framework::AppHandle& app_;
  const StreamEventCallback& on_event_;
  std::string_view tag_;
  std::string_view provider_;
  StreamEmitter emitter_;
  OpenAIStreamSession s_;
};

}  // namespace

// Compared in lower case, so "Web_Search" counts too. Both the pending announcement and the final
// list use this test.
bool is_web_search_name(std::string_view name) {
  auto lower = util::to_lower_unicode(name);
  return lower == "web_search" || lower == "google_search";
}

// Turns the table into response parts in the table's own order. Arguments are parsed only here,
// since before the end they may be incomplete JSON.
std::vector<ContentPart> finish_tool_calls(const StreamedToolCalls& calls) {
  std::vector<ContentPart> parts;
  for (const auto& [item_id, call] : calls.entries()) {
    if (is_web_search_name(call.name)) continue;
    parts.push_back(ToolCallPart{call.call_id, call.name, parse_tool_arguments(call.arguments), std::nullopt});
  }
  return parts;
}

Json list_tool_calls_json(const StreamedToolCalls& calls) {
  Json list = Json::array();
  for (const auto& [item_id, call] : calls.entries())
    list.push_back(Json{{"item_id", item_id}, {"call_id", call.call_id}, {"name", call.name}, {"arguments", call.arguments}});
  return list;
}

Json write_openai_stream_stats(const OpenAIStreamStats& s) {
  return Json{{"output_text_delta_count", s.output_text_delta_count},
              {"reasoning_delta_count", s.reasoning_delta_count},
              {"output_item_added_count", s.output_item_added_count},
              {"output_item_done_count", s.output_item_done_count},
              {"function_call_delta_count", s.function_call_delta_count},
              {"response_completed_count", s.response_completed_count},
              {"response_error_count", s.response_error_count},
              {"unknown_event_count", s.unknown_event_count},
              {"text_deltas", s.text_deltas},
              {"reasoning_deltas", s.reasoning_deltas},
              {"function_call_deltas", s.function_call_deltas},
              {"web_search_calls", s.web_search_calls},
              {"parse_successes", s.parse_successes},
              {"parse_failures", s.parse_failures},
              {"total_text_bytes", s.total_text_bytes},
              {"total_reasoning_bytes", s.total_reasoning_bytes},
              {"raw_chunks_sample", s.raw_chunks_sample},
              {"error_events", s.error_events}};
}

// Snapshot of the session for the developer log. Missing token counts appear as 0 and a missing
// finish reason as "unknown"; the text length is in bytes, not characters.
Json openai_stream_report(const OpenAIStreamSession& s) {
  return Json{{"accumulated_text", s.text},
              {"accumulated_text_len", s.text.size()},
              {"tool_calls", list_tool_calls_json(s.tool_calls)},
              {"finish_reason", s.finish_reason.value_or("unknown")},
              {"usage", Json{{"input_tokens", s.input_tokens.value_or(0)},
                             {"output_tokens", s.output_tokens.value_or(0)},
                             {"cached_tokens", s.cached_tokens.value_or(0)},
                             {"reasoning_tokens", s.reasoning_tokens.value_or(0)}}},
              {"stream_stats", write_openai_stream_stats(s.stats)}};
}

ProviderResult stream_openai_response(const PreparedRequest& built, const framework::AppHandle& app,
                                      const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                      ResponsesTimings timings) {
  const auto& config = built.config;
  log(DevLogLevel::Debug, fmt::format("{} Using shared streaming helpers", openai_log_tag(config)));
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(1200)));
  if (!client) return fail(ProviderFailure("failed to create OpenAI HTTP client"));
  // Resolved again here so that a custom base URL that does not parse ends the call with its own
  // message; built.url would hold the default endpoint in that case.
  auto endpoint = resolve_openai_responses_endpoint(config);
  if (!endpoint) return fail(ProviderFailure(endpoint.error()));
  // The token goes to the transfer itself: a cancel aborts the wait at once.
  auto reader = build_stream_request_with_auth(*client, *endpoint, stream_auth::Bearer{config.api_key.value_or("")},
                                               built.body, sanitized_custom_headers(config.options), cancel);
  if (!reader) return fail(ProviderFailure(reader.error()));
  // The handler refers to built, app and on_event; all of them, like the handler itself, stay
  // alive until the driver returns below.
  OpenAIStreamCall call(built, app, on_event);
  // The start time must be set before driving begins, because the durations and the time to first
  // text are measured from it.
  call.session().start = Clock::now();
  StreamDriveOptions options;
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message =
      fmt::format("Connection timed out (30s) - No response from {} provider", call.provider());
  return drive_event_stream(*reader, cancel, options, call);
}

}  // namespace zarvo::providers::openai_responses
