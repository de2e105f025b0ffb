/*
 * Turns a provider call into a chat-completions request: the model name and endpoint are worked
 * out first, then messages, tools and options are mapped into a CompatChatRequest, which is
 * written out as JSON. build_compat_chat_request does the mapping and can fail;
 * build_compat_prepared_request calls it, adds the headers and swaps a failure for a stand-by
 * request to the default endpoint. The mappers return nothing for content that has no place on the
 * wire, and their callers leave that content out. No state is kept between calls, but the
 * CUSTOM_API_URL environment variable is read anew for each build.
 */
#include "commands/agent/providers/adapters/openai_compat/compat_request.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/tool_result.h"
#include "commands/agent/providers/tool_schema.h"
#include "net/url.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::openai_compat {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The separator goes between entries and not at the ends, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

// Parts of other kinds are skipped, so system and runtime-context messages are reduced to their
// text.
std::vector<std::string> texts_of(const ChatMessage& message) {
  std::vector<std::string> texts;
  for (const auto& part : message.content)
    if (const auto* text = std::get_if<TextPart>(&part)) texts.push_back(text->text);
  return texts;
}

Json role_content(std::string_view role, Json content) {
  Json o = Json::object();
  o["role"] = std::string(role);
  o["content"] = std::move(content);
  return o;
}

// The last piece of a file URL's path, unless it is blank or a data URL.
std::optional<std::string> derived_file_name(std::string_view url) {
  auto path = url.substr(0, url.find('?'));
  auto cut = path.find_last_of("/\\");
  auto piece = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (is_blank(piece) || piece.starts_with("data:")) return std::nullopt;
  return std::string(piece);
}

// The call's own base URL wins over the environment. An empty string counts as set in both places,
// so it does not lead on to the default endpoint; that needs both to be absent, or the variable to
// hold invalid UTF-8.
std::optional<std::string> base_url_of(const ProviderCallConfig& config) {
  if (config.options && config.options->base_url) return *config.options->base_url;
  if (const char* env = std::getenv("CUSTOM_API_URL")) {
    // Only valid Unicode counts as set.
    if (util::is_valid_utf8(env)) return std::string(env);
  }
  return std::nullopt;
}

}  // namespace

// Picks the name by the first rule that fits: a non-blank model_value, the rest after "-model-",
// the rest after "custom-", else the name as it stands. "custom:acme-model-llama3" gives "llama3".
std::string compat_model_name(const ProviderCallConfig& config) {
  std::string_view model = config.model;
  if (model.starts_with("custom:")) model.remove_prefix(7);
  if (config.options && config.options->model_value) {
    auto trimmed = util::trim_unicode(*config.options->model_value);
    // A blank model_value is treated as absent, and the name is then derived from config.model.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // This must come before the "custom-" rule: "custom-model-x" gives "x" here but would give
  // "model-x" there. The first match counts, so "a-model-b-model-c" gives "b-model-c".
  if (auto at = model.find("-model-"); at != std::string_view::npos) return std::string(model.substr(at + 7));
  if (model.starts_with("custom-")) return std::string(model.substr(7));
  return std::string(model);
}

std::string compat_endpoint_text(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/chat/completions")) return base;
  if (base.ends_with("/v1")) return base + "/chat/completions";
  if (base.find("/v1/") != std::string::npos || base.find("/api/") != std::string::npos) return base;
  return base + "/v1/chat/completions";
}

// Nothing is returned for part kinds other than text, image and file; map_compat_message then
// drops the part.
std::optional<Json> map_compat_user_part(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) return Json{{"type", "text"}, {"text", text->text}};
  if (const auto* image = std::get_if<ImagePart>(&part))
    return Json{{"type", "image_url"}, {"image_url", Json{{"url", image->image_url}}}};
  if (const auto* file = std::get_if<FilePart>(&part)) {
    Json inner = Json::object();
    // A value starting with "file-" is sent as the id of an uploaded file; anything else goes out
    // as file data, with a filename when one can be derived.
    if (file->file_url.starts_with("file-")) {
      inner["file_id"] = file->file_url;
    } else {
      inner["file_data"] = file->file_url;
      if (auto name = derived_file_name(file->file_url)) inner["filename"] = *name;
    }
    return Json{{"type", "file"}, {"file", std::move(inner)}};
  }
  return std::nullopt;
}

