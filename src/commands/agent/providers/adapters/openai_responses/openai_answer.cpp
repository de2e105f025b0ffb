/*
 * Sends one non-streamed request to the OpenAI Responses endpoint and turns the JSON answer into
 * tool calls, text or a failure. call_openai_non_streaming makes the HTTP exchange and deals with
 * transport errors and refused statuses; a 2xx body goes on to read_openai_answer, which checks
 * for errors inside the body before looking at its output. Web searches and tool-call completion
 * are passed on through the event callback, while errors go out through a StreamEmitter tied to
 * the request id.
 */
#include "commands/agent/providers/adapters/openai_responses/openai_answer.h"
#include "commands/agent/providers/json_access.h"

#include <map>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/openai_errors.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/stream_done_payload.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_store.h"
#include "util/ids.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;

namespace {

// Error path of an answer that cannot be used: a server error with `message`.
std::unexpected<ProviderFailure> fail_server(const StreamEmitter& emitter, const std::string& message,
                                             std::string text) {
  return fail_reported(emitter, provider_server_error(message), std::move(text));
}

// Iterator keys exist for JSON objects alone; the caller has already turned away other kinds of
// JSON. Values are not listed.
std::string member_names(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return "Some(" + debug_text_list(names) + ")";
}

}  // namespace

std::string status_failure_text(int status, std::string_view message) {
  return fmt::format("API request failed with status {}: {}", net::status_with_reason(status), message);
}

// Checks run from the outside in: object, failed status, error member, output member, and then the
// content. Each check relies on the ones before it, and the first that fails decides the message.
ProviderResult read_openai_answer(const Json& response, const ProviderCallConfig& config,
                                  const framework::AppHandle& app, const StreamEventCallback& on_event) {
  auto tag = openai_log_tag(config);
  auto provider = openai_provider_name(config);
  StreamEmitter emitter{config.request_id, app, ErrorProvider::OpenAI, ErrorTransport::Request, false};
  // Made once and used twice: its size goes into the log entry, and its start is quoted if the
  // answer turns out to be an account status.
  std::string pretty = pretty_json_text(response);
  {
    auto entry = dev_logger::new_dev_log_entry_owned(
        DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
        fmt::format("{} Raw API response received (JSON len={})", tag, pretty.size()), dev_logger::dev_log_elapsed_ms());
    entry.metadata = Json{{"provider", provider}, {"response_type", "non_streaming"}, {"json_length", pretty.size()}};
    dev_logger::push_dev_log_entry(std::move(entry));
  }
  if (!response.is_object()) {
    auto message = fmt::format("Invalid API response: expected JSON object, got {}", compact_json(response));
    return fail_server(emitter, message, fmt::format("API returned invalid response format: {}", message));
  }
  const Json* error = find_member(response, "error");
  // Tested before the general error member so that a failed response is reported as such, and so
  // that one without error details still gets a message.
  if (string_or_empty(response, "status") == "failed") {
    auto message = error ? openai_error_from_body(*error).message : "Response generation failed without error details";
    return fail_server(emitter, message, fmt::format("OpenAI response failed: {}", message));
  }
  // An error member of null is the normal sign of success and must not stop the reading.
  if (error && !error->is_null()) {
    auto mapped = openai_error_from_body(*error);
    // The text reads the message, so it has to be built before the error is moved away.
    auto text = fmt::format("OpenAI API error: {}", mapped.message);
    return fail_reported(emitter, std::move(mapped), std::move(text));
  }
  const Json* output = find_member(response, "output");
  if (!output) {
    std::string message;
    // One of these members is enough to tell an account-status reply from some other unexpected
    // object, and it gets a message that points at the configuration.
    if (response.contains("accountStatus") || response.contains("messagesLimit") || response.contains("accountType")) {
      message = fmt::format(
          "Received account status instead of chat completion. This usually means:\n• Wrong API endpoint "
          "configured\n• API key points to account management, not OpenAI\n• Middleware intercepting "
          "requests\n\nResponse received: {}",
          first_chars(pretty.empty() ? compact_json(response) : pretty, 500));
    } else {
      message = fmt::format(
          "OpenAI API returned unexpected response format. Expected 'output' field but got: {}\n\nFirst 500 chars of "
          "response: {}",
          member_names(response), first_chars(compact_json(response), 500));
    }
    return fail_server(emitter, message, message);
  }
  // Usage is reported before the content is judged, so tokens are also counted for an answer that
  // later fails for having no text.
  if (const Json* usage = find_member(response, "usage")) report_openai_usage(config.request_id, *usage, provider, openai_cache_model_label(config));

  // Citations come first so that a search listed after its message gets titles.
  std::map<std::string, std::string> titles;
  if (output->is_array()) {
    for (const auto& item : *output) {
      auto type = string_or_empty(item, "type");
      if (type == "message") {
        for_each_url_citation(item, [&](const std::string& url, std::optional<std::string> title) {
          // A citation without a title leaves an earlier title for the same URL in place; a later
          // title replaces it.
          if (title) titles[url] = *title;
        });
      } else if (type == "web_search_call") {
        // Titles hold what has been gathered up to this item, so a search listed before its
        // message is sent without that message's titles. A search call with no action sends no
        // event.
        if (const Json* action = find_member(item, "action"))
          send_web_search(*action, string_or_empty(*action, "query"), titles, on_event);
      }
    }
  }
  // The second pass collects the answer itself: texts of all message items run together with no
  // separator, and tool calls go into their own list.
  std::string text;
  std::vector<ContentPart> parts;
  if (output->is_array()) {
    for (const auto& item : *output) {
      auto type = string_or_empty(item, "type");
      if (type == "message") {
        const Json* content = find_member(item, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& element : *content) {
          // A text member settles the element even if it is not a string; the refusal is looked at
          // just when there is no text member. Refusals become part of the answer text.
          if (const Json* t = find_member(element, "text")) {
            if (t->is_string()) text += t->get_ref<const std::string&>();
          } else if (auto refusal = string_member(element, "refusal")) {
            text += *refusal;
          }
        }
      } else if (type == "function_call" || type == "tool_call") {
        // An item that cannot be read as a call is skipped without failing the answer.
        if (auto call = output_tool_call(item)) parts.push_back(std::move(*call));
      }
    }
  }
  // This comes before the checks for incomplete and empty text, since an answer made of tool calls
  // alone has no text and would otherwise be reported as an error.
  if (!parts.empty()) {
    send_event(on_event, stream_event::Completion{StreamTokenUsage{}, FinishReason::ToolCalls});
    return ProviderResponse{ProviderResponse::Form::ToolCalls, std::move(parts)};
  }
  if (string_or_empty(response, "status") == "incomplete") {
    const Json* details = find_member(response, "incomplete_details");
    // With no details the reason is "unknown", which ends up as "Response incomplete: unknown".
    std::string reason = details ? string_member(*details, "reason").value_or("unknown") : "unknown";
    std::string warning =
        reason == "max_output_tokens"
            ? "Response truncated: reached output token limit. Try increasing max_output_tokens."
        : reason == "content_filter" ? "Response blocked by content filter."
        : reason == "max_tokens"
            ? "Response truncated: reached maximum token limit. Try reducing conversation history or increasing "
              "max_tokens."
            : fmt::format("Response incomplete: {}", reason);
    // The warning is added to text that exists: "Hello" cut by the filter becomes "Hello", a blank
    // line and "_[Warning: Response blocked by content filter.]_". With no text it is left off,
    // because adding it would hide the empty answer from the next check.
    if (!text.empty()) text += fmt::format("\n\n_[Warning: {}]_", warning);
  }
  // Just a wholly empty text fails here; whitespace counts as an answer.
  if (text.empty()) {
    std::string shape = pretty_json_text(*output);
    auto message = fmt::format(
        "{} API returned valid structure but no text content. This might indicate:\n• Response format changed\n• "
        "Missing 'message' items in output array\n• Empty content in message parts\n\nOutput structure: {}",
        tag, first_chars(shape.empty() ? "null" : shape, 1000));
    return fail_server(emitter, message, message);
  }
  return deliver_text_answer(std::move(text), config, app, on_event);
}

