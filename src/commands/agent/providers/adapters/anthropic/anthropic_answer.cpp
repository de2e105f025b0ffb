/*
 * Sends one non-streaming request to the Anthropic API and turns the JSON answer into a provider
 * response. call_anthropic_non_streaming does the exchange and sorts its failures; a 2xx body is
 * logged and passed to read_anthropic_answer, which walks the content blocks. Text and tool calls
 * go into the returned response, while the server's web searches are reported as events through
 * the optional callback. The small readers treat a missing or mistyped member as absent instead of
 * throwing.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_answer.h"

#include <map>

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"

#include "commands/agent/providers/adapters/anthropic/anthropic_errors.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_store.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// The pointer refers to the string inside value, so it is valid only while value lives unchanged.
// Null stands for a non-object, a missing key and a non-string alike.
const std::string* string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return (it != value.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}

// A tool_use named like the server search tool is the server's own search
// surfacing as a call; it is only a real call when the caller offered a tool
// of that name.
bool is_server_search_echo(const std::string& name, const ProviderCallConfig& call) {
  // The server names are matched without regard to case, but the offered tools by the exact name.
  // If the caller offers "web_search", a call of "web_search" is real; if it offers none, the same
  // call is an echo.
  auto lower = util::to_lower_unicode(name);
  if (lower != "web_search" && lower != "web_search_20250305") return false;
  if (call.tools)
    for (const auto& tool : *call.tools)
      if (tool.function.name == name) return false;
  return true;
}

void log_raw_answer(const Json& answer) {
  std::string pretty = pretty_json_text(answer);
  auto entry = dev_logger::new_dev_log_entry_owned(
      DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
      fmt::format("[Anthropic] Raw API response received (JSON len={})", pretty.size()), dev_logger::dev_log_elapsed_ms());
  entry.metadata = Json{{"provider", "anthropic"}, {"response_type", "non_streaming"}, {"json_length", pretty.size()}};
  // The text is moved last because its size is still needed for the title and the metadata.
  entry.payload = std::move(pretty);
  dev_logger::push_dev_log_entry(std::move(entry));
}

}  // namespace

// Accepts only entries of the right type with a non-empty address. A missing title is no obstacle
// and becomes an empty string.
std::optional<WebSearchResultEntry> read_web_search_result(const Json& item) {
  const auto* type = string_member(item, "type");
  if (!type || *type != "web_search_result") return std::nullopt;
  const auto* url = string_member(item, "url");
  if (!url || url->empty()) return std::nullopt;
  const auto* title = string_member(item, "title");
  return WebSearchResultEntry{*url, title ? *title : std::string()};
}

// Anything but an array gives an empty list, which covers a failed search, where the API sends an
// error object in place of the results. Unusable entries are skipped and the order of the others
// is kept.
std::vector<WebSearchResultEntry> read_web_search_results(const Json& items) {
  std::vector<WebSearchResultEntry> out;
  if (!items.is_array()) return out;
  for (const auto& item : items)
    if (auto entry = read_web_search_result(item)) out.push_back(std::move(*entry));
  return out;
}

std::vector<WebSearchSource> to_web_search_sources(const std::vector<WebSearchResultEntry>& entries) {
  std::vector<WebSearchSource> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back(WebSearchSource{e.url, e.title.empty() ? std::nullopt : std::optional<std::string>(e.title)});
  return out;
}

// Reads the blocks twice: first to collect the search queries by id, then to build the response.
// Unknown block types and blocks without a type are passed over, but an answer whose content is
// missing, empty or no array is a failure.
ProviderResult read_anthropic_answer(const Json& answer, const ProviderCallConfig& call,
                                     const StreamEventCallback& on_event) {
  auto content = answer.is_object() ? answer.find("content") : answer.end();
  // The object test is repeated first so that the iterator is not looked into when the answer is
  // no object.
  if (!answer.is_object() || content == answer.end() || !content->is_array() || content->empty())
    return std::unexpected(ProviderFailure("Invalid response structure from Anthropic API"));

  // Queries first: a result block may come before the block that asked.
  std::map<std::string, std::string> queries;
  for (const auto& block : *content) {
    const auto* type = string_member(block, "type");
    const auto* name = string_member(block, "name");
    if (!type || *type != "server_tool_use" || !name || *name != "web_search") continue;
    auto input = block.find("input");
    if (input == block.end()) continue;
    const auto* query = string_member(*input, "query");
    if (!query) continue;
    const auto* id = string_member(block, "id");
    // Keyed by the id that a result block later names in tool_use_id. A query "rain" under id "a"
    // is thus found by the result block that names "a".
    queries[id ? *id : std::string()] = *query;
  }

  std::string text;
  std::optional<std::string> thinking, signature, redacted;
  std::vector<ContentPart> calls;
  for (const auto& block : *content) {
    const auto* type = string_member(block, "type");
    if (!type) continue;
    if (*type == "text") {
      // Several text blocks are joined in order with nothing put between them.
      if (const auto* t = string_member(block, "text")) text += *t;
    } else if (*type == "thinking") {
      if (const auto* t = string_member(block, "thinking")) thinking = *t;
      if (const auto* s = string_member(block, "signature")) signature = *s;
    } else if (*type == "redacted_thinking") {
      if (const auto* d = string_member(block, "data")) redacted = *d;
    } else if (*type == "tool_use") {
      const auto* name_ptr = string_member(block, "name");
      std::string name = name_ptr ? *name_ptr : std::string();
      // Dropped before it reaches calls, so an answer whose only tool_use is an echo is still
      // returned as plain text and nobody is asked to run the tool.
      if (is_server_search_echo(name, call)) continue;
      const auto* id = string_member(block, "id");
      auto input = block.find("input");
      // A call without input gets an empty object, so its arguments are an object in that case
      // too.
      calls.push_back(ToolCallPart{id ? *id : std::string(), name,
                                   input != block.end() ? *input : Json::object(), std::nullopt});
    } else if (*type == "web_search_tool_result") {
      const auto* tool_use_id = string_member(block, "tool_use_id");
      if (!tool_use_id) continue;
      auto query = queries.find(*tool_use_id);
      // A result whose query was not collected is dropped, since the start event needs the query
      // text.
      if (query == queries.end()) continue;
      auto results = block.find("content");
      auto entries = results != block.end() ? read_web_search_results(*results) : std::vector<WebSearchResultEntry>{};
      // One new id ties the start event to its results event. Both are sent back to back because
      // the search was over before the answer arrived; an empty result list is still reported, so
      // a started search is also finished.
      std::string search_id = "search-" + util::new_uuid_v4();
      if (on_event) {
        (*on_event)(stream_event::WebSearchStart{search_id, query->second});
        (*on_event)(stream_event::WebSearchResults{search_id, to_web_search_sources(entries)});
      }
    }
  }

  // Without a real call only the text is returned, and the thinking parts are left out. An answer
  // with neither text nor calls gives an empty text and no error.
  if (calls.empty()) return ProviderResponse::text(std::move(text));
  ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
  // With calls the parts follow a fixed order, whatever order the blocks came in: thinking,
  // redacted thinking, text, then the calls in their own order.
  if (thinking) response.parts.push_back(ThinkingPart{*thinking, signature});
  if (redacted) response.parts.push_back(RedactedThinkingPart{*redacted});
  if (!text.empty()) response.parts.push_back(TextPart{std::move(text), std::nullopt});
  for (auto& c : calls) response.parts.push_back(std::move(c));
  return response;
}

// Reports request failures in two ways: as a stream error through the emitter and as the returned
// failure. A cancelled request and a body that cannot be decoded are only returned.
ProviderResult call_anthropic_non_streaming(const framework::AppHandle& app, const std::string& url, const Json& body,
                                            const std::string& api_key, const ProviderCallConfig& call,
                                            const StreamEventCallback& on_event,
                                            const framework::CancellationToken& cancel) {
  StreamEmitter emitter{call.request_id, app, ErrorProvider::Anthropic, ErrorTransport::Request, false};
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(300)));
  if (!client) return std::unexpected(ProviderFailure(fmt::format("failed to create HTTP client: {}", client.error().message)));
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"x-api-key", api_key},
                     {std::string(anthropic_version_header), std::string(anthropic_version)},
                     {"Content-Type", "application/json"}};
  request.body = json::dump(body);
  // A cancel stops the exchange at once instead of waiting out five minutes.
  auto response = client->send(request, &cancel);
  if (!response) {
    // The cancel is asked first because it also makes the send fail; the user's own stop must not
    // show up as a transport error.
    if (cancel.is_cancelled()) return std::unexpected(ProviderFailure("Request was cancelled."));
    // The report is best effort; the transport failure is what the call returns.
    (void)emitter.emit_stream_error(provider_error_from_transport_error(response.error(), response.error().url));
    return std::unexpected(ProviderFailure(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    auto parsed = providers::parse_peer_json(response->body);
    ProviderError error;
    // The API's own error object is preferred for its detail. A body without one, such as a
    // proxy's HTML page, is described by the status and the raw text.
    if (parsed && parsed->is_object() && parsed->contains("error")) {
      error = anthropic_error_from_object((*parsed)["error"]);
    } else {
      error = provider_error_from_status(response->status, response->body, std::nullopt, false);
    }
    note_refused_answer(error, response->status, response->headers);
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    // Built while error is still whole, as the next statement moves it away. The failure keeps the
    // structured error, and its message is then replaced by the one that names the status.
    auto message =
        fmt::format("API request failed with status {}: {}", net::status_with_reason(response->status), error.message);
    ProviderFailure failure(std::move(error));
    failure.message = std::move(message);
    return std::unexpected(std::move(failure));
  }
  auto answer = providers::parse_peer_json(response->body);
  if (!answer) return std::unexpected(ProviderFailure(fmt::format("error decoding response body: {}", answer.error())));
  // Logged before it is interpreted, so an answer with an unexpected structure can still be found
  // in the log after the call has failed.
  log_raw_answer(*answer);
  return read_anthropic_answer(*answer, call, on_event);
}

}  // namespace zarvo::providers::anthropic
