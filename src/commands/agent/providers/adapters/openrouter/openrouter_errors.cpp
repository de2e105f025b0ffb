/*
 * Turns refused answers into classified errors, and holds helpers for usage logging and web-search
 * events. openrouter_refusal_error parses the body, has its error object classified by code,
 * wording and HTTP status, and then attaches the raw data as details; a body without an error
 * object is judged by status and text. The search helpers share a WebSearchState:
 * emit_web_search_start gives it an id, collect_citations fills its sources, and
 * emit_web_search_results reports them under that id.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_errors.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/provider_records.h"
#include "dev_logger/dev_log_writers.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::openrouter {

namespace {

// Both sides are lower-cased and a match may start anywhere, so a phrase also hits inside a longer
// word or sentence.
bool contains_any_phrase(std::string_view text, std::initializer_list<std::string_view> phrases) {
  auto lower = util::to_lower_unicode(text);
  for (auto p : phrases)
    if (lower.find(util::to_lower_unicode(p)) != std::string::npos) return true;
  return false;
}

std::string trimmed(std::string_view t) { return std::string(util::trim_unicode(t)); }

}  // namespace

// The whole trimmed text has to match. "Provider returned error: quota" is not generic, since it
// already says something of use.
bool is_generic_provider_message(std::string_view text) {
  std::string t = trimmed(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 can have where char is signed.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "provider returned error" || t == "provider returned an error" || t == "upstream provider error";
}

// Searches depth first and returns the first usable text. If metadata has a raw string that itself
// contains JSON with an error object whose message is "Quota exceeded", the string is parsed,
// searched in turn, and "Quota exceeded" comes back. Numbers, booleans and nulls give nothing.
std::optional<std::string> find_upstream_message(const Json& value) {
  if (value.is_string()) {
    std::string t = trimmed(value.get_ref<const std::string&>());
    // Text that does not parse, or that yields no message once parsed, goes on to the checks below
    // as plain text.
    if (t.starts_with("[") || t.starts_with("{")) {
      if (auto parsed = providers::parse_peer_json(t))
        if (auto found = find_upstream_message(*parsed)) return found;
    }
    std::string lower = util::to_lower_unicode(t);
    // Empty text, the word null, generic phrases and HTML pages are rejected so the search can
    // move on to a more helpful string.
    if (t.empty() || lower == "null" || is_generic_provider_message(t) || lower.starts_with("<!doctype html") ||
        lower.starts_with("<html"))
      return std::nullopt;
    return t;
  }
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto found = find_upstream_message(e)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // The order of the keys is their priority, so a message in raw is preferred to a provider_name
  // beside it, whatever their order in the object.
  for (std::string_view key : {"error", "message", "error_message", "errorMessage", "detail", "raw", "body",
                               "response_body", "upstream_body", "upstream_response_body", "provider_response",
                               "response"})
    if (const Json* m = find_member(value, key))
      if (auto found = find_upstream_message(*m)) return found;
  // Only when the known keys gave nothing is each member tried, so a usable string under an
  // unexpected key can still be found.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (auto found = find_upstream_message(it.value())) return found;
  return std::nullopt;
}

std::optional<std::string> upstream_provider_name(const Json& error) {
  const Json* metadata = find_member(error, "metadata");
  if (!metadata || !metadata->is_object()) return std::nullopt;
  for (std::string_view key : {"provider_name", "providerName", "provider", "upstream_provider"})
    if (const std::string* s = find_string(*metadata, key); s && !util::trim_unicode(*s).empty()) return trimmed(*s);
  return std::nullopt;
}

// Codes arrive as numbers or strings and are compared as text, so 429 becomes "429". An empty
// string counts as no code.
std::optional<std::string> openrouter_error_code(const Json& error) {
  const Json* code = find_member(error, "code");
  if (!code) return std::nullopt;
  if (code->is_number()) return code->dump();
  if (code->is_string() && !code->get_ref<const std::string&>().empty()) return code->get<std::string>();
  return std::nullopt;
}

// The tests run from specific to general: the unlimited-plan limits, then known error codes, then
// phrases in the message, and last the HTTP status. The first hit decides, so moving a test
// changes the kind of error reported.
ProviderError classify_openrouter_error(std::uint16_t status, const Json& error,
                                        const std::optional<std::string>& connection_id) {
  const std::string* raw = find_string(error, "message");
  std::string base = trimmed(raw ? *raw : std::string("Unknown error"));
  std::optional<std::string> upstream;
  if (const Json* metadata = find_member(error, "metadata")) upstream = find_upstream_message(*metadata);
  auto with_provider = [&](const std::string& text) {
    auto name = upstream_provider_name(error);
    return name ? *name + ": " + text : text;
  };
  std::string message;
  // The error's own message wins unless it is empty or generic. For "Provider returned error" with
  // an upstream text "Quota exceeded" and a provider named Foo, the result is "Foo: Quota
  // exceeded".
  if (!base.empty() && !is_generic_provider_message(base)) message = base;
  else if (!base.empty()) message = upstream ? with_provider(*upstream) : base;
  else message = upstream ? with_provider(*upstream) : std::string("Unknown error");

  auto code = openrouter_error_code(error);
  // This goes first because the same wording would otherwise be classified as an ordinary error
  // and keep its original message. It applies to this one connection only.
  if (connection_id && *connection_id == unlimited_plan_connection_id &&
      contains_any_phrase(message, {"fair usage limit", "key limit exceeded", "monthly limit reached"})) {
    auto e = provider_rate_limited_error(std::string(fair_use_message));
    e.details = Json{{"reason", "unlimited_plan_fair_use"}};
    return e;
  }
  // A code that is not listed here falls through: a numeric 429 matches none of these strings and
  // is settled by the wording or the status.
  if (code) {
    if (*code == "server_error") return provider_server_error(message);
    if (*code == "invalid_prompt")
      return provider_invalid_request_error(
          contains_any_phrase(message, {"maximum context length", "context length", "context window", "context too long",
                                        "prompt too long", "too many tokens", "token limit"})
              ? "Context too long: " + message
              : message);
    if (*code == "rate_limit_exceeded") return provider_rate_limited_error(message);
    if (*code == "context_length_exceeded") return provider_invalid_request_error("Context too long: " + message);
  }
  // Context phrases are tested ahead of rate limits and status, so a 429 that says "too many
  // tokens" is reported as a context that is too long, not as a rate limit.
  if (contains_any_phrase(message, {"maximum context length", "context length", "context window", "context too long",
                                    "prompt too long", "too many tokens", "input token limit", "prompt tokens"}))
    return provider_invalid_request_error("Context too long: " + message);
  if (contains_any_phrase(message, {"rate limit", "too many requests"})) return provider_rate_limited_error(message);
  if (contains_any_phrase(message, {"invalid api key", "authentication", "unauthorized", "access denied", "forbidden"}))
    return provider_authentication_error(message);
  if (status == 401 || status == 402 || status == 403) return provider_authentication_error(message);
  if (status == 429) return provider_rate_limited_error(message);
  if (status >= 400 && status <= 499) return provider_invalid_request_error(message);
  // What is left, such as a 5xx or a 3xx status, counts as a server error.
  return provider_server_error(message);
}

void attach_openrouter_error_details(ProviderError& error, const std::optional<std::string>& connection_id,
                                     const std::optional<std::string>& code, const Json* error_object) {
  // Details already set are extended, so the fair-use reason from the classifier survives; a value
  // that is not an object is replaced. The old value is moved out, which is why the end of the
  // function has to reset or assign it.
  Json details = (error.details && error.details->is_object()) ? std::move(*error.details) : Json::object();
  if (connection_id) details["connection_id"] = *connection_id;
  if (code) details["error_code"] = *code;
  if (error_object) {
    details["raw_error"] = *error_object;
    if (const Json* metadata = find_member(*error_object, "metadata")) {
      details["metadata"] = *metadata;
      // Stored even when the error's own message was chosen for display, so the upstream text is
      // not lost.
      if (auto up = find_upstream_message(*metadata)) details["upstream_error_message"] = *up;
    }
    if (auto name = upstream_provider_name(*error_object)) details["upstream_provider"] = *name;
  }
  if (details.empty()) error.details.reset();
  else error.details = std::move(details);
}

// Keys are written in alphabetical order, and details is written as null when there are none, so
// the object always has the same four keys.
std::string openrouter_error_text(const ProviderError& error) {
  json::JsonWriter w;
  w.begin_object();
  w.key("details");
  if (error.details) w.value(*error.details);
  else w.null();
  w.key("kind").value(provider_error_kind_json(error.kind));
  w.key("message").value(error.message);
  w.key("provider").value("openrouter");
  w.end_object();
  return std::move(w).str();
}

void log_openrouter_usage(std::string_view request_id, const Json& usage, std::string_view model) {
  // Usage comes under two naming schemes; the first name wins and the second is read only when the
  // first gives no number. Counts missing under both names become 0.
  auto first = [&](std::string_view a, std::string_view b) {
    if (auto v = member_uint(usage, a)) return v;
    return member_uint(usage, b);
  };
  std::uint64_t prompt = first("prompt_tokens", "input_tokens").value_or(0);
  std::uint64_t completion = first("completion_tokens", "output_tokens").value_or(0);
  std::optional<std::uint64_t> reasoning;
  for (std::string_view key : {"completion_tokens_details", "output_tokens_details"})
    if (const Json* d = find_member(usage, key))
      if (auto v = member_uint(*d, "reasoning_tokens")) {
        reasoning = v;
        break;
      }
  auto cached = cached_input_tokens(usage), read = cache_read_input_tokens(usage),
       creation = cache_creation_input_tokens(usage);
  auto pct = [](double num, double den) { return den == 0 ? 0.0 : num / den * 100.0; };
  std::string info;
  // Cached tokens are treated as part of the prompt: 800 of 1000 is 80.0%. Read and creation
  // counts are treated as extra to it: a prompt of 100 with 300 read and 100 created gives 300 of
  // 500, or 60.0%.
  if (cached) info = fmt::format("cached={} ({:.1f}%)", *cached, pct(*cached, prompt));
  else if (creation && read)
    info = fmt::format("cr={} rd={} ({:.1f}%)", *creation, *read, pct(*read, double(prompt + *read + *creation)));
  else if (creation) info = fmt::format("cr={} (new cache)", *creation);
  else if (read) info = fmt::format("rd={} ({:.1f}%)", *read, pct(*read, double(prompt + *read)));
  else info = "no_cache";
  log_provider(dev_logger::DevLogLevel::Debug,
               fmt::format("[PROVIDER_CACHE] OpenRouter: req={} model={} in={} {} out={}{}",
                           util::utf8_prefix_within(request_id, 8), model, prompt, info, completion,
                           reasoning ? fmt::format(" reasoning={}", *reasoning) : std::string()));
  dev_logger::dev_log_cache_metrics("openrouter", model, prompt, cached.value_or(0) + read.value_or(0), completion,
                                    reasoning);
}

// Searches the value depth first for a query in one of three shapes: a web_search_call action, a
// server_tool_use input, or the first entry of webSearchQueries. A blank query does not end the
// search; it goes on into the nested members.
std::optional<std::string> find_web_search_query(const Json& value) {
  auto query_of = [](const Json* holder) -> std::optional<std::string> {
    const std::string* q = holder ? find_string(*holder, "query") : nullptr;
    if (q && !util::trim_unicode(*q).empty()) return trimmed(*q);
    return std::nullopt;
  };
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto q = find_web_search_query(e)) return q;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const std::string* type = find_string(value, "type");
  if (type && *type == "web_search_call")
    if (auto q = query_of(find_member(value, "action"))) return q;
  if (type && *type == "server_tool_use") {
    const std::string* name = find_string(value, "name");
    if (name && (*name == "web_search_20250305" || *name == "web_search"))
      if (auto q = query_of(find_member(value, "input"))) return q;
  }
  if (const Json* queries = find_member(value, "webSearchQueries");
      queries && queries->is_array() && !queries->empty() && (*queries)[0].is_string() &&
      !util::trim_unicode((*queries)[0].get_ref<const std::string&>()).empty())
    return trimmed((*queries)[0].get_ref<const std::string&>());
  for (auto it = value.begin(); it != value.end(); ++it)
    if (auto q = find_web_search_query(it.value())) return q;
  return std::nullopt;
}

// The first call creates the search id and sends a start event even without a query, using an
// empty string. Later calls keep that id and send another start only for a new query: after
// "rust", a second "rust" sends nothing. The state is updated even when there is no callback.
void emit_web_search_start(WebSearchState& state, std::optional<std::string> query, const StreamEventCallback& on_event) {
  if (query) {
    *query = trimmed(*query);
    if (query->empty()) query.reset();
  }
  if (state.search_id) {
    if (!query || state.last_query == query) return;
    state.last_query = query;
    if (on_event) (*on_event)(stream_event::WebSearchStart{*state.search_id, *query});
    return;
  }
  state.search_id = "search-" + util::new_uuid_v4();
  state.last_query = query;
  if (on_event) (*on_event)(stream_event::WebSearchStart{*state.search_id, query.value_or("")});
}

void emit_web_search_results(const WebSearchState& state, const StreamEventCallback& on_event) {
  if (!state.search_id || !on_event) return;
  std::vector<WebSearchSource> sources;
  // An empty title is passed on as no title.
  for (const auto& [url, title] : state.citations)
    sources.push_back({url, title.empty() ? std::nullopt : std::optional<std::string>(title)});
  (*on_event)(stream_event::WebSearchResults{*state.search_id, std::move(sources)});
}

void collect_citations(const Json& annotations, std::map<std::string, std::string>& citations) {
  if (!annotations.is_array()) return;
  for (const auto& a : annotations) {
    const std::string* type = find_string(a, "type");
    if (!type || *type != "url_citation") continue;
    const Json* c = find_member(a, "url_citation");
    const std::string* url = c ? find_string(*c, "url") : nullptr;
    const std::string* title = c ? find_string(*c, "title") : nullptr;
    // Entries are keyed by URL, so a page cited twice is listed once, with the title seen last. A
    // citation missing either string is left out.
    if (url && title) citations[*url] = *title;
  }
}

ProviderError openrouter_refusal_error(int status, const std::string& body,
                                       const std::optional<std::string>& connection_id) {
  log_provider(dev_logger::DevLogLevel::Error,
               fmt::format("[OpenRouter] Error: status={} body={}", status, util::utf8_prefix_within(body, 200)));
  auto code16 = static_cast<std::uint16_t>(status);
  auto parsed = providers::parse_peer_json(body);
  ProviderError error;
  // This branch needs a body that parses and has an "error" member. Otherwise, for instance with
  // an HTML page from a proxy, the status and the raw body are used, and the only detail this code
  // can add is the connection id.
  if (const Json* err = parsed ? find_member(*parsed, "error") : nullptr) {
    auto code = openrouter_error_code(*err);
    error = classify_openrouter_error(code16, *err, connection_id);
    attach_openrouter_error_details(error, connection_id, code, err);
  } else {
    error = provider_error_from_status(code16, body, connection_id, true);
    attach_openrouter_error_details(error, connection_id, std::nullopt, nullptr);
  }
  return error;
}

}  // namespace zarvo::providers::openrouter
