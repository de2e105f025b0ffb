/*
 * Turns a provider call config into a Groq chat-completions body, sends it, and reads the reply
 * into a ProviderResponse. execute_groq builds the body first and fails at once if that fails;
 * inside run_logged_call it then picks stream_groq or send_groq by config.wants_stream(), the same
 * test that set the body's "stream" field. When streaming, one GroqStream gathers text, tool-call
 * fragments, usage and finish reason from message to message, and finish_groq_stream assembles
 * them once the stream has ended. Without streaming, send_groq reads the whole answer from a
 * single body. Both ways parse tool arguments with the helper of the compatible adapter.
 */
#include "commands/agent/providers/adapters/groq/groq_provider.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_compat/compat_answer.h"
#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "commands/agent/providers/adapters/openai_compat/compat_request.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/tool_result.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"

namespace zarvo::providers::groq {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view provider_name = "groq";
constexpr std::string_view groq_origin = "https://api.groq.com";
constexpr std::string_view groq_path = "/openai/v1/chat/completions";

// Stops at the first text part: content of an image, then "a", then "b" gives "a". Content with no
// text part gives an empty string, so callers can put the result straight into a message.
std::string first_text(const std::vector<ContentPart>& parts) {
  for (const auto& part : parts)
    if (const auto* text = std::get_if<TextPart>(&part)) return text->text;
  return "";
}

// The view points into the optional's own string, so it holds only while that string lives and
// stays unchanged.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// The environment is read again on each call. A variable that is set but empty counts as unset,
// and trailing slashes are all removed because groq_path brings its own leading slash: a value
// ending in "//" loses both.
std::string groq_api_origin() {
  const char* base = std::getenv("ZARVO_GROQ_BASE_URL");
  std::string origin = (base && *base) ? std::string(base) : std::string(groq_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string groq_endpoint() { return groq_api_origin() + std::string(groq_path); }

// Keeps the order of the parts and skips kinds other than text and image, so the result can be an
// empty array.
json::Json map_groq_user_parts(const std::vector<ContentPart>& parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) out.push_back(Json{{"type", "text"}, {"text", text->text}});
    else if (const auto* image = std::get_if<ImagePart>(&part))
      out.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", image->image_url}}}});
  }
  return out;
}

// Gives nullopt for a part that is not a tool call, which lets map_groq_assistant_message run it
// over mixed content and keep just the calls.
std::optional<json::Json> map_groq_tool_call(const ContentPart& part) {
  const auto* call = std::get_if<ToolCallPart>(&part);
  if (!call) return std::nullopt;
  // The chat-completions format carries arguments as a string holding JSON, not as a nested
  // object, so the input is serialized here.
  return Json{{"id", call->tool_call_id},
              {"type", "function"},
              {"function", Json{{"name", call->tool_name}, {"arguments", canonical_json_string(call->input)}}}};
}

// A turn with calls but no text still gets a "content" key, holding an empty string.
json::Json map_groq_assistant_message(const std::vector<ContentPart>& parts) {
  Json message{{"role", "assistant"}, {"content", first_text(parts)}};
  Json calls = Json::array();
  for (const auto& part : parts)
    if (auto call = map_groq_tool_call(part)) calls.push_back(std::move(*call));
  // The key is left out when there are no calls, so a plain text turn carries no empty
  // "tool_calls" array.
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

// Turns stay in order, but the output can differ in length from the input: a Tool turn expands to
// one message per result part, the other roles give exactly one message.
json::Json map_groq_messages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    switch (m.role) {
      case ChatRole::System: out.push_back(Json{{"role", "system"}, {"content", first_text(m.content)}}); break;
      // Runtime context goes out under the "user" role; the wrapping tag is what tells the model
      // it apart from words the user wrote.
      case ChatRole::RuntimeContext:
        out.push_back(
            Json{{"role", "user"}, {"content", "<runtime_context>\n" + first_text(m.content) + "\n</runtime_context>"}});
        break;
      case ChatRole::User: out.push_back(Json{{"role", "user"}, {"content", map_groq_user_parts(m.content)}}); break;
      case ChatRole::Assistant: out.push_back(map_groq_assistant_message(m.content)); break;
      // Each result needs a message of its own, so a Tool turn with two results becomes two
      // messages. A part for which build_tool_result_message gives nothing adds none.
      case ChatRole::Tool:
        for (const auto& part : m.content)
          if (auto message = build_tool_result_message(part)) out.push_back(std::move(*message));
        break;
    }
  }
  return out;
}

