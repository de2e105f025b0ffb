/*
 * Turns the event stream of an xAI Responses call into live output and one final result.
 * stream_xai_response opens the connection and drives a loop whose handler passes payloads to
 * handle_xai_stream_data, which picks a function by event type. Those functions share one
 * XAIStreamState per call, collecting text, tool arguments, citations and counters there while
 * reporting progress to the app and to the caller's event callback. finish_xai_stream then logs a
 * completion record and returns tool calls, text or a failure. A finishing event only stores its
 * completion, which is announced once there is content to return.
 */
#include "commands/agent/providers/adapters/openai_responses/xai_stream.h"
#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/xai_errors.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/stream_done_payload.h"
#include "dev_logger/dev_log_writers.h"
#include "json/errors.h"
#include "json/writer.h"
#include "net/url.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

using StepResult = std::expected<XAIStreamStep, ProviderFailure>;
// Caps on what one stream may add to the diagnostics, so that a long answer does not grow the
// stats or the log with its length.
constexpr std::size_t max_samples = 5;
constexpr std::size_t max_logged_unknown = 5;
constexpr std::string_view provider_name = "xai";

// Reports to the caller's callback, the second output channel beside the app events. It returns
// nothing, so unlike a failed app event it gives the handlers no error to stop the stream with.
void send(const XAIStreamContext& c, ProviderStreamEvent event) { send_event(c.on_event, std::move(event)); }

// thinking_id doubles as the "block is open" flag. It is set only when a callback exists, so
// without one this returns at once. Resetting it lets later reasoning open a new block, which gets
// the same id because the id is built from the request id.
void end_thinking_block(XAIStreamState& s, const XAIStreamContext& c) {
  if (!s.thinking_id) return;
  send(c, stream_event::ThinkingEnd{*s.thinking_id});
  s.thinking_id.reset();
}

// Gives the fence's close the handlers' result type, so that a failed app event ends the stream.
// It is called before answer text whether or not any reasoning came first.
StepResult close_fence(XAIStreamState& s, const XAIStreamContext& c) {
  if (auto closed = s.fence.close(c.app, c.config.request_id); !closed) return fail(closed.error());
  return XAIStreamStep::Continue;
}

