#include "commands/agent/providers/adapters/openai_responses/xai_request.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/tool_result.h"
#include "commands/agent/providers/tool_schema.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;

namespace {

constexpr std::string_view xai_origin = "https://api.x.ai";

std::optional<std::vector<std::string>> string_elements(const Json& filter, std::string_view key) {
  const Json* list = find_member(filter, key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  if (out.empty()) return std::nullopt;
  return out;
}

std::string describe_list(const std::optional<std::vector<std::string>>& list) {
  return list ? "Some(" + debug_text_list(*list) + ")" : "None";
}

}  // namespace

std::string xai_api_origin() {
  const char* base = std::getenv("ZARVO_XAI_BASE_URL");
  std::string origin = (base && *base) ? std::string(base) : std::string(xai_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string xai_responses_endpoint() { return xai_api_origin() + "/v1/responses"; }

bool is_xai_reasoning_model(std::string_view m) {
  return m.starts_with("grok-3-mini") || m.starts_with("grok-4") || m.find("-reasoning") != std::string_view::npos;
}

Json map_messages_to_xai_input(const ProviderCallConfig& config) {
  Json input = Json::array();
  for (const auto& message : config.messages) {
    if (message.role == ChatRole::Tool) {
      for (const auto& part : message.content)
        if (const auto* result = std::get_if<ToolResultPart>(&part))
          input.push_back(Json{{"type", "function_call_output"},
                               {"call_id", result->tool_call_id},
                               {"output", canonical_json_string(build_tool_result_payload(*result))}});
      continue;
    }
    std::string_view role = message.role == ChatRole::System      ? "system"
                            : message.role == ChatRole::Assistant ? "assistant"
                                                                  : "user";
    Json content = Json::array();
    bool has_image = false;
    for (const auto& part : message.content) {
      if (const auto* text = std::get_if<TextPart>(&part)) {
        content.push_back(Json{{"type", "input_text"}, {"text", text->text}});
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        content.push_back(Json{{"type", "input_image"}, {"image_url", image->image_url}});
        has_image = true;
      } else if (const auto* file = std::get_if<FilePart>(&part)) {
        content.push_back(Json{{"type", "input_text"}, {"text", fmt::format("[File: {}]", file->file_url)}});
      } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        input.push_back(Json{{"type", "function_call"},
                             {"call_id", call->tool_call_id},
                             {"name", call->tool_name},
                             {"arguments", canonical_json_string(call->input)}});
      }
    }
    if (content.empty()) continue;
    Json item{{"role", role}};
    if (content.size() == 1 && !has_image && content[0]["text"].is_string()) item["content"] = content[0]["text"];
    else item["content"] = std::move(content);
    input.push_back(std::move(item));
  }
  return input;
}

PreparedRequest build_xai_request(const ProviderCallConfig& config) {
  PreparedRequest built;
  built.config = config;
  built.url = xai_responses_endpoint();
  std::string model = strip_model_prefix(config.model);
  log(DevLogLevel::Debug, fmt::format("[XAI] Building request for model: {}", model));
  Json input;
  if (!config.messages.empty()) {
    input = map_messages_to_xai_input(config);
  } else if (config.prompt) {
    input = Json::array({Json{{"content", *config.prompt}, {"role", "user"}}});
  } else {
    built.body = nullptr;  // nothing to send; the provider refuses it
    return built;
  }
  if (config.system_prompt) {
    bool has_system = std::any_of(input.begin(), input.end(),
                                  [](const Json& item) { return string_or_empty(item, "role") == "system"; });
    if (!has_system) input.insert(input.begin(), Json{{"content", *config.system_prompt}, {"role", "system"}});
  }
  if (!config.messages.empty() && input.empty()) {
    log(DevLogLevel::Warn, "[XAI] No input items derived; injecting fallback empty user turn");
    input.push_back(Json{{"content", ""}, {"role", "user"}});
  }
  Json tools = Json::array();
  if (config.tools) {
    for (const auto& tool : *config.tools) {
      Json parameters = tool.function.parameters;
      sanitize_tool_schema(parameters, false);
      tools.push_back(Json{{"description", tool.function.description},
                           {"name", tool.function.name},
                           {"parameters", std::move(parameters)},
                           {"strict", false},
                           {"type", "function"}});
    }
  }
  const auto& settings = config.options;
  if (settings && settings->web_search_enabled && settings->web_search_mode == "native") {
    log(DevLogLevel::Debug, "[XAI] Building native web_search tool");
    std::optional<std::vector<std::string>> allowed, excluded;
    if (settings->web_search_domain_filtering) {
      allowed = string_elements(*settings->web_search_domain_filtering, "allowedDomains");
      excluded = string_elements(*settings->web_search_domain_filtering, "blockedDomains");
    }
    log(DevLogLevel::Debug, fmt::format("[XAI] Domain filtering - allowed: {}, excluded: {}", describe_list(allowed),
                                        describe_list(excluded)));
    Json search{{"type", "web_search"}, {"enable_image_understanding", true}};
    if (allowed) search["allowed_domains"] = *allowed;
    if (excluded) search["excluded_domains"] = *excluded;
    log(DevLogLevel::Debug, "[XAI] Adding native web_search tool");
    tools.push_back(std::move(search));
  }
  log(DevLogLevel::Debug, fmt::format("[XAI] Total tools to send: {}", tools.size()));
  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(input);
  body["stream"] = config.wants_stream();
  body["store"] = false;
  if (!tools.empty()) {
    body["tool_choice"] = config.tool_choice ? *config.tool_choice : Json("auto");
    body["tools"] = std::move(tools);
  }
  if ((model.starts_with("grok-3-mini") || model.starts_with("grok-4.5")) && settings && settings->reasoning) {
    const Json& r = *settings->reasoning;
    auto effort = string_member(r, "effort");
    Json reasoning{{"effort", (effort == "low" || effort == "minimal") ? "low" : effort == "high" ? "high" : "medium"}};
    if (auto summary = string_member(r, "summary")) reasoning["summary"] = *summary;
    body["reasoning"] = std::move(reasoning);
  }
  if (settings) {
    bool sampling = !is_xai_reasoning_model(model);
    if (sampling && settings->temperature) body["temperature"] = static_cast<double>(*settings->temperature);
    if (sampling && settings->top_p) body["top_p"] = static_cast<double>(*settings->top_p);
    if (settings->max_output_tokens) body["max_output_tokens"] = *settings->max_output_tokens;
    if (auto text = responses_text_format(settings->response_format)) body["text"] = std::move(*text);
  }
  built.body = std::move(body);
  built.headers.emplace_back("Authorization", "Bearer " + config.api_key.value_or(""));
  built.headers.emplace_back("Content-Type", "application/json");
  return built;
}

}  // namespace zarvo::providers::openai_responses
