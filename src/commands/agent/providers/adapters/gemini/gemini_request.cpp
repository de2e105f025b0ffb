/*
 * Builds the URL, JSON body and key for one Interactions request from a ProviderCallConfig.
 * build_interactions_request first rejects a missing key or an endpoint that does not parse, then
 * has the messages mapped to role-based turns, which transform_interactions_input rewrites as a
 * flat list of steps. System text, tools, generation settings and response format are then put
 * around that list. The key is returned beside the URL and body, not written into them.
 */
#include "commands/agent/providers/adapters/gemini/gemini_request.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"
#include "commands/agent/providers/adapters/gemini/gemini_settings.h"
#include "commands/agent/providers/adapters/gemini/mappers/gemini_messages.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

namespace {

constexpr std::string_view default_origin = "https://generativelanguage.googleapis.com";
constexpr std::string_view interactions_path = "/v1beta/interactions";
constexpr std::string_view tool_hint =
    "You have access to external tools/functions. If the user asks for information that requires external data or "
    "actions, use the available functions to fulfill their request.";

// Items of these types stand as their own entries in the input list; other items are wrapped in a
// user_input or model_output step.
bool is_step_type(std::string_view type) {
  static constexpr std::string_view steps[] = {
      "thought",           "function_call",          "function_result",      "google_search_call",
      "google_search_result", "code_execution_call", "code_execution_result", "mcp_server_tool_call",
      "mcp_server_tool_result", "url_context_call",  "url_context_result",   "file_search_call",
      "file_search_result", "google_maps_call",      "google_maps_result"};
  for (auto s : steps)
    if (s == type) return true;
  return false;
}

std::string_view role_display(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "System";
    case ChatRole::RuntimeContext: return "Developer";
    case ChatRole::User: return "User";
    case ChatRole::Assistant: return "Assistant";
    case ChatRole::Tool: return "Tool";
  }
  return "User";
}

// Turns a result that is an object, number, boolean or null into a one-item text list holding its
// compact JSON: {"ok":true} becomes [{"type":"text","text":"{\"ok\":true}"}]. Strings, arrays and
// a missing result are left as they are.
void normalise_function_result(Json& item) {
  auto result = item.find("result");
  if (result == item.end()) return;
  if (result->is_null() || result->is_boolean() || result->is_number() || result->is_object())
    *result = Json::array({Json{{"type", "text"}, {"text", compact_json(*result)}}});
}

}  // namespace

// The environment is read on each call, and an empty variable counts as unset. Trailing slashes
// are removed because the path appended later starts with one.
std::string gemini_api_origin() {
  const char* base = std::getenv("ZARVO_GEMINI_BASE_URL");
  std::string origin = (base && *base) ? std::string(base) : std::string(default_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string gemini_interactions_endpoint() { return gemini_api_origin() + std::string(interactions_path); }

// Short log labels in message order; text and signatures are cut so that long parts do not fill
// the log.
std::vector<std::string> describe_content_parts(const std::vector<ContentPart>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    out.push_back(std::visit(
        [](const auto& p) -> std::string {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, TextPart>) return "text(" + first_chars(p.text, 50) + ")";
          else if constexpr (std::is_same_v<P, ImagePart>) return "image";
          else if constexpr (std::is_same_v<P, FilePart>) return "file";
          else if constexpr (std::is_same_v<P, ToolCallPart>) return "tool_call(" + p.tool_name + ")";
          else if constexpr (std::is_same_v<P, ToolResultPart>) return "tool_result(" + p.tool_name + ")";
          else if constexpr (std::is_same_v<P, ThinkingPart>)
            return "thinking(sig=" + (p.signature ? first_chars(*p.signature, 20) : std::string()) + ")";
          else return "redacted_thinking";
        },
        part));
  }
  return out;
}