// Reasoning is closed before the delta is examined, so even an empty or malformed text delta ends
// the thinking block. The raw event counter rises for those too, while text_deltas and text_chunks
// count only deltas that carried text.
StepResult on_text_delta(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.output_text_delta_count;
  end_thinking_block(s, c);
  if (auto closed = close_fence(s, c); !closed) return closed;
  const Json* delta = find_member(event, "delta");
  if (!delta || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return XAIStreamStep::Continue;
  const std::string& text = delta->get_ref<const std::string&>();
  // Set once, by the first non-empty delta; finish_xai_stream measures the time to first text from
  // it. Reasoning does not count as text here.
  if (!s.first_text) s.first_text = Clock::now();
  ++s.text_chunks;
  ++s.stats.text_deltas;
  s.stats.total_text_bytes += text.size();
  // The state keeps the whole answer as well as sending it on, since the final response and the
  // completion record are built from this copy.
  s.text += text;
  if (c.on_event) send(c, stream_event::TextDelta{text});
  if (auto sent = emit_text_chunk(c.app, c.config.request_id, text); !sent) return fail(sent.error());
  return XAIStreamStep::Continue;
}

// Reasoning goes to the app through the fence and to the callback as thinking events. It is not
// added to the state's text, so a stream with reasoning alone still ends as one without content.
StepResult on_reasoning_delta(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.reasoning_delta_count;
  const Json* delta = find_member(event, "delta");
  if (!delta || !delta->is_string()) return XAIStreamStep::Continue;
  const std::string& text = delta->get_ref<const std::string&>();
  ++s.stats.thinking_deltas;
  s.stats.total_reasoning_bytes += text.size();
  if (auto opened = s.fence.open(c.app, c.config.request_id); !opened) return fail(opened.error());
  if (auto pushed = s.fence.push(c.app, c.config.request_id, text); !pushed) return fail(pushed.error());
  if (c.on_event) {
    // The block is opened lazily by the first delta, so ThinkingStart precedes the first
    // ThinkingDelta and is not repeated until end_thinking_block has reset the id.
    if (!s.thinking_id) {
      s.thinking_id = "thinking-" + c.config.request_id;
      send(c, stream_event::ThinkingStart{*s.thinking_id, "Thinking"});
    }
    send(c, stream_event::ThinkingDelta{*s.thinking_id, text});
  }
  return XAIStreamStep::Continue;
}

// Registers a function call when its item first appears. Later argument events find the call by
// item id, so a call not stored here has its arguments dropped by the handlers below.
StepResult on_item_added(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.output_item_added_count;
  if (auto closed = close_fence(s, c); !closed) return closed;
  const Json* item = find_member(event, "item");
  if (!item || string_or_empty(*item, "type") != "function_call") return XAIStreamStep::Continue;
  auto id = string_or_empty(*item, "id");
  auto call_id = string_or_empty(*item, "call_id");
  auto name = string_or_empty(*item, "name");
  auto arguments = string_or_empty(*item, "arguments");
  log(DevLogLevel::Debug, fmt::format("[XAI] Function call started: {} (item_id={}, call_id={}, has_args={})", name, id,
                                      call_id, arguments.empty() ? "false" : "true"));
  // All three are needed: the item id is the lookup key, while call_id and name go into the
  // returned tool call.
  if (id.empty() || call_id.empty() || name.empty()) return XAIStreamStep::Continue;
  // Copies call_id and name, because both are moved into the pending event below. Arguments that
  // came with the item become the start of the collected string.
  s.tool_calls.insert_or_replace(id, StreamedToolCall{call_id, name, std::move(arguments)});
  if (c.on_event) {
    // Looked up before the send, since the name is moved away there.
    auto server = text_or_unknown(find_tool_attribute(c.config.tools, name));
    send(c, stream_event::ToolCallPending{std::move(call_id), std::move(name), std::move(server)});
  }
  return XAIStreamStep::Continue;
}

// Appends one fragment to the call it belongs to. Fragments are not valid JSON by themselves, so
// nothing is parsed until finish_xai_stream: {"a": followed by 1} is only then read as {"a":1}.
void on_arguments_delta(XAIStreamState& s, const Json& event) {
  ++s.stats.function_call_args_delta_count;
  const Json* item_id = find_member(event, "item_id");
  const Json* delta = find_member(event, "delta");
  if (!item_id || !item_id->is_string() || !delta || !delta->is_string()) return;
  const auto& id = item_id->get_ref<const std::string&>();
  const auto& text = delta->get_ref<const std::string&>();
  if (id.empty() || text.empty()) return;
  auto* call = s.tool_calls.find(id);
  if (!call) return;
  call->arguments += text;
  // Checked first to spare the formatting, as this runs for every fragment of a long argument
  // string.
  if (dev_log_running()) {
    log(DevLogLevel::Debug, fmt::format("[XAI] Args delta for '{}': +{} chars (total: {})", call->name, text.size(),
                                        call->arguments.size()));
  }
}

// Fallback for a call whose arguments did not come as deltas. If {"a":1} was already collected,
// the full copy in this event is ignored; appending it would give {"a":1}{"a":1}, which is not one
// JSON value.
void on_arguments_done(XAIStreamState& s, const Json& event) {
  auto id = string_or_empty(event, "item_id");
  auto arguments = string_or_empty(event, "arguments");
  if (id.empty() || arguments.empty()) return;
  auto* call = s.tool_calls.find(id);
  if (!call || !call->arguments.empty()) return;  // collected deltas win
  call->arguments = std::move(arguments);
  log(DevLogLevel::Debug, fmt::format("[XAI] Final args for '{}': {} chars", call->name, call->arguments.size()));
}

// Announces a finished search under an id made here, which ties WebSearchStart to its later
// WebSearchResults. A search without a query is counted but not announced.
void on_web_search_done(XAIStreamState& s, const XAIStreamContext& c, const Json& item) {
  ++s.stats.web_search_events;
  const Json* action = find_member(item, "action");
  auto query = action ? string_or_empty(*action, "query") : std::string();
  if (query.empty()) return;
  std::string id = "search-" + util::new_uuid_v4();
  send(c, stream_event::WebSearchStart{id, query});
  std::vector<std::string> urls;
  std::vector<WebSearchSource> sources;
  if (const Json* list = find_member(*action, "sources"); list && list->is_array()) {
    for (const auto& source : *list) {
      auto url = string_member(source, "url");
      // Only entries of type "url" that have an address are kept; the others are skipped without
      // discarding the rest of the list.
      if (string_or_empty(source, "type") != "url" || !url) continue;
      urls.push_back(*url);
      sources.push_back(WebSearchSource{*url, string_member(source, "title")});
    }
  }
  if (urls.empty()) {
    // Sources may still come as citations of the answer text.
    s.pending_searches.push_back({std::move(id), std::move(query)});
    return;
  }
  // Only searches that brought their own sources are recorded here. One answered through citations
  // is absent from web_searches in the completion record.
  s.web_searches.push_back({query, std::move(urls)});
  send(c, stream_event::WebSearchResults{std::move(id), std::move(sources)});
}

// Handles the two item types that matter when finished. For a function call this is the last
// chance to fill in arguments, under the same rule as on_arguments_done: a non-empty string
// already collected is kept.
void on_item_done(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.output_item_done_count;
  const Json* item = find_member(event, "item");
  if (!item || !find_member(*item, "type")) return;
  auto type = string_or_empty(*item, "type");
  if (type == "function_call") {
    // Counts finished function call items, including those whose arguments are then ignored.
    ++s.stats.function_call_deltas;
    auto id = string_or_empty(*item, "id");
    auto arguments = string_or_empty(*item, "arguments");
    if (id.empty() || arguments.empty()) return;
    if (auto* call = s.tool_calls.find(id); call && call->arguments.empty()) {
      call->arguments = std::move(arguments);
      log(DevLogLevel::Debug,
          fmt::format("[XAI] Function '{}' done with args: {} chars", call->name, call->arguments.size()));
    }
  } else if (type == "web_search_call") {
    on_web_search_done(s, c, *item);
  }
}

// Collects cited pages and offers them as results for searches that came without sources.
// Citations are not tied to a particular search, so every pending search receives the same list.
void on_citation(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.annotation_added_count;
  const Json* annotation = find_member(event, "annotation");
  if (!annotation || string_or_empty(*annotation, "type") != "url_citation") return;
  auto url = string_member(*annotation, "url");
  if (!url) return;
  auto title = usable_citation_title(string_member(*annotation, "title"));
  // A missing or unusable title is replaced by one derived from the address, so the list has an
  // entry for each cited page either way.
  std::string chosen = title ? *title : citation_title_from_url(*url);
  auto known = std::find_if(s.citations.begin(), s.citations.end(), [&](const auto& e) { return e.first == *url; });
  // One entry per address: a repeated citation updates the title and keeps the original position.
  if (known != s.citations.end()) known->second = std::move(chosen);
  else s.citations.emplace_back(*url, std::move(chosen));
  if (s.pending_searches.empty()) return;
  std::vector<WebSearchSource> sources;
  // The full list is sent again on each citation, not just the new entry. With two pending
  // searches, a third distinct address causes two events of three sources each, so a receiver
  // should replace earlier results rather than append.
  for (const auto& [cited, cited_title] : s.citations) sources.push_back(WebSearchSource{cited, cited_title});
  for (const auto& pending : s.pending_searches) send(c, stream_event::WebSearchResults{pending.id, sources});
}

// Stores usage and the completion but returns Continue: the loop goes on until "[DONE]" or the end
// of the connection. Having a stored completion is also what lets on_failure treat a closed
// connection as a normal end.
StepResult on_completed(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  ++s.stats.response_completed_count;
  if (auto closed = close_fence(s, c); !closed) return closed;
  s.finish_reason = "stop";
  const Json* response = find_member(event, "response");
  // Usage is optional. Without it the token counts stay unset, which the completion and the record
  // report as zero.
  if (const Json* usage = response ? find_member(*response, "usage") : nullptr) {
    s.output_tokens = member_uint(*usage, "output_tokens");
    s.input_tokens = member_uint(*usage, "input_tokens");
  }
  // Searches still waiting get an empty result when nothing was cited, so that they do not stay
  // open for the receiver. If there were citations, on_citation has already sent results for the
  // pending searches known at the time.
  if (!s.pending_searches.empty()) {
    if (s.citations.empty())
      for (const auto& pending : s.pending_searches) send(c, stream_event::WebSearchResults{pending.id, {}});
    s.pending_searches.clear();
  }
  StreamTokenUsage usage;
  usage.input_tokens = low_32(s.input_tokens.value_or(0));
  usage.output_tokens = low_32(s.output_tokens.value_or(0));
  s.completion = stream_event::Completion{usage, FinishReason::Stop};
  return XAIStreamStep::Continue;
}

// The output limit or a content filter ended the answer: the text so far is
// kept with a warning and finishes as cut by length, so that it is neither
// lost nor asked for again.
StepResult on_incomplete(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  // Reasoning cut short is closed first: the warning belongs to the answer.
  if (auto closed = close_fence(s, c); !closed) return closed;
  end_thinking_block(s, c);
  auto [reason, message] = read_incomplete_reason(event);
  log(DevLogLevel::Warn, fmt::format("[XAI] {}: {}", message, reason));
  // The warning is added only to an existing answer. Adding it to an empty one would make the text
  // non-empty, and finish_xai_stream would return the warning as the answer instead of reporting
  // that there was no content.
  if (!s.text.empty()) {
    std::string warning = fmt::format("\n\n_[Warning: {}]_", message);
    s.text += warning;
    if (auto sent = emit_text_chunk(c.app, c.config.request_id, warning); !sent) return fail(sent.error());
  }
  // Length marks the answer as cut off. Usage is left at zero because this path does not read it
  // from the event.
  s.completion = stream_event::Completion{StreamTokenUsage{}, FinishReason::Length};
  return XAIStreamStep::EndOfStream;
}

// Ends the stream with a failure: the returned error keeps finish_xai_stream from running, so text
// already collected is not returned as an answer. If the error event cannot be delivered, that
// delivery failure is returned in place of the API's message.
StepResult on_error_event(XAIStreamState& s, const XAIStreamContext& c, const Json& event) {
  // "response.failed" carries its error inside the response it ends.
  const Json* error = json::find_present(event, "error");
  if (!error)
    if (const Json* response = find_member(event, "response")) error = json::find_present(*response, "error");
  std::string message = error ? xai_error_from_body(*error, 400).message : "Unknown xAI error";
  s.stats.error_events.push_back("API error: " + message);
  (void)c.emitter.emit_stream_chunk(message);  // the error event below is what counts
  if (auto sent = c.emitter.emit_stream_error(provider_server_error(message)); !sent) return fail(sent.error());
  return fail(ProviderFailure(std::move(message)));
}

// Unknown events are harmless to the answer and are only counted. The count includes events
// without a type, and these use up the log allowance too: after five unknown events of either
// kind, a sixth is not logged.
void on_unknown(XAIStreamState& s, std::string_view type, const Json& event) {
  ++s.stats.unknown_event_count;
  if (s.stats.unknown_event_count > max_logged_unknown || type.empty()) return;
  log(DevLogLevel::Debug,
      fmt::format("[XAI] Unknown event type: {} - data: {}", type, first_chars(compact_json(event), 300)));
}

}  // namespace

