/*
 * Sends one Gemini request, waits for the whole answer and turns it into a ProviderResponse.
 * execute_gemini_non_streaming sorts the output items into text, thinking, signature and calls,
 * and build_response orders these into parts or fails when there is nothing to return. Search
 * sources and thinking text reach the caller only through the optional on_event callback, while
 * transport and status errors go out through the StreamEmitter and are also returned. Each stage
 * is logged, failed ones included.
 */
#include "commands/agent/providers/adapters/gemini/gemini_answer.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_errors.h"
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"
#include "commands/agent/providers/adapters/gemini/gemini_search.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_store.h"
#include "json/pretty.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

namespace {

// A missing usage object or an unreadable count becomes 0, so callers that must tell "absent" from
// "zero" have to test for the key themselves.
std::uint32_t usage_count(const Json* usage, std::string_view key) {
  auto v = usage ? member_uint(*usage, key) : std::nullopt;
  return v ? static_cast<std::uint32_t>(*v) : 0;
}

// Accepts printable ASCII and tab. A content type with any other byte is left out of the wire log.
bool visible_content_type(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

std::string_view kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Does nothing without a callback, so an absent listener needs no check at the call.
void send(const StreamEventCallback& on_event, ProviderStreamEvent event) {
  if (on_event) (*on_event)(event);
}

}  // namespace

// With 1000 input tokens and 800 cached, 200 are uncached. Without a cached count all 1000 are
// uncached and the cache fields stay unset, which differs from a reported 0.
TokenUsageProjection gemini_usage_from_response(const Json& answer) {
  const Json* usage = find_member(answer, "usage");
  TokenUsageProjection u;
  u.input_tokens = usage_count(usage, "total_input_tokens");
  u.output_tokens = usage_count(usage, "total_output_tokens");
  std::optional<std::uint32_t> cached;
  if (usage && usage->contains("total_cached_tokens")) cached = usage_count(usage, "total_cached_tokens");
  // Comparing first keeps the unsigned subtraction from wrapping: 100 input and 120 cached give 0.
  u.uncached_input_tokens = cached ? (u.input_tokens > *cached ? u.input_tokens - *cached : 0) : u.input_tokens;
  u.cache_read_tokens = cached;
  u.cached_tokens = cached;
  return u;
}

// A signature travels in a ThinkingPart with empty text, placed before the text and calls. A
// signature alone is not content: without calls or text the result is the no-content error. Each
// call also keeps its own signature.
std::expected<ProviderResponse, std::string> build_response(std::vector<GeminiFunctionCall> calls, std::string text,
                                                            std::optional<std::string> signature) {
  ProviderResponse response;
  if (!calls.empty()) {
    response.form = ProviderResponse::Form::ToolCalls;
    if (signature) response.parts.push_back(ThinkingPart{"", signature});
    // Beside tool calls, text made only of whitespace is dropped; other text is passed on
    // untrimmed. In an answer without calls, further down, whitespace alone still counts as text.
    if (!util::trim_unicode(text).empty()) response.parts.push_back(TextPart{std::move(text), std::nullopt});
    for (auto& c : calls)
      response.parts.push_back(ToolCallPart{std::move(c.id), std::move(c.name), std::move(c.arguments), c.signature});
    return response;
  }
  if (!text.empty()) {
    if (signature) response.parts.push_back(ThinkingPart{"", signature});
    response.parts.push_back(TextPart{std::move(text), std::nullopt});
    return response;
  }
  log_provider(DevLogLevel::Error, "[Gemini] " + std::string(gemini_no_content_message));
  return std::unexpected(std::string(gemini_no_content_message));
}

std::string gemini_non_json_error(std::string_view body, std::string_view parse_error) {
  return fmt::format("Gemini API returned non-JSON response: {} | preview={}", parse_error,
                     truncate_preview(body, 1000));
}

// Logs both the raw body and a summary of its output items, each cut to a fixed length. The status
// picks the level: 200 to 299 is logged as Info, anything else as Error.
void log_gemini_wire_response(std::string_view stage, std::string_view request_id, int status,
                              const std::optional<std::string>& content_type, std::string_view body) {
  // Leaving here spares the parsing and copying of a possibly large body when nothing would be
  // logged.
  if (!provider_log_enabled()) return;
  bool success = status >= 200 && status <= 299;
  // Stays null when the body is not JSON, so the record is still written with its raw preview.
  Json parsed_preview;
  if (auto parsed = providers::parse_peer_json(body)) {
    Json items = Json::array();
    for (const auto& item : collect_interaction_outputs(*parsed)) {
      const std::string* type = find_string(item, "type");
      const std::string* text = find_string(item, "text");
      items.push_back(Json{{"type", type ? Json(*type) : Json()},
                           {"has_text", item.is_object() && item.contains("text")},
                           {"text_preview", text ? Json(truncate_preview(*text, 500)) : Json()},
                           {"has_summary", item.is_object() && item.contains("summary")},
                           {"has_function_name", item.is_object() && item.contains("name")}});
    }
    parsed_preview = Json{{"top_level_kind", kind_name(*parsed)},
                          {"top_level_keys", object_keys(*parsed)},
                          {"output_items", std::move(items)}};
  }
  Json record{{"stage", stage},
              {"request_id", request_id},
              {"status", status},
              {"success", success},
              {"content_type", content_type ? Json(*content_type) : Json()},
              {"body_chars", util::utf8_char_count(body)},
              {"body_preview", truncate_preview(body, 20000)},
              {"parsed_preview", std::move(parsed_preview)}};
  log_provider(success ? DevLogLevel::Info : DevLogLevel::Error, "[Gemini][WIRE][RESPONSE] " + compact_json(record));
}

// Blocks until the answer, a failure or a cancel. Errors found after a successful status, such as
// a body that is not JSON or has no outputs, are only returned; no stream error is emitted for
// them.
ProviderResult execute_gemini_non_streaming(const framework::AppHandle& app, const std::string& url,
                                            const std::string& api_key, const Json& body,
                                            const std::string& request_id, const framework::CancellationToken& cancel,
                                            const StreamEventCallback& on_event) {
  const std::string req = short_request_id(request_id);
  log_provider(DevLogLevel::Debug, "[Gemini] Starting non-streaming request");
  StreamEmitter emitter{request_id, app, ErrorProvider::Gemini, ErrorTransport::Request, false};
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(600)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));

  // Points into body and is used again after the exchange to decide whether the structured-output
  // log is written.
  const Json* format = find_member(body, "response_format");
  bool has_mime = body.is_object() && body.contains("response_mime_type");
  log_provider(DevLogLevel::Info,
               fmt::format("[Gemini] Non-stream transport diagnostics req={} structured_output={} "
                           "api_revision_header={} response_mime_type_present={} response_format_preview={}",
                           request_id, format != nullptr, gemini_api_revision, has_mime,
                           truncate_preview(format ? compact_json(*format) : "null", 3000)));
  log_gemini_wire_request("nonstream-send", request_id, url, false, body);

  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"x-goog-api-key", api_key},
                     {"Api-Revision", std::string(gemini_api_revision)}};
  request.body = json::dump(body);
  // The token stops a single answer too: a cancel must not wait out the
  // ten-minute limit.
  auto response = client->send(request, &cancel);
  if (!response) {
    // A cancelled transfer also arrives as a failed send, so the token is checked first. Otherwise
    // a cancel would be emitted and reported as a transport error.
    if (cancel.is_cancelled()) return std::unexpected(ProviderFailure(std::string(gemini_cancelled_message)));
    auto error = provider_error_from_transport_error(response.error(), response.error().url);
    // If the error event itself cannot be delivered, that failure is returned in place of the
    // transport error.
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure(response.error().message));
  }
  std::optional<std::string> content_type;
  if (auto ct = response->header("content-type"); ct && visible_content_type(*ct)) content_type = std::string(*ct);
  const std::string& text = response->body;
  // Logged before the status check so that refused answers are recorded as well.
  log_gemini_wire_response("nonstream-receive", request_id, response->status, content_type, text);

  if (response->status < 200 || response->status > 299) {
    log_provider(DevLogLevel::Error, fmt::format("[Gemini] Error response: {} - {}", status_text(response->status),
                                                 first_chars(text, 200)));
    auto parsed = parse_error_body(text);
    // An answer with a readable error object is classified from its fields; otherwise the error is
    // built from the status and the raw body.
    auto api_error = parsed ? parse_gemini_api_error(*parsed) : std::nullopt;
    ProviderError error;
    if (api_error) {
      log_provider(DevLogLevel::Error,
                   fmt::format("[Gemini] Parsed error response: status={} code={} error_status={} message={} details={}",
                               status_text(response->status), api_error->code.value_or("<missing>"),
                               api_error->status.value_or("<missing>"), api_error->message,
                               truncate_preview(json_text_or_null(api_error->details), 4000)));
      error = classify_gemini_error(static_cast<std::uint16_t>(response->status), *api_error);
    } else {
      error = provider_error_from_status(response->status, text, std::nullopt, false);
    }
    note_refused_answer(error, response->status, response->headers);
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure(std::move(error)));
  }

  auto answer = providers::parse_peer_json(text);
  if (!answer) return std::unexpected(ProviderFailure(gemini_non_json_error(text, answer.error())));
  // The length goes into the log message before the string is moved into the payload, so this
  // order has to stay.
  std::string answer_text = compact_json(*answer);
  {
    auto entry = dev_logger::new_dev_log_entry_owned(
        DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
        fmt::format("[Gemini] Raw API response received (JSON len={})", answer_text.size()),
        dev_logger::dev_log_elapsed_ms());
    entry.payload = std::move(answer_text);
    dev_logger::push_dev_log_entry(std::move(entry));
  }
  auto outputs = collect_interaction_outputs(*answer);
  if (outputs.empty()) {
    log_provider(DevLogLevel::Error, fmt::format("[Gemini] [req={}] No outputs or steps in API response. Response keys: {}",
                                                 req, debug_text_list(object_keys(*answer))));
    return std::unexpected(ProviderFailure("No outputs in Gemini response"));
  }
  auto descriptions = describe_output_items(outputs);
  std::string described;
  for (std::size_t i = 0; i < descriptions.size(); ++i) described += (i ? ", " : "") + descriptions[i];
  log_provider(DevLogLevel::Info,
               fmt::format("[Gemini] [req={}] Non-streaming response: {} outputs [{}]", req, outputs.size(), described));

  std::string out_text, thinking;
  std::optional<std::string> signature;
  std::vector<GeminiFunctionCall> calls;
  // Items are handled in answer order. Text items are joined without a separator, items without a
  // string type are skipped, and unknown types fall through without effect.
  for (const auto& item : outputs) {
    const std::string* type = find_string(item, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = find_string(item, "text")) out_text += *t;
    } else if (*type == "thought") {
      if (const Json* summary = find_member(item, "summary"); summary && summary->is_array())
        for (const auto& e : *summary)
          if (const std::string* t = find_string(e, "text")) thinking += *t;
      // The last thought signature wins, since the response carries a single one. Signatures of
      // function calls are stored on the call instead.
      if (const std::string* s = find_string(item, "signature")) signature = *s;
    } else if (*type == "function_call") {
      GeminiFunctionCall call;
      if (const std::string* id = find_string(item, "id")) call.id = *id;
      if (const std::string* name = find_string(item, "name")) call.name = *name;
      if (const Json* args = find_member(item, "arguments")) call.arguments = *args;
      // A call without a name is dropped. If it was the only output, build_response later reports
      // that there was no content.
      if (call.name.empty()) continue;
      if (const std::string* s = find_string(item, "signature")) call.signature = *s;
      calls.push_back(std::move(call));
    } else if (is_google_search_result_item(item)) {
      auto id = new_gemini_search_id();
      auto sources = extract_web_search_sources({item});
      // The start event is sent only when results follow, so a listener never sees a search from
      // here that stays open. This path has no query to give and passes an empty one.
      if (!sources.empty() && on_event) {
        send(on_event, stream_event::WebSearchStart{id, ""});
        send(on_event, stream_event::WebSearchResults{id, std::move(sources)});
      }
    }
  }
  if (format)
    log_provider(DevLogLevel::Warn,
                 fmt::format("[Gemini] Structured output raw response req={} text_len={} text_preview={} "
                             "thought_len={} output_types=[{}]",
                             req, out_text.size(), truncate_preview(out_text, 1000), thinking.size(), described));
  auto usage = gemini_usage_from_response(*answer);
  log_gemini_cache_metrics(request_id, usage);

  // Grounding sources sit at the top level of the answer, outside the output items, so they are
  // gathered separately and get a search id of their own. Unlike the search items above, they come
  // with a query.
  if (const Json* gm = find_member(*answer, "groundingMetadata")) {
    log_provider(DevLogLevel::Debug,
                 "[Gemini] Found groundingMetadata in non-streaming response: " + first_chars(compact_json(*gm), 2000));
    if (const Json* chunks = find_member(*gm, "groundingChunks"); chunks && chunks->is_array()) {
      auto sources = collect_grounding_web_sources(*chunks);
      if (!sources.empty() && on_event) {
        auto id = new_gemini_search_id();
        send(on_event, stream_event::WebSearchStart{id, grounding_query(*gm)});
        send(on_event, stream_event::WebSearchResults{id, std::move(sources)});
      }
    }
  }
  // The whole thinking text goes out as a single delta between start and end, all under one id
  // derived from the request. It is not part of the returned response, which receives only the
  // signature.
  if (!thinking.empty() && on_event) {
    std::string id = "gemini-thinking-" + request_id;
    send(on_event, stream_event::ThinkingStart{id, "Thinking"});
    send(on_event, stream_event::ThinkingDelta{id, thinking});
    send(on_event, stream_event::ThinkingEnd{id});
  }
  // This has to run before build_response, because the sizes are read from objects that are moved
  // into it.
  log_provider(DevLogLevel::Debug,
               fmt::format("[Gemini] [req={}] Before build_response: text_len={}, thought_len={}, function_calls={}, "
                           "has_signature={}",
                           req, out_text.size(), thinking.size(), calls.size(), signature.has_value()));
  auto built = build_response(std::move(calls), std::move(out_text), std::move(signature));
  if (!built) return std::unexpected(ProviderFailure(built.error()));

  bool tools = built->has_tool_calls();
  // Tool calls are previewed in full, while plain text is cut to 200 characters.
  std::string preview = tools ? response_preview(*built) : first_chars(response_preview(*built), 200);
  auto names = response_tool_names(*built);
  auto entry = dev_logger::new_dev_log_entry_owned(
      DevLogLevel::Info, dev_logger::DevLogCategory::Provider,
      fmt::format("[Gemini] Non-stream response | input_tokens={} output_tokens={} | reason={}", usage.input_tokens,
                  usage.output_tokens, tools ? "tool_calls" : "stop"),
      dev_logger::dev_log_elapsed_ms());
  entry.metadata = Json{{"provider", "gemini"},          {"event_type", "response"},
                        {"finish_reason", tools ? "tool_calls" : "stop"},
                        {"tokens_input", usage.input_tokens}, {"tokens_output", usage.output_tokens},
                        {"response_preview", preview},  {"tool_calls", names}};
  Json parts = Json::array();
  // The parts are serialised from the finished response, so the log shows the order that the
  // caller receives.
  for (const auto& part : built->parts) parts.push_back(serialize_content_part(part));
  // The message as its writer orders it: "role", then "content".
  entry.payload = json::pretty("{\"role\":\"assistant\",\"content\":" + compact_json(parts) + "}");
  dev_logger::push_dev_log_entry(std::move(entry));
  return std::move(*built);
}

}  // namespace zarvo::providers::gemini