// Takes the body and the config from the prepared request; the URL and the headers are worked out
// again here. Blocks until the whole answer has arrived, the transfer fails or the token is
// cancelled.
ProviderResult call_openai_non_streaming(const PreparedRequest& built, const framework::AppHandle& app,
                                         const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event) {
  const auto& config = built.config;
  auto tag = openai_log_tag(config);
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(1200)));
  if (!client) return fail(ProviderFailure("failed to create OpenAI HTTP client"));
  auto endpoint = resolve_openai_responses_endpoint(config);
  if (!endpoint) return fail(ProviderFailure(endpoint.error()));
  net::HttpRequest request;
  request.url = *endpoint;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(built.body);
  if (auto auth = bearer_authorization_value(config.api_key.value_or("")))
    request.headers.push_back({"Authorization", *auth});
  for (auto& [name, value] : sanitized_custom_headers(config.options)) request.headers.push_back({name, value});
  StreamEmitter emitter{config.request_id, app, ErrorProvider::OpenAI, ErrorTransport::Request, false};
  // The token aborts the transfer itself, so a cancel never waits out the
  // twenty-minute limit of a long single answer.
  auto response = client->send(request, &cancel);
  if (!response) {
    // Asked first because a cancel also shows up as a failed transfer; this way it returns as a
    // cancellation and no stream error is emitted for it.
    if (cancel.is_cancelled()) return fail(ProviderFailure("Request cancelled"));
    log(DevLogLevel::Error, fmt::format("{} HTTP request failed: {}", tag, response.error().message));
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), response.error().url));
    return fail(ProviderFailure(response.error().message));
  }
  // Everything outside 200 to 299 counts as refused, redirects that get this far included.
  if (response->status < 200 || response->status > 299) {
    auto body = providers::parse_peer_json(response->body);
    const Json* error_value = body ? find_member(*body, "error") : nullptr;
    // A JSON body with an error member gives the most exact error; a body that is not JSON or
    // lacks the member falls back to one made from the status and the raw body.
    ProviderError error = error_value ? openai_error_from_body(*error_value)
                                      : provider_error_from_status(response->status, response->body, std::nullopt, false);
    note_refused_answer(error, response->status, response->headers);
    // Built before the next line moves the error, as it reads the message.
    auto text = status_failure_text(response->status, error.message);
    return fail_reported(emitter, std::move(error), std::move(text));
  }
  auto parsed = providers::parse_peer_json(response->body);
  if (!parsed) return fail(ProviderFailure("error decoding response body: " + parsed.error()));
  // A 2xx status does not settle success: the body can still carry a failed status or an error,
  // which the reader checks for.
  return read_openai_answer(*parsed, config, app, on_event);
}

}  // namespace zarvo::providers::openai_responses