// Entry point for one payload. Continue asks for the next one, EndOfStream ends the loop in good
// order, and a failure aborts the call. State changes made before a failure are kept.
StepResult handle_xai_stream_data(XAIStreamState& s, std::string_view data, const XAIStreamContext& c) {
  // The end marker is not JSON, so it has to be caught before parsing or it would be counted as a
  // parse failure.
  if (data == "[DONE]") return XAIStreamStep::EndOfStream;
  auto parsed = providers::parse_peer_json(data);
  if (!parsed) {
    // One unreadable line does not spoil the answer around it.
    ++s.stats.parse_failures;
    s.stats.error_events.push_back("Parse error: " + parsed.error());
    log(DevLogLevel::Warn,
        fmt::format("[XAI] Failed to parse SSE data: {} - raw: {}", parsed.error(), first_chars(data, 200)));
    return XAIStreamStep::Continue;
  }
  // Samples the first five payloads that parsed, shortened, for the stats in the completion
  // record.
  if (s.stats.raw_chunk_samples.size() < max_samples) s.stats.raw_chunk_samples.push_back(first_chars(data, 500));
  ++s.stats.parse_successes;
  const Json& event = *parsed;
  const Json* type_value = find_member(event, "type");
  // A view into the parsed event, valid only while that value lives, which is until this function
  // returns. A missing or non-string type becomes an empty view and ends up in on_unknown.
  std::string_view type = (type_value && type_value->is_string())
                              ? std::string_view(type_value->get_ref<const std::string&>())
                              : std::string_view();
  if (type == "response.output_text.delta") return on_text_delta(s, c, event);
  if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
      type == "response.reasoning_summary_text.delta")
    return on_reasoning_delta(s, c, event);
  if (type == "response.reasoning_text.done" || type == "response.reasoning_summary_text.done") {
    if (auto closed = close_fence(s, c); !closed) return closed;
    end_thinking_block(s, c);
    return XAIStreamStep::Continue;
  }
  if (type == "response.output_item.added") return on_item_added(s, c, event);
  // The handlers that return nothing fall through to the Continue at the end; those that can fail
  // or end the stream return their own result.
  if (type == "response.function_call_arguments.delta") on_arguments_delta(s, event);
  else if (type == "response.function_call_arguments.done") on_arguments_done(s, event);
  else if (type == "response.output_item.done") on_item_done(s, c, event);
  else if (type == "response.output_text.annotation.added") on_citation(s, c, event);
  else if (type == "response.completed") return on_completed(s, c, event);
  else if (type == "response.incomplete") return on_incomplete(s, c, event);
  else if (type == "response.error" || type == "response.failed") return on_error_event(s, c, event);
  else on_unknown(s, type, event);
  return XAIStreamStep::Continue;
}