// An empty result means the message is left out of the request, which can happen for assistant and
// tool messages but not for the other roles.
std::optional<Json> map_compat_message(const ChatMessage& message) {
  switch (message.role) {
    case ChatRole::System: return role_content("system", join(texts_of(message), "\n\n"));
    // Runtime context travels under the user role, so the tags are what sets it apart from the
    // user's own words.
    case ChatRole::RuntimeContext:
      return role_content("user", "<runtime_context>\n" + join(texts_of(message), "\n\n") + "\n</runtime_context>");
    case ChatRole::User: {
      if (message.content.size() == 1 && std::holds_alternative<TextPart>(message.content[0]))
        return role_content("user", std::get<TextPart>(message.content[0]).text);
      Json list = Json::array();
      for (const auto& part : message.content)
        if (auto mapped = map_compat_user_part(part)) list.push_back(std::move(*mapped));
      // Dropped parts can leave a single text behind, which is sent as a plain string just like a
      // message that had one text part from the start.
      if (list.size() == 1 && list[0]["type"] == "text") {
        const auto& text = list[0]["text"];
        return role_content("user", text.is_string() ? text : Json(""));
      }
      // A user message whose parts were all dropped still keeps its turn, with empty text.
      if (list.empty()) return role_content("user", "");
      return role_content("user", std::move(list));
    }
    case ChatRole::Assistant: {
      std::vector<std::string> kept;
      Json calls = Json::array();
      for (const auto& part : message.content) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
          // Blank texts are dropped here so that they add no stray blank lines to the joined text;
          // the ones kept are not trimmed.
          if (!is_blank(text->text)) kept.push_back(text->text);
        } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
          // The arguments are sent as a string holding JSON, not as a nested object.
          calls.push_back(Json{{"id", call->tool_call_id},
                               {"type", "function"},
                               {"function", Json{{"name", call->tool_name},
                                                 {"arguments", canonical_json_string(call->input)}}}});
        }
      }
      auto joined = join(kept, "\n\n");
      if (!calls.empty()) {
        Json o = Json::object();
        o["role"] = "assistant";
        o["tool_calls"] = std::move(calls);
        // Beside tool calls the content member is left out when there is no text, instead of being
        // sent empty.
        if (!is_blank(joined)) o["content"] = joined;
        return o;
      }
      if (is_blank(joined)) return std::nullopt;
      return role_content("assistant", joined);
    }
    case ChatRole::Tool: {
      // Returns at the first result part, so each tool message sent answers one tool_call_id.
      for (const auto& part : message.content) {
        if (const auto* result = std::get_if<ToolResultPart>(&part)) {
          Json o = Json::object();
          o["role"] = "tool";
          o["tool_call_id"] = result->tool_call_id;
          o["content"] = canonical_json_string(build_tool_result_payload(*result));
          return o;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Json map_compat_tools(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    // The schema is sanitized in place, so this works on a copy and leaves the caller's tool as it
    // was.
    Json parameters = tool.function.parameters;
    sanitize_tool_schema(parameters, false);
    out.push_back(Json{{"type", tool.type},
                       {"function", Json{{"name", tool.function.name},
                                         {"description", tool.function.description},
                                         {"parameters", std::move(parameters)}}}});
  }
  return out;
}

// The four known words pass through and another string is read as a function name: "search"
// becomes a function choice naming "search". Objects pass unchanged; null, numbers and other kinds
// become "auto".
Json map_compat_tool_choice(const Json& tool_choice) {
  if (tool_choice.is_string()) {
    const auto& s = tool_choice.get_ref<const std::string&>();
    if (s == "auto" || s == "none" || s == "required" || s == "any") return s;
    return Json{{"type", "function"}, {"function", Json{{"name", s}}}};
  }
  if (tool_choice.is_object()) return tool_choice;
  return "auto";
}

// Fails when the endpoint does not parse, or when there are neither messages nor a prompt.
// Messages take precedence: the prompt is used just when config.messages is empty.
std::expected<CompatBuild, std::string> build_compat_chat_request(const ProviderCallConfig& config) {
  std::string model = compat_model_name(config);
  auto base = base_url_of(config);
  std::string base_text = base ? *base : std::string(default_compat_endpoint);
  log_provider(DevLogLevel::Debug, fmt::format("[OpenAI-Compat] Building request: model={}, url={}, messages={}",
                                               model, base_text, config.messages.size()));
  // The default is already a full endpoint and skips the path rules.
  std::string endpoint_text = base ? compat_endpoint_text(*base) : std::string(default_compat_endpoint);
  auto endpoint = net::parse_absolute_url(endpoint_text);
  if (!endpoint) return std::unexpected(endpoint.error());

  CompatChatRequest body;
  // The name is moved out here, so the log line above has to come first.
  body.model = std::move(model);
  if (!config.messages.empty()) {
    for (const auto& message : config.messages)
      if (auto mapped = map_compat_message(message)) body.messages.push_back(std::move(*mapped));
  } else if (!config.prompt) {
    return std::unexpected("Request must contain either 'messages' or a 'prompt'.");
  } else {
    body.messages.push_back(role_content("user", *config.prompt));
  }
  if (config.system_prompt) {
    bool has_system = false;
    // The check runs over the mapped messages, where runtime context has the user role and so does
    // not count as a system message. An existing system message keeps system_prompt from being
    // added.
    for (const auto& m : body.messages) {
      auto it = m.find("role");
      has_system = has_system || (it != m.end() && it->is_string() && *it == "system");
    }
    if (!has_system) body.messages.insert(body.messages.begin(), role_content("system", *config.system_prompt));
  }
  if (config.tools) body.tools = map_compat_tools(*config.tools);
  if (config.tool_choice) body.tool_choice = map_compat_tool_choice(*config.tool_choice);
  if (config.options) {
    const auto& o = *config.options;
    body.max_completion_tokens = o.max_output_tokens;
    body.temperature = o.temperature;
    body.top_p = o.top_p;
    body.stop = o.stop_sequences;
    body.seed = o.seed;
    body.response_format = o.response_format;
  }
  body.stream = config.wants_stream();
  // Usage is asked for on streamed calls; otherwise the field stays unset and stream_options is
  // not written.
  if (body.stream) body.stream_options_include_usage = true;
  return CompatBuild{std::move(*endpoint), std::move(body), config.api_key};
}

// Model, messages and stream are written every time. An unset optional is left out altogether
// instead of being sent as null.
Json write_compat_chat_body(const CompatChatRequest& r) {
  Json body = Json::object();
  body["model"] = r.model;
  body["messages"] = r.messages;
  body["stream"] = r.stream;
  if (r.stream_options_include_usage) body["stream_options"] = Json{{"include_usage", *r.stream_options_include_usage}};
  if (r.tools) body["tools"] = *r.tools;
  if (r.tool_choice) body["tool_choice"] = *r.tool_choice;
  // Presence is tested, not the value, so a temperature or seed of 0 is still sent.
  if (r.max_completion_tokens) body["max_completion_tokens"] = *r.max_completion_tokens;
  // Widened from single precision, as sent: 0.7 goes out as 0.699999988079071.
  if (r.temperature) body["temperature"] = static_cast<double>(*r.temperature);
  if (r.top_p) body["top_p"] = static_cast<double>(*r.top_p);
  if (r.stop) body["stop"] = *r.stop;
  if (r.seed) body["seed"] = *r.seed;
  if (r.response_format) body["response_format"] = *r.response_format;
  return body;
}

std::vector<std::pair<std::string, std::string>> compat_extra_headers(const ProviderCallConfig& config) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (config.options && config.options->custom_headers)
    for (const auto& h : *config.options->custom_headers) headers.emplace_back(h.key, h.value);
  if (config.conversation_id) {
    headers.emplace_back("x-conversation-id", *config.conversation_id);
    headers.emplace_back("x-thread-id", *config.conversation_id);
  }
  return headers;
}

// Does not report failure to its caller: a build error is logged, and the result then has the
// default endpoint, no headers and a null body.
PreparedRequest build_compat_prepared_request(const ProviderCallConfig& config) {
  auto built = build_compat_chat_request(config);
  if (!built) {
    log_provider(DevLogLevel::Error, fmt::format("[OpenAI-Compat] Fallback due to build error: {}", built.error()));
    return PreparedRequest{std::string(default_compat_endpoint), {}, Json(), config};
  }
  PreparedRequest request{built->endpoint, {}, write_compat_chat_body(built->body), config};
  request.headers.emplace_back("Content-Type", "application/json");
  if (built->api_key)
    if (auto value = bearer_authorization_value(*built->api_key)) request.headers.emplace_back("Authorization", *value);
  for (auto& h : compat_extra_headers(config)) request.headers.push_back(std::move(h));
  return request;
}

}  // namespace zarvo::providers::openai_compat
