/*
 * Turns a call config into an OpenRouter endpoint, JSON body and key. The model id is normalised
 * first because the message, web-search and reasoning mappers all take it. Messages and tools are
 * then gathered and fingerprinted before they are moved into the body, and optional settings are
 * written only when set. Missing input or an unparsable URL comes back as an error string.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_messages.h"
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_quirks.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_fingerprint.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_tools.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "net/url.h"

namespace zarvo::providers::openrouter {

using json::Json;

namespace {
constexpr std::string_view default_origin = "https://openrouter.ai";
constexpr std::string_view chat_path = "/api/v1/chat/completions";

Json widened(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(); }
}  // namespace

std::string openrouter_api_origin() {
  const char* base = std::getenv("ZARVO_OPENROUTER_BASE_URL");
  // An empty variable counts as unset. Trailing slashes are dropped below because chat_path brings
  // its own leading slash.
  std::string origin = (base && *base) ? std::string(base) : std::string(default_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string openrouter_chat_endpoint() { return openrouter_api_origin() + std::string(chat_path); }

bool openrouter_echo_upstream_body() {
  const char* flag = std::getenv("ZARVO_OPENROUTER_ECHO_UPSTREAM_BODY");
  return flag && std::string_view(flag) == "1";
}

// Text up to and including the first "-model-" is dropped: "custom:abc-model-x" loses "custom:"
// and then "abc-model-", leaving "x". Without that marker only the "custom:" or "custom-" prefix
// goes.
std::string normalize_openrouter_model_id(std::string_view id) {
  if (id.starts_with("custom:")) id.remove_prefix(7);
  if (auto pos = id.find("-model-"); pos != std::string_view::npos) return std::string(id.substr(pos + 7));
  if (id.starts_with("custom-")) id.remove_prefix(7);
  return std::string(id);
}

// The four known words pass through, and any other string is taken as the name of a function to
// force. Objects are passed on as they are; other JSON types fall back to "auto".
Json map_openrouter_tool_choice(const Json& choice) {
  if (choice.is_string()) {
    const auto& s = choice.get_ref<const std::string&>();
    if (s == "none" || s == "auto" || s == "any" || s == "required") return s;
    return Json{{"type", "function"}, {"function", Json{{"name", s}}}};
  }
  if (choice.is_object()) return choice;
  return "auto";
}

std::expected<BuiltOpenRouterRequest, std::string> build_openrouter_request(const ProviderCallConfig& config) {
  std::string model = normalize_openrouter_model_id(config.model);
  log_provider(dev_logger::DevLogLevel::Debug,
               fmt::format("[OpenRouter] Building request: model={}, messages={}", model, config.messages.size()));
  Json messages;
  // Messages take precedence; the prompt is used only when there are none.
  if (!config.messages.empty()) {
    messages = map_messages_to_openrouter(config.messages, model);
  } else if (config.prompt) {
    messages = Json::array({Json{{"role", "user"}, {"content", *config.prompt}}});
  } else {
    return std::unexpected(std::string(missing_messages_error));
  }
  if (config.system_prompt) {
    // A system message at any position keeps the configured prompt out, so the two are never both
    // sent.
    bool has_system = false;
    for (const auto& m : messages) has_system = has_system || (find_string(m, "role") && *find_string(m, "role") == "system");
    if (!has_system) messages.insert(messages.begin(), Json{{"role", "system"}, {"content", *config.system_prompt}});
  }
  const auto& settings = config.options;
  Json tools = Json::array();
  if (config.tools)
    for (auto& t : map_openrouter_tools(*config.tools)) tools.push_back(std::move(t));
  // The search tool joins the same array, so has_tools can be true even when the caller passed no
  // tools.
  if (auto server_tool = build_web_search_server_tool(settings, model)) tools.push_back(std::move(*server_tool));
  bool has_tools = !tools.empty();
  // Must run before the moves below, which empty `messages` and `tools`. Without a conversation id
  // the request is filed under its own id.
  record_cache_fingerprint(config.conversation_id ? *config.conversation_id : config.request_id, config.request_id,
                           config.system_prompt, has_tools ? &tools : nullptr, messages);
  auto reasoning = build_reasoning_config(settings, model, has_tools);

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = config.wants_stream();
  if (has_tools) body["tools"] = std::move(tools);
  if (config.tool_choice) body["tool_choice"] = map_openrouter_tool_choice(*config.tool_choice);
  if (settings) {
    if (settings->parallel_tool_calls) body["parallel_tool_calls"] = *settings->parallel_tool_calls;
    if (settings->max_output_tokens) body["max_tokens"] = *settings->max_output_tokens;
    if (settings->temperature) body["temperature"] = widened(*settings->temperature);
    if (settings->top_p) body["top_p"] = widened(*settings->top_p);
    if (settings->stop_sequences) body["stop"] = *settings->stop_sequences;
    if (settings->seed) body["seed"] = *settings->seed;
    if (settings->response_format) body["response_format"] = *settings->response_format;
  }
  if (reasoning) body["reasoning"] = std::move(*reasoning);
  if (openrouter_echo_upstream_body()) body["debug"] = Json{{"echo_upstream_body", true}};
  auto url = net::parse_absolute_url(openrouter_chat_endpoint());
  if (!url) return std::unexpected(url.error());
  return BuiltOpenRouterRequest{std::move(*url), std::move(body), config.api_key};
}

}  // namespace zarvo::providers::openrouter