// Built by parsing the text form, so both forms hold the same fields and a new counter has to be
// added in one place only.
Json write_xai_stream_stats(const XAIStreamStats& stats) { return json::parse(xai_stream_stats_text(stats)).value(); }

// Written by hand through the writer to keep the field order fixed. A counter added to
// XAIStreamStats appears in the record only if it is also listed here.
std::string xai_stream_stats_text(const XAIStreamStats& s) {
  json::JsonWriter w(512);
  w.begin_object();
  auto count = [&](std::string_view key, std::uint64_t value) { w.key(key).value(value); };
  count("output_text_delta_count", s.output_text_delta_count);
  count("reasoning_delta_count", s.reasoning_delta_count);
  count("output_item_added_count", s.output_item_added_count);
  count("output_item_done_count", s.output_item_done_count);
  count("function_call_args_delta_count", s.function_call_args_delta_count);
  count("annotation_added_count", s.annotation_added_count);
  count("response_completed_count", s.response_completed_count);
  count("unknown_event_count", s.unknown_event_count);
  count("text_deltas", s.text_deltas);
  count("thinking_deltas", s.thinking_deltas);
  count("function_call_deltas", s.function_call_deltas);
  count("web_search_events", s.web_search_events);
  count("parse_successes", s.parse_successes);
  count("parse_failures", s.parse_failures);
  count("total_text_bytes", s.total_text_bytes);
  count("total_reasoning_bytes", s.total_reasoning_bytes);
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& item : items) w.value(item);
    w.end_array();
  };
  list("raw_chunk_samples", s.raw_chunk_samples);
  list("error_events", s.error_events);
  w.end_object();
  return std::move(w).str();
}

