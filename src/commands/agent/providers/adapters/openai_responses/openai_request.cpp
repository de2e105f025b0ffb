/*
 * Turns a call's configuration into the URL, JSON body and headers of a Responses request.
 * build_openai_request ties the steps together: it resolves the endpoint, builds the body, adds
 * authorization and custom headers, and keeps a copy of the configuration for the code that runs
 * the exchange. Whether the settings carry a base URL decides the endpoint, log tag, provider name
 * and cache label. Sampling and reasoning options are fitted to the model by its name, so a new
 * model family may need changes in those checks.
 */
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/adapters/openai_responses/responses_input.h"
#include "commands/agent/providers/custom_header.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;

namespace {

constexpr std::string_view openai_origin = "https://api.openai.com";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The minor version of a "gpt-5" name: 0 for "gpt-5" and names without
// "gpt-5.", else the digits after the dot; nothing when they do not read.
std::optional<std::uint32_t> gpt5_minor_version(std::string_view name) {
  // "gpt-5.2-pro" gives 2 and "gpt-5-mini" gives 0, while "gpt-5.x" and "o3" give nothing. Callers
  // must keep nothing apart from 0, since 0 unlocks the "minimal" effort.
  if (!name.starts_with("gpt-5")) return std::nullopt;
  if (name.size() == 5 || name[5] != '.') return 0;
  std::uint64_t value = 0;
  std::size_t i = 6, digits = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Checked after each digit, so the 64-bit value cannot wrap on a long run of digits and the
    // cast below loses nothing.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string openai_api_origin() {
  const char* base = std::getenv("ZARVO_OPENAI_BASE_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are dropped below because
  // callers append a path that starts with one.
  std::string origin = (base && *base) ? std::string(base) : std::string(openai_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string default_openai_responses_endpoint() { return openai_api_origin() + "/v1/responses"; }

bool is_custom_call(const ProviderCallConfig& config) { return config.options && config.options->base_url; }
std::string_view openai_log_tag(const ProviderCallConfig& config) {
  return is_custom_call(config) ? "[Custom]" : "[OpenAI]";
}
std::string_view openai_provider_name(const ProviderCallConfig& config) {
  return is_custom_call(config) ? "custom" : "openai";
}
std::string openai_cache_model_label(const ProviderCallConfig& config) {
  return is_custom_call(config) ? strip_model_prefix(config.model) : std::string("gpt");
}

std::expected<std::string, std::string> resolve_openai_responses_endpoint(const ProviderCallConfig& config) {
  if (!is_custom_call(config)) {
    auto url = net::parse_absolute_url(default_openai_responses_endpoint());
    if (!url) return std::unexpected("invalid OpenAI responses endpoint");
    return url;
  }
  std::string_view b = *config.options->base_url;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string base(b), candidate;
  // The cases run from the most specific to the least. A base ending in "/responses" is kept;
  // "/v1/team/chat/completions" becomes "/v1/team/responses"; a base ending in "/v1" gets
  // "/responses" added; "/v1/models" is cut back to "/v1/responses"; anything else gets
  // "/v1/responses" added. Moving the general "/v1/" case ahead of the chat one would lose the
  // "team" part.
  if (base.size() > 9 && ends_with(base, "/responses")) {
    candidate = base;
  } else if (base.size() > 9 && ends_with(base, "/chat/completions") && base.find("/v1/") != std::string::npos) {
    candidate = base;
    // 17 is the length of "/chat/completions"; the two must change together.
    candidate.replace(candidate.find("/chat/completions"), 17, "/responses");
  } else if (base.size() >= 3 && ends_with(base, "/v1")) {
    candidate = base + "/responses";
  } else if (auto v1 = base.find("/v1/"); v1 != std::string::npos) {
    candidate = base.substr(0, v1) + "/v1/responses";
  } else {
    candidate = base + "/v1/responses";
  }
  auto url = net::parse_absolute_url(candidate);
  if (!url) return std::unexpected("invalid custom responses endpoint");
  return url;
}

std::string openai_api_model(const ProviderCallConfig& config) {
  if (config.options && config.options->model_value) {
    auto trimmed = util::trim_unicode(*config.options->model_value);
    // A value of nothing but whitespace is treated as not set, and the name is then derived from
    // the model id.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string name = strip_model_prefix(config.model);
  // The first marker counts, and 7 is its length: "abc-model-llama-3" gives "llama-3", and
  // "a-model-b-model-c" gives "b-model-c".
  if (auto marker = name.find("-model-"); marker != std::string::npos) return name.substr(marker + 7);
  return name;
}

// Tells whether temperature and top_p may be sent; build_openai_body leaves both out when this is
// false, even if the settings hold them. "o4-mini" must match in full, while the other names match
// as prefixes.
bool supports_sampling(std::string_view n) {
  return !(n.starts_with("gpt-5") || n.starts_with("o1") || n.starts_with("o3") || n == "o4-mini");
}

// Fits the requested effort to what the named model is taken to accept, moving an unsupported
// level to a nearby one instead of passing it on. Nothing is returned when the model is not a
// reasoning model, when no effort is given, or when "none" is asked of a model without it.
// "gpt-5-pro" gets "high" whatever was asked.
std::optional<Json> openai_reasoning(std::string_view m, const Json& r) {
  std::optional<std::string> summary = string_member(r, "summary");
  auto with = [&](std::string effort, bool keep_summary = true) {
    Json out{{"effort", effort}};
    if (keep_summary && summary && effort != "none") out["summary"] = *summary;
    return out;
  };
  if (m.starts_with("gpt-5-pro")) return with("high");
  // Must come before the prefix test below, since a name such as "gpt-5-chat" also starts with
  // "gpt-5".
  if (m.find("-chat") != std::string_view::npos || m.starts_with("chatgpt-") || util::utf8_char_count(m) < 2)
    return std::nullopt;
  if (!(m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4") || m.starts_with("gpt-5")))
    return std::nullopt;
  auto minor = gpt5_minor_version(m);
  bool pro_5_2_4 = m.starts_with("gpt-5.2-pro") || m.starts_with("gpt-5.4-pro");
  bool plain = !m.starts_with("gpt-5-pro") && !pro_5_2_4;
  bool supports_none = minor && *minor >= 1 && plain;
  bool supports_minimal = minor && *minor == 0 && plain;
  bool supports_xhigh = pro_5_2_4 || (minor && *minor >= 2);
  if (const Json* type = find_member(r, "type"); type && type->is_string() && *type == "none") {
    if (supports_none) return Json{{"effort", "none"}};
    return std::nullopt;
  }
  const Json* effort = find_member(r, "effort");
  if (!effort || !effort->is_string()) return std::nullopt;
  const std::string& e = effort->get_ref<const std::string&>();
  if (e == "none") return supports_none ? std::optional<Json>(Json{{"effort", "none"}}) : std::nullopt;
  // "minimal" stays as it is on "gpt-5", becomes "low" on "gpt-5.1" and "medium" on "gpt-5.2-pro".
  if (e == "minimal") return with(supports_minimal ? "minimal" : pro_5_2_4 ? "medium" : "low");
  if (e == "low") return with(pro_5_2_4 ? "medium" : "low");
  if (e == "high") return with("high");
  if (e == "xhigh") return with(supports_xhigh ? "xhigh" : "high");
  // "max" stays on "gpt-5.6", becomes "xhigh" on "gpt-5.3", and "high" on "gpt-5.1" or "o3".
  if (e == "max") return with((minor && *minor > 5) ? "max" : supports_xhigh ? "xhigh" : "high");
  return with("medium");
}

std::optional<Json> responses_text_format(const std::optional<Json>& response_format) {
  if (!response_format || !response_format->is_object()) return std::nullopt;
  const Json* type = find_member(*response_format, "type");
  if (!type || !type->is_string()) return std::nullopt;
  if (*type == "json_object") return Json{{"format", Json{{"type", "json_object"}}}};
  if (*type != "json_schema") return std::nullopt;
  const Json* schema = find_member(*response_format, "json_schema");
  if (!schema) return std::nullopt;
  Json format{{"type", "json_schema"}};
  // The setting nests these keys under "json_schema", while the Responses interface wants them
  // beside "type", so they are lifted one level. Absent keys are left out, not sent as null.
  for (auto key : {"name", "strict", "schema"})
    if (const Json* v = find_member(*schema, key)) format[key] = *v;
  return Json{{"format", std::move(format)}};
}

Json build_openai_body(const ProviderCallConfig& config) {
  auto tag = openai_log_tag(config);
  const auto& settings = config.options;
  std::string api_model = openai_api_model(config);
  log(DevLogLevel::Debug,
      fmt::format("{} Building request: model={} messages={}", tag, api_model, config.messages.size()));
  Json body = Json::object();
  body["model"] = api_model;
  auto input = map_messages_to_responses_input(config.messages, tag);
  // Messages can be present and still map to no input items; an empty user turn then keeps the
  // input list from going out empty.
  if (input.empty() && !config.messages.empty()) {
    log(DevLogLevel::Warn, fmt::format("{} No input items derived; injecting fallback empty user turn", tag));
    input.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", ""}}})}});
  }
  body["input"] = std::move(input);
  if (config.system_prompt) {
    body["instructions"] = *config.system_prompt;
  } else {
    // Without an explicit system prompt, the first text part of the first system message supplies
    // the instructions. Later system messages and further text parts are not considered, and an
    // empty text leaves the member out.
    for (const auto& message : config.messages) {
      if (message.role != ChatRole::System) continue;
      for (const auto& part : message.content) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
          if (!text->text.empty()) body["instructions"] = text->text;
          break;
        }
      }
      break;
    }
  }
  Json tools = Json::array();
  if (config.tools) {
    log(DevLogLevel::Info, fmt::format("{} DELEGATION_DEBUG: Tools being sent to API: {}", tag,
                                       debug_text_list(offered_tool_names(config.tools))));
    for (auto& tool : map_tools_to_responses_functions(*config.tools, tag)) tools.push_back(std::move(tool));
  }
  if (settings && settings->web_search_enabled && settings->web_search_mode == "native") {
    Json search{{"type", "web_search_preview"},
                {"user_location", Json{{"type", "approximate"},
                                       {"country", "US"},
                                       {"city", nullptr},
                                       {"region", nullptr},
                                       {"timezone", nullptr}}}};
    if (settings->web_search_context_size) search["search_context_size"] = *settings->web_search_context_size;
    tools.push_back(std::move(search));
  }
  // The check covers the caller's own tools as well as the one added above. The sources requested
  // here are what the stream handler reads from a finished web_search_call item.
  for (const auto& tool : tools) {
    auto type = string_member(tool, "type");
    if (type == "web_search" || type == "web_search_preview") {
      body["include"] = Json::array({"web_search_call.action.sources"});
      break;
    }
  }
  bool sampling = supports_sampling(api_model);
  log(DevLogLevel::Debug,
      fmt::format("{} Model '{}' supports temperature/top_p: {}", tag, api_model, sampling ? "true" : "false"));
  bool stream = config.wants_stream();
  if (api_model == "gpt-5-pro") {
    stream = false;
    log(DevLogLevel::Debug, fmt::format("{} Forcing non-streaming mode for model '{}'", tag, api_model));
  }
  body["stream"] = stream;
  // Asks OpenAI not to keep the response for later retrieval, so a turn cannot lean on a stored
  // one; the input is built from the call's message list each time.
  body["store"] = false;
  // A tool choice goes out only together with tools; one set without any tools is dropped.
  if (!tools.empty()) {
    body["tool_choice"] = config.tool_choice ? *config.tool_choice : Json("auto");
    body["tools"] = std::move(tools);
  }
  if (settings) {
    if (settings->tier && *settings->tier != "auto") body["service_tier"] = *settings->tier;
    if (sampling && settings->temperature) body["temperature"] = static_cast<double>(*settings->temperature);
    if (sampling && settings->top_p) body["top_p"] = static_cast<double>(*settings->top_p);
    if (settings->max_output_tokens) body["max_output_tokens"] = *settings->max_output_tokens;
    if (settings->reasoning)
      if (auto reasoning = openai_reasoning(strip_model_prefix(config.model), *settings->reasoning))
        body["reasoning"] = std::move(*reasoning);
    if (auto text = responses_text_format(settings->response_format)) body["text"] = std::move(*text);
  }
  return body;
}

PreparedRequest build_openai_request(const ProviderCallConfig& config) {
  PreparedRequest built;
  auto url = resolve_openai_responses_endpoint(config);
  built.url = url ? *url : default_openai_responses_endpoint();
  built.body = build_openai_body(config);
  built.headers.emplace_back("Content-Type", "application/json");
  // A missing key is passed as empty text, and the header is added only if a value comes back.
  if (auto auth = bearer_authorization_value(config.api_key.value_or(""))) built.headers.emplace_back("Authorization", *auth);
  for (auto& header : sanitized_custom_headers(config.options)) built.headers.push_back(std::move(header));
  // The stream handler keeps a reference to this copy, so the prepared request must live as long
  // as the exchange.
  built.config = config;
  return built;
}

}  // namespace zarvo::providers::openai_responses