// Splits each turn at its step items while keeping the order. A model turn of text A, a
// function_call and text B becomes model_output with A, the function_call, then model_output with
// B. Input that is not an array is returned unchanged.
Json transform_interactions_input(const Json& turns) {
  if (!turns.is_array()) return turns;
  Json out = Json::array();
  for (const auto& turn : turns) {
    const std::string* role = find_string(turn, "role");
    // Any role other than "model", and a missing one, counts as user input.
    std::string kind = (role && *role == "model") ? "model_output" : "user_input";
    std::vector<Json> items;
    if (const Json* content = find_member(turn, "content")) items = content_to_items(*content);
    Json pending = Json::array();
    auto flush = [&] {
      // Without this check, a turn that starts with a step or has no content would add an empty
      // wrapper.
      if (pending.empty()) return;
      out.push_back(Json{{"type", kind}, {"content", std::move(pending)}});
      // The array was moved away above, so it is set anew before more items are added.
      pending = Json::array();
    };
    for (auto& item : items) {
      const std::string* type = find_string(item, "type");
      if (type && is_step_type(*type)) {
        // Items gathered so far must go out before the step, or the step would move ahead of them.
        flush();
        if (*type == "function_result") normalise_function_result(item);
        out.push_back(std::move(item));
      } else {
        pending.push_back(std::move(item));
      }
    }
    // Flushing inside the loop keeps the items of two turns apart, since the wrapper's type
    // depends on the turn's role.
    flush();
  }
  return out;
}

std::expected<BuiltInteractionsRequest, std::string> build_interactions_request(const ProviderCallConfig& config) {
  if (!config.api_key) return std::unexpected(std::string(gemini_api_key_required));
  std::string model = strip_model_prefix(config.model);
  bool stream = config.wants_stream();
  // The query goes with the "stream" member set in the body below; both follow the same flag.
  auto url = net::parse_absolute_url(gemini_interactions_endpoint() + (stream ? "?alt=sse" : ""));
  if (!url) return std::unexpected(url.error());

  bool logging = provider_log_enabled();
  if (logging) {
    log_provider(DevLogLevel::Debug, fmt::format("[Gemini] build_interactions_request: {} messages, model={}",
                                                 config.messages.size(), model));
    for (std::size_t i = 0; i < config.messages.size(); ++i) {
      auto parts = describe_content_parts(config.messages[i].content);
      std::string joined;
      for (std::size_t k = 0; k < parts.size(); ++k) joined += (k ? ", " : "") + parts[k];
      log_provider(DevLogLevel::Debug, fmt::format("[Gemini] Message[{}]: role={} parts=[{}]", i,
                                                   role_display(config.messages[i].role), joined));
    }
  }
  auto mapped = map_messages_to_interactions(config.messages);
  auto response_format = map_structured_output(config.options, config.request_id);
  Json input = transform_interactions_input(mapped.turns);
  if (logging)
    log_provider(DevLogLevel::Debug, "[Gemini] Transformed input: " + first_chars(compact_json(input), 2000));

  std::optional<std::string> system_instruction;
  bool has_tools = config.tools && !config.tools->empty();
  // A prompt with visible text wins and is sent untrimmed; a blank one counts as absent. Next
  // comes the tool hint if tools are configured, and the system text found in the messages is used
  // only when neither applies.
  if (config.system_prompt && !util::trim_unicode(*config.system_prompt).empty())
    system_instruction = *config.system_prompt;
  else if (has_tools)
    system_instruction = std::string(tool_hint);
  else
    system_instruction = mapped.system_text;

  auto tools = build_gemini_tools(config.tools, config.options, model);
  auto generation = build_generation_config(config.options, model);

  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(input);
  // Optional members are left out when there is nothing to send, not written as null or as an
  // empty list.
  if (system_instruction) body["system_instruction"] = *system_instruction;
  body["generation_config"] = write_generation_config(generation);
  if (response_format) body["response_format"] = std::move(*response_format);
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (stream) body["stream"] = true;

  // Logging has to come before the return, which moves the URL and body away.
  log_gemini_wire_request("build", config.request_id, *url, stream, body);
  if (logging)
    log_provider(DevLogLevel::Info,
                 "[Gemini] Full request body (first 5000 chars): " + first_chars(compact_json(body), 5000));
  return BuiltInteractionsRequest{std::move(*url), std::move(body), *config.api_key};
}

}  // namespace zarvo::providers::gemini