// Reports the size of the arguments, not their content: {"a":1} appears as arguments_len 7.
Json summarize_xai_tool_calls(const StreamedToolCalls& calls) {
  Json list = Json::array();
  for (const auto& [item_id, call] : calls.entries())
    list.push_back(Json{{"item_id", item_id}, {"call_id", call.call_id}, {"name", call.name},
                        {"arguments_len", call.arguments.size()}});
  return list;
}

// Gives the number of addresses per search instead of the addresses themselves.
Json summarize_xai_web_searches(const std::vector<XAIWebSearchRecord>& searches) {
  Json list = Json::array();
  for (const auto& search : searches) list.push_back(Json{{"query", search.query}, {"urls_count", search.urls.size()}});
  return list;
}

// Reads the state without changing it. It has to run before finish_xai_stream moves the text out,
// or accumulated_text would no longer hold the answer. accumulated_text_len is in bytes, not
// characters.
Json xai_completion_record(const XAIStreamState& s) {
  return Json{{"accumulated_text", s.text},
              {"accumulated_text_len", s.text.size()},
              {"tool_calls", summarize_xai_tool_calls(s.tool_calls)},
              {"finish_reason", s.finish_reason.value_or("unknown")},
              {"usage", Json{{"input_tokens", s.input_tokens.value_or(0)}, {"output_tokens", s.output_tokens.value_or(0)}}},
              {"stream_stats", write_xai_stream_stats(s.stats)},
              {"web_searches", summarize_xai_web_searches(s.web_searches)}};
}