json::Json map_groq_tools(const std::vector<Tool>& tools) { return openai_compat::map_compat_tools(tools); }

// Messages take precedence over the prompt, which is read only when the message list is empty. A
// prompt that is present but empty still counts as a prompt; the error comes only when both are
// missing.
std::expected<PreparedRequest, std::string> try_build_groq_request(const ProviderCallConfig& config) {
  log_provider(DevLogLevel::Debug, fmt::format("[Groq] Building request for model: {}", config.model));
  auto model = strip_model_prefix(config.model);
  log_provider(DevLogLevel::Debug, fmt::format("[Groq] Building request for model: {}", model));
  Json messages;
  if (!config.messages.empty()) {
    messages = map_groq_messages(config.messages);
  } else if (config.prompt) {
    // Has the same shape as a user turn from map_groq_messages: one message whose content is an
    // array with one text item.
    messages = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", *config.prompt}}})}}});
  } else {
    return std::unexpected("Request must contain either 'messages' or a 'prompt'.");
  }
  // Trimming is for the test only: a prompt of spaces is ignored, while any other goes out with
  // its whitespace intact.
  if (config.system_prompt && !util::trim_unicode(*config.system_prompt).empty()) {
    // A system message already in the conversation wins, wherever it stands, and
    // config.system_prompt is then not sent. Without this scan the model could get two system
    // messages.
    bool has_system = false;
    for (const auto& m : messages) has_system = has_system || (m.contains("role") && m["role"] == "system");
    if (!has_system) {
      log_provider(DevLogLevel::Debug, fmt::format("[Groq] Injecting system prompt (len={})", config.system_prompt->size()));
      messages.insert(messages.begin(), Json{{"role", "system"}, {"content", *config.system_prompt}});
    }
  }
  // Optional settings are written only when set. An absent key leaves the choice to the service,
  // which a null or a zero would not.
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  if (config.tools) body["tools"] = map_groq_tools(*config.tools);
  if (config.tool_choice) body["tool_choice"] = *config.tool_choice;
  if (config.options) {
    const auto& o = *config.options;
    if (o.stop_sequences) body["stop"] = *o.stop_sequences;
    if (o.max_output_tokens) body["max_tokens"] = *o.max_output_tokens;
    if (o.temperature) body["temperature"] = static_cast<double>(*o.temperature);
    if (o.top_p) body["top_p"] = static_cast<double>(*o.top_p);
    if (o.response_format) body["response_format"] = *o.response_format;
  }
  // Must agree with the branch in execute_groq, which asks wants_stream() too: it decides whether
  // the reply is read as events or as one JSON body.
  body["stream"] = config.wants_stream();
  log_provider(DevLogLevel::Debug, fmt::format("[Groq] Request built with stream: {}", config.wants_stream()));
  PreparedRequest request{groq_endpoint(), {}, std::move(body), config};
  // stream_groq and send_groq take the key from the config themselves and do not read these
  // headers, so a change to the authorization has to be made there as well.
  request.headers.emplace_back("Authorization", "Bearer " + config.api_key.value_or(""));
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// The return type has no room for an error, so the reason goes to the log and the caller sees a
// null body. execute_groq calls try_build_groq_request instead, to keep the error.
PreparedRequest build_groq_request(const ProviderCallConfig& config) {
  auto built = try_build_groq_request(config);
  if (built) return std::move(*built);
  log_provider(DevLogLevel::Error, fmt::format("[Groq] Fallback to empty request due to build error: {}", built.error()));
  return PreparedRequest{groq_endpoint(), {}, Json(), config};
}

// Any tool call makes this a ToolCalls answer, with non-blank text placed ahead of the calls. The
// map is ordered by index, so calls come out as 0, 1, 2 even if their fragments arrived in another
// order. A call that never got an id is named after its index, such as "groq_tool_call_2".
ProviderResult finish_groq_stream(const std::string& text, const std::map<std::uint64_t, GroqToolCall>& tool_calls) {
  if (!tool_calls.empty()) {
    ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
    if (!util::trim_unicode(text).empty()) response.parts.push_back(TextPart{text, std::nullopt});
    for (const auto& [index, call] : tool_calls) {
      // Blank arguments mean no arguments ({}), as for the compatible adapter.
      response.parts.push_back(ToolCallPart{call.id.empty() ? fmt::format("groq_tool_call_{}", index) : call.id,
                                            call.name, openai_compat::parse_tool_arguments(Json(call.arguments)),
                                            std::nullopt});
    }
    return response;
  }
  // Without calls, only a truly empty text fails: an answer of one newline is returned as it is,
  // though beside tool calls the same newline would be dropped.
  if (!text.empty()) return ProviderResponse::text(text);
  log_provider(DevLogLevel::Error,
               "[Groq] API completed but returned no content. This might indicate:\n• API returned empty response\n• "
               "max_tokens may be too low");
  return std::unexpected(ProviderFailure("Groq API completed but returned no content"));
}

namespace {

// One streamed Groq answer: text, tool calls by index, finish reason and usage.
class GroqStream {
 public:
  GroqStream(const ProviderCallConfig& config, const framework::AppHandle& app, const StreamEventCallback& on_event)
      : config_(config),
        app_(app),
        on_event_(on_event),
        emitter_{config.request_id, app, ErrorProvider::Groq, ErrorTransport::Stream, true} {}

  // Handles one event's data. Finish ends the stream, Continue asks for the next message, and an
  // unexpected value fails the call. The checks run from the widest to the narrowest, so a chunk
  // lacking one piece still has the pieces before it recorded.
  StreamStepResult on_message(const std::string& data) {
    if (data == "[DONE]") return StreamStep::Finish;
    auto chunk = providers::parse_peer_json(data);
    if (!chunk) {
      // One unreadable line does not spoil the answer around it.
      ++malformed_;
      log_provider(DevLogLevel::Warn, fmt::format("[Groq] Skipped a stream line that is not JSON ({} so far): {}",
                                                  malformed_, chunk.error()));
      return StreamStep::Continue;
    }
    // Valid JSON of another kind, such as a bare number, is passed over without adding to the
    // malformed count.
    if (!chunk->is_object()) return StreamStep::Continue;
    // The service reports a failure mid-stream as a chunk of its own (a tool
    // call it could not parse, say): the answer so far is not the answer.
    if (auto error = openai_compat::compat_chunk_error(*chunk)) return fail_stream(std::move(*error));
    // Read before the choices because a usage chunk may come with an empty "choices" array, which
    // returns just below. A later usage object replaces the earlier counts.
    if (const Json* usage = find_member(*chunk, "usage"); usage && usage->is_object()) {
      prompt_tokens_ = member_uint(*usage, "prompt_tokens");
      completion_tokens_ = member_uint(*usage, "completion_tokens");
    }
    const Json* choices = find_member(*chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return StreamStep::Continue;
    const Json& choice = (*choices)[0];
    const Json* delta = find_member(choice, "delta");
    if (!delta || !delta->is_object()) return StreamStep::Continue;
    // The piece is stored before it is announced, so text_ already holds everything the listeners
    // have been told. The callback gets it first, then the app; if the app event cannot be sent,
    // the whole call fails.
    if (const std::string* piece = find_string(*delta, "content"); piece && !piece->empty()) {
      timing_.text_arrived();
      text_ += *piece;
      if (on_event_) (*on_event_)(stream_event::TextDelta{*piece});
      if (auto sent = emit_text_chunk(app_, config_.request_id, *piece); !sent)
        return std::unexpected(ProviderFailure(sent.error()));
    }
    // A later reason overwrites an earlier one. It is kept as wire text, since the log wants it
    // that way, and is translated only in finish.
    if (const std::string* reason = find_string(choice, "finish_reason")) finish_text_ = *reason;
    if (const Json* calls = find_member(*delta, "tool_calls"); calls && calls->is_array()) add_tool_calls(*calls);
    return StreamStep::Continue;
  }

  // Every error item fails the call: a stream that closes before "[DONE]" was
  // cut off, whatever came before.
  ProviderResult on_failure(const net::SseError& failure) { return fail_stream(provider_error_from_stream_error(failure)); }

  // Returns a bare std::unexpected because that converts to the result type of on_message as well
  // as to that of on_failure. The error is moved into the failure last, after the log and both
  // events have read it. If the error event cannot be sent, the caller gets the sending error in
  // place of the original one.
  std::unexpected<ProviderFailure> fail_stream(ProviderError error) {
    dev_logger::dev_log_stream_error(std::nullopt, provider_name, config_.model, error.message, timing_.text_chunks,
                                     timing_.elapsed_ms());
    (void)emitter_.emit_stream_chunk(error.message);  // its failure is ignored; the error event decides
    if (auto sent = emitter_.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure(std::move(error)));
  }

  ProviderResult on_end() { return finish(); }

  // "text_stream_done" and the Completion event go out only once the answer
  // is assembled, so that a stream whose answer fails ends with an error event.
  ProviderResult finish() {
    // Logs the finish reason as the service spelled it, or none if none came. This happens before
    // the answer is assembled, so it records the end of the stream and not a usable answer.
    dev_logger::dev_log_stream_complete("", provider_name, config_.model, timing_.time_to_first_text_ms(),
                                        timing_.text_chunks, timing_.elapsed_ms(), opt_view(finish_text_));
    auto answer = finish_groq_stream(text_, tool_calls_);
    if (!answer) {
      // finish_groq_stream knows nothing of events, so its message is wrapped as a server error
      // here and the same error goes both to the app and to the caller.
      auto error = provider_server_error(answer.error().message);
      if (auto sent = emitter_.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
      return std::unexpected(ProviderFailure(std::move(error)));
    }
    // "[DONE]" without a finish reason still ends a complete answer.
    auto reason = finish_text_ ? finish_reason_from_wire(*finish_text_) : FinishReason::Stop;
    // Counts the stream did not report go out as 0.
    TokenUsageProjection usage;
    usage.input_tokens = static_cast<std::uint32_t>(prompt_tokens_.value_or(0));
    usage.output_tokens = static_cast<std::uint32_t>(completion_tokens_.value_or(0));
    if (auto sent = emit_text_done(app_, config_.request_id, reason, usage); !sent)
      return std::unexpected(ProviderFailure(sent.error()));
    if (on_event_) (*on_event_)(stream_event::Completion{usage, reason});
    return answer;
  }

 private:
  // Joins the fragments of each call under its index. If index 0 brings id "c1", name "read" and
  // arguments "{\"a\":" and a later chunk brings "1}" for index 0, the slot ends with "{\"a\":1}".
  // The arguments are not parsed until the stream is over, because a fragment alone is seldom
  // valid JSON.
  void add_tool_calls(const Json& calls) {
    for (const auto& element : calls) {
      if (!element.is_object()) continue;
      // An element without a usable index is counted under index 0.
      std::uint64_t index = member_uint(element, "index").value_or(0);
      // try_emplace leaves an existing slot untouched and reports whether this fragment opened it;
      // the pending event below depends on that flag.
      auto [it, fresh] = tool_calls_.try_emplace(index);
      auto& acc = it->second;
      // The first non-empty id stays, while name and arguments are appended to, so an id repeated
      // in later chunks does no harm.
      if (const std::string* id = find_string(element, "id"); id && acc.id.empty()) acc.id = *id;
      if (const Json* fn = find_member(element, "function"); fn && fn->is_object()) {
        if (const std::string* name = find_string(*fn, "name")) acc.name += *name;
        if (const std::string* args = find_string(*fn, "arguments")) acc.arguments += *args;
      }
      // Goes out at most once per index, and only if the fragment that opened the slot already
      // gave both id and name. A call whose name comes later is still in the final answer but gets
      // no pending event.
      if (fresh && !acc.id.empty() && !acc.name.empty() && on_event_) {
        log_provider(DevLogLevel::Debug, fmt::format("[Groq] Emitting ToolCallPending for tool={}", acc.name));
        (*on_event_)(stream_event::ToolCallPending{acc.id, acc.name,
                                                   text_or_unknown(find_tool_attribute(config_.tools, acc.name))});
      }
    }
  }

  // These are references, so config, app and callback must outlive the object. stream_groq meets
  // this by keeping it as a local for the length of one drive.
  const ProviderCallConfig& config_;
  const framework::AppHandle& app_;
  const StreamEventCallback& on_event_;
  StreamEmitter emitter_;
  StreamTiming timing_;
  std::string text_;
  std::optional<std::string> finish_text_;
  std::optional<std::uint64_t> prompt_tokens_, completion_tokens_;
  // Keyed by the wire index; the ordering of std::map sets the order of the calls in the answer.
  std::map<std::uint64_t, GroqToolCall> tool_calls_;
  std::uint64_t malformed_ = 0;
};

// Takes only the url and the body from the prepared request; the key comes from the config.
// Failures before the reader exists are returned without an error event from this function, since
// the GroqStream that emits them is not yet built.
ProviderResult stream_groq(const ProviderCallConfig& config, const PreparedRequest& prepared,
                           const framework::AppHandle& app, const framework::CancellationToken& cancel,
                           const StreamEventCallback& on_event, GroqTimings timings) {
  log_provider(DevLogLevel::Debug, "[Groq] Using shared streaming helpers");
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  auto reader = build_stream_request_with_auth(*client, prepared.url, stream_auth::Bearer{config.api_key.value_or("")},
                                               prepared.body, {}, cancel);
  if (!reader) return std::unexpected(ProviderFailure(reader.error()));
  GroqStream stream(config, app, on_event);
  StreamDriveOptions options;
  // The limit can be changed through timings, but the message is fixed text naming the default of
  // 30 seconds, so the two have to be changed together.
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message = "Connection timed out (30s) - No response from Groq";
  return drive_event_stream(*reader, cancel, options, stream);
}

// Sends the request and reads the single JSON reply. Transport failures and refused statuses also
// go to the app as error events; a reply that cannot be read is reported through the return value
// alone.
ProviderResult send_groq(const ProviderCallConfig& config, const PreparedRequest& prepared,
                         const framework::AppHandle& app, const framework::CancellationToken& cancel) {
  StreamEmitter emitter{config.request_id, app, ErrorProvider::Groq, ErrorTransport::Request, false};
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  net::HttpRequest request;
  request.url = prepared.url;
  request.headers = {{"Authorization", "Bearer " + config.api_key.value_or("")}, {"Content-Type", "application/json"}};
  request.body = json::dump(prepared.body);
  auto response = client->send(request, &cancel);
  if (!response) {
    // Checked first because a cancelled send also arrives here as a failed one; it returns without
    // an error event, so a cancelled request does not show up as a transport error.
    if (cancel.is_cancelled()) return std::unexpected(ProviderFailure("Request cancelled"));
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), prepared.url));
    return std::unexpected(ProviderFailure(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    auto error = provider_error_from_status(response->status, response->body, std::nullopt, false);
    note_refused_answer(error, response->status, response->headers);
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure(std::move(error)));
  }
  auto body = providers::parse_peer_json(response->body);
  if (!body) return std::unexpected(ProviderFailure(body.error()));
  // Values that are not objects get end() in place of a lookup, so one condition covers a wrong
  // kind of body, a missing key and an empty list. The same pattern guards "message", "tool_calls"
  // and "content" below.
  auto choices = body->is_object() ? body->find("choices") : body->end();
  if (!body->is_object() || choices == body->end() || !choices->is_array() || choices->empty())
    return std::unexpected(ProviderFailure("No choices in response"));
  const Json& choice = (*choices)[0];
  auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end()) return std::unexpected(ProviderFailure("No message in choice"));
  // A non-empty call list decides the form of the answer; "content" is read only when there is
  // none.
  if (auto calls = message->is_object() ? message->find("tool_calls") : message->end();
      message->is_object() && calls != message->end() && calls->is_array() && !calls->empty()) {
    ProviderResponse answer{ProviderResponse::Form::ToolCalls, {}};
    for (const auto& call : *calls) {
      auto fn = call.is_object() ? call.find("function") : call.end();
      if (!call.is_object() || fn == call.end() || !fn->is_object()) continue;
      // A missing key and a value that is not a string both become an empty string, which
      // parse_tool_arguments then turns into an empty object.
      auto text_of = [](const Json& o, std::string_view key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto name = text_of(*fn, "name");
      auto input = openai_compat::parse_tool_arguments(Json(text_of(*fn, "arguments")));
      answer.parts.push_back(ToolCallPart{text_of(call, "id"), name, std::move(input), std::nullopt});
    }
    return answer;
  }
  // Null or otherwise non-string content gives an empty text answer, not a failure, whereas an
  // empty stream fails in finish_groq_stream.
  auto content = message->is_object() ? message->find("content") : message->end();
  bool has_text = message->is_object() && content != message->end() && content->is_string();
  return ProviderResponse::text(has_text ? content->get<std::string>() : std::string());
}

}  // namespace

ProviderResult execute_groq(const ProviderCallConfig& config, const framework::AppHandle& app,
                            const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                            GroqTimings timings) {
  // A call with neither messages nor a prompt fails here with the build
  // error; sending the fallback's null body would only show Groq's rejection.
  auto prepared = try_build_groq_request(config);
  if (!prepared) {
    log_provider(DevLogLevel::Error, fmt::format("[Groq] Fallback to empty request due to build error: {}", prepared.error()));
    return std::unexpected(ProviderFailure(prepared.error()));
  }
  // The view refers to a temporary string that lives until run_logged_call returns, so it must not
  // be kept beyond that. Only the body is handed over here, not the headers with the key.
  return run_logged_call(config, provider_name, "[Groq]", std::string_view(json::dump(prepared->body)), on_event,
                         [&](const StreamEventCallback& callback) -> ProviderResult {
                           if (config.wants_stream()) return stream_groq(config, *prepared, app, cancel, callback, timings);
                           return send_groq(config, *prepared, app, cancel);
                         });
}

// Config, token and callback are moved into the closure, so they live as long as the pending call
// does. The app handle is captured by reference and must outlive it.
PendingProviderCall GroqProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                          framework::CancellationToken cancel, StreamEventCallback on_event) const {
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event)]() { return execute_groq(config, app, cancel, on_event); });
}

// One shared instance, built on first use; the language makes that first initialization
// thread-safe.
const GroqProvider& groq_provider() {
  static const GroqProvider provider;
  return provider;
}

}  // namespace zarvo::providers::groq