namespace {

// Logs the record, then chooses the result: tool calls first, then text, otherwise a failure. When
// both exist, the text is not part of the returned response, though its deltas have already been
// sent. It moves data out of the state, so it must run once per stream.
ProviderResult finish_xai_stream(XAIStreamState& s, const XAIStreamContext& c) {
  auto elapsed = millis_since(s.started);
  std::optional<std::uint64_t> ttft;
  // Left unset when no text arrived, for example in an answer made only of tool calls.
  if (s.first_text) ttft = millis_between(s.started, *s.first_text);
  auto record = compact_json(xai_completion_record(s));
  dev_logger::dev_log_stream_complete(c.config.request_id, provider_name, c.config.model, ttft, s.text_chunks, elapsed,
                                      s.finish_reason ? std::optional<std::string_view>(*s.finish_reason) : std::nullopt,
                                      s.output_tokens, std::optional<std::string_view>(record));
  ProviderResponse response;
  if (!s.tool_calls.empty()) {
    log(DevLogLevel::Debug, fmt::format("[XAI] Processing {} function calls", s.tool_calls.size()));
    response.form = ProviderResponse::Form::ToolCalls;
    for (const auto& [item_id, call] : s.tool_calls.entries()) {
      Json input;
      // Blank arguments mean a call without parameters. They become an empty object here, as an
      // empty string is not valid JSON.
      if (util::trim_unicode(call.arguments).empty()) {
        log(DevLogLevel::Debug, fmt::format("[XAI] Tool '{}' has empty args, using {{}}", call.name));
        input = Json::object();
      } else {
        input = parse_tool_arguments(call.arguments);
        if (input.is_object() && input.contains(invalid_tool_args_key)) {
          // The model is told its arguments did not parse rather than the
          // tool running with none.
          log(DevLogLevel::Warn, fmt::format("[XAI] Tool '{}' has invalid JSON args: {} - marking them invalid",
                                             call.name, input[std::string(invalid_tool_args_error_key)].get<std::string>()));
        }
      }
      // The result uses call_id, not the item id: the item id only served to match events within
      // this stream.
      response.parts.push_back(ToolCallPart{call.call_id, call.name, std::move(input), std::nullopt});
    }
    log(DevLogLevel::Debug, fmt::format("[XAI] Returning {} tool calls", response.parts.size()));
  } else if (!s.text.empty()) {
    response = ProviderResponse::text(std::move(s.text));
  } else {
    auto id = first_chars(c.config.request_id, 8);
    log(DevLogLevel::Error,
        fmt::format("[XAI] [req={}] Stream completed but returned no content. This might indicate:\n• API returned empty "
                    "response\n• All content blocks were filtered\n• max_tokens may be too low\nStream stats: {}",
                    id, json::debug_quoted(xai_stream_stats_text(s.stats))));
    std::string message = "XAI API completed but returned no content";
    // The page hears of the failure; an empty answer is never "done".
    if (auto sent = c.emitter.emit_stream_error(provider_server_error(message)); !sent) return fail(sent.error());
    return fail(ProviderFailure(std::move(message)));
  }
  // The stream can end without a finishing event, for instance by "[DONE]" alone; a default
  // completion is then announced.
  auto completion = s.completion.value_or(stream_event::Completion{});
  if (auto sent = emit_text_done(c.app, c.config.request_id, completion.finish_reason, completion.usage); !sent)
    return fail(sent.error());
  send(c, completion);
  return response;
}

}  // namespace

// Runs the whole call and returns when the stream is over. Failures before the reader exists, such
// as a bad address, are returned directly without an error event, as the emitter is created only
// afterwards.
ProviderResult stream_xai_response(const PreparedRequest& built, const framework::AppHandle& app,
                                   const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                   ResponsesTimings timings) {
  const auto& config = built.config;
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(600)));
  if (!client) return fail(ProviderFailure(client.error().message));
  auto url = net::parse_absolute_url(built.url);
  if (!url) return fail(ProviderFailure(url.error()));
  // The token goes to the transfer itself: a cancel aborts the wait at once.
  auto reader = build_stream_request_with_auth(*client, *url, stream_auth::Bearer{config.api_key.value_or("")},
                                               built.body, {}, cancel);
  if (!reader) return fail(ProviderFailure(reader.error()));
  StreamEmitter emitter{config.request_id, app, ErrorProvider::XAI, ErrorTransport::Stream, true};
  // Holds references only, so the emitter must be declared before it and everything must outlive
  // the drive loop. Being locals of this function, they do.
  XAIStreamContext context{config, app, on_event, emitter};
  XAIStreamState state;

  // Adapter between the generic drive loop and the xAI functions. It owns nothing, and both
  // orderly ways out lead to finish_xai_stream.
  struct Handler {
    XAIStreamState& state;
    const XAIStreamContext& context;

    StreamStepResult on_message(const std::string& data) {
      auto step = handle_xai_stream_data(state, data, context);
      if (!step) return std::unexpected(std::move(step.error()));
      return *step == XAIStreamStep::EndOfStream ? StreamStep::Finish : StreamStep::Continue;
    }
    ProviderResult on_end() { return finish_xai_stream(state, context); }
    ProviderResult finish() { return finish_xai_stream(state, context); }

    // Decides whether a broken connection still counts as a finished answer. If not, the details
    // go to the log, the app and the returned failure.
    ProviderResult on_failure(const net::SseError& failure) {
      const auto& config = context.config;
      // Both conditions below are needed: a connection that closes normally but without a stored
      // completion is a cut-off answer and is reported as an error.
      ProviderError error = provider_error_from_stream_error(failure);
      // Closed after "response.completed": finished. Closed before it: cut off.
      if (is_normal_stream_end(failure, error) && state.completion) {
        if (auto closed = state.fence.close(context.app, config.request_id); !closed) return fail(closed.error());
        return finish_xai_stream(state, context);
      }
      // A refused request brings its body along: the details come from it, and
      // the request is never sent a second time.
      std::string detail = failure.body.empty()
                               ? error.message
                               : redact_provider_text(fmt::format("{} (Details: {})", error.message, failure.body));
      dev_logger::dev_log_stream_error(config.request_id, provider_name, config.model, detail, state.text_chunks,
                                       millis_since(state.started));
      (void)context.emitter.emit_stream_chunk(detail);  // the error event below is what counts
      // Must come before the moves below, which empty the error. The event carries the error
      // itself, while the returned message is the longer detail text with any response body.
      if (auto sent = context.emitter.emit_stream_error(error); !sent) return fail(ProviderFailure(sent.error()));
      ProviderFailure result;
      result.message = std::move(detail);
      result.error = std::move(error);
      return fail(std::move(result));
    }
  } handler{state, context};

  StreamDriveOptions options;
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message = "Connection timed out (30s) - No response from xAI";
  // The handler and the state are used by reference during this call, so the loop has to finish
  // before this function returns.
  return drive_event_stream(*reader, cancel, options, handler);
}

}  // namespace zarvo::providers::openai_responses
