/*
 * Builds everything needed to send a Messages request: URL, JSON body and key.
 * prepare_anthropic_request fills an AnthropicRequestBody from the call's messages, system text,
 * tools and settings, and write_anthropic_body turns it into JSON. The order matters in two
 * places: thinking is settled before the tool choice is restricted, and the cache fingerprint is
 * taken before the tools are moved into the body. Failures come back as text in std::expected.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"

#include <cstdlib>

#include "commands/agent/providers/adapters/anthropic/anthropic_model_rules.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_tools.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_messages.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;

namespace {

constexpr std::string_view default_origin = "https://api.anthropic.com";
constexpr std::string_view messages_path = "/v1/messages";

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The caller's system prompt, or the texts of the system turns.
std::optional<std::string> system_text(const ProviderCallConfig& call) {
  // A prompt of nothing but whitespace counts as missing, and the system turns are used instead. A
  // usable prompt replaces those turns; the two are not merged.
  if (call.system_prompt && !blank(*call.system_prompt)) return *call.system_prompt;
  std::string collected;
  bool first = true;
  for (const auto& message : call.messages) {
    if (message.role != ChatRole::System) continue;
    for (const auto& part : message.content) {
      const auto* text = std::get_if<TextPart>(&part);
      // Blank parts are skipped before the separator is added, so the parts "A", " " and "B" give
      // "A", an empty line and "B" with no extra gap.
      if (!text || blank(text->text)) continue;
      if (!first) collected += "\n\n";
      collected += text->text;
      first = false;
    }
  }
  if (blank(collected)) return std::nullopt;
  return collected;
}

// The cache marker on the block asks Anthropic to cache the request up to and including it.
Json cached_text_block(const std::string& text) {
  Json block{{"type", "text"}, {"text", text}};
  block[std::string(cache_control_key)] = ephemeral_cache_control();
  return block;
}

}  // namespace

// The environment is read on each call, and an empty variable counts as unset. Trailing slashes
// are removed because messages_path begins with one, and a doubled slash would change the path.
std::string anthropic_api_origin() {
  const char* base = std::getenv("ZARVO_ANTHROPIC_BASE_URL");
  std::string origin = (base && *base) ? std::string(base) : std::string(default_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string anthropic_messages_endpoint() { return anthropic_api_origin() + std::string(messages_path); }

// An optional field that is unset leaves its key out instead of writing null. An exception while
// the JSON is being built is returned as error text, so callers need no try block of their own.
std::expected<Json, std::string> write_anthropic_body(const AnthropicRequestBody& b) {
  try {
    Json out = Json::object();
    out["model"] = b.model;
    out["messages"] = b.messages;
    out["stream"] = b.stream;
    if (b.system) out["system"] = *b.system;
    if (b.tools) out["tools"] = *b.tools;
    if (b.tool_choice) out["tool_choice"] = *b.tool_choice;
    if (b.output_config) out["output_config"] = *b.output_config;
    if (b.max_tokens) out["max_tokens"] = *b.max_tokens;
    // The float is widened to double, which shows its rounding: 0.7f is written as roughly
    // 0.69999999.
    if (b.temperature) out["temperature"] = static_cast<double>(*b.temperature);
    if (b.top_p) out["top_p"] = static_cast<double>(*b.top_p);
    if (b.stop_sequences) out["stop_sequences"] = *b.stop_sequences;
    if (b.thinking) out["thinking"] = *b.thinking;
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<Json> anthropic_output_config(const ModelSettings& settings, std::string_view model) {
  Json config = Json::object();
  if (settings.response_format && settings.response_format->is_object()) {
    const Json& format = *settings.response_format;
    auto type = format.find("type");
    if (type != format.end() && type->is_string()) {
      const auto& kind = type->get_ref<const std::string&>();
      if (kind == "json_schema") {
        const Json* schema = nullptr;
        // The schema is looked for inside "json_schema" first and then directly on the format
        // object. If neither has one, no format is set.
        if (auto js = format.find("json_schema"); js != format.end() && js->is_object()) {
          if (auto s = js->find("schema"); s != js->end()) schema = &*s;
        }
        if (!schema)
          if (auto s = format.find("schema"); s != format.end()) schema = &*s;
        if (schema) config["format"] = Json{{"type", "json_schema"}, {"schema", *schema}};
      } else if (kind == "json_object") {
        // This setting carries no schema of its own, so it is expressed as one that accepts an
        // object with any members.
        config["format"] = Json{{"type", "json_schema"},
                                {"schema", Json{{"type", "object"}, {"additionalProperties", true}}}};
      }
    }
  }
  if (settings.reasoning)
    if (auto effort = anthropic_output_effort(*settings.reasoning, model)) config["effort"] = *effort;
  // An empty config becomes no config, which keeps "output_config" out of the body.
  if (config.empty()) return std::nullopt;
  return config;
}

std::expected<AnthropicPreparedRequest, std::string> prepare_anthropic_request(const ProviderCallConfig& call) {
  if (!call.api_key) return std::unexpected("apiKey is required for anthropic models");
  AnthropicRequestBody body;
  // The model rules, tools and output config below take this stripped id, not call.model.
  body.model = strip_model_prefix(call.model);
  body.stream = call.wants_stream();

  // Messages win over the prompt, which is ignored when both are given. A prompt alone becomes a
  // single user turn with one cached text block.
  if (!call.messages.empty()) {
    body.messages = map_messages_to_anthropic(call.messages);
  } else if (!call.prompt) {
    return std::unexpected("Request must contain either 'messages' or a 'prompt'.");
  } else {
    body.messages = Json::array({Json{{"role", "user"}, {"content", Json::array({cached_text_block(*call.prompt)})}}});
  }

  if (auto text = system_text(call)) body.system = Json::array({cached_text_block(*text)});

  auto tools = build_anthropic_tools(call, body.model);
  bool has_tools = !tools.empty();

  // Without options no sampling, thinking or output config is sent, but max_tokens still gets its
  // default.
  if (!call.options) {
    body.max_tokens = default_max_tokens;
    body.tool_choice = build_anthropic_tool_choice(call, has_tools);
  } else {
    const auto& settings = *call.options;
    body.output_config = anthropic_output_config(settings, body.model);
    AnthropicSampling sampling;
    sampling.max_tokens = settings.max_output_tokens.value_or(default_max_tokens);
    body.stop_sequences = settings.stop_sequences;
    // The caller's temperature takes precedence over top_p: with 0.2 and 0.9 given, only the 0.2
    // is passed on. The thinking rules may still change it.
    if (settings.temperature) sampling.temperature = settings.temperature;
    else sampling.top_p = settings.top_p;
    apply_anthropic_thinking(sampling, settings.reasoning, body.model);
    // Copied back only after the thinking rules have run, since they may replace the temperature,
    // raise top_p or add thinking.
    body.max_tokens = sampling.max_tokens;
    body.temperature = sampling.temperature;
    body.top_p = sampling.top_p;
    body.thinking = sampling.thinking;
    body.tool_choice = build_anthropic_tool_choice(call, has_tools);
    // Depends on the thinking decision above, so it cannot move before it. Without thinking the
    // tool choice stays as built.
    if (body.thinking) body.tool_choice = restrict_tool_choice_for_thinking(std::move(body.tool_choice));
  }

  // A call outside a conversation is filed under its own request id, so it is not compared with
  // the requests of some conversation.
  std::string conversation_key = call.conversation_id.value_or(call.request_id);
  // The inputs point at the local tools and body, so this has to run before the tools are moved
  // away below.
  log_prompt_cache_fingerprint(anthropic_fingerprint_store(),
                               FingerprintInputs{body.system ? &*body.system : nullptr, &tools, &body.messages,
                                                 conversation_key, call.request_id});

  // An empty list leaves "tools" out of the body altogether.
  if (has_tools) body.tools = std::move(tools);
  auto written = write_anthropic_body(body);
  if (!written) return std::unexpected(written.error());
  // The base can come from the environment, so a malformed one shows up here and is returned as an
  // error before anything is sent.
  auto url = net::parse_absolute_url(anthropic_messages_endpoint());
  if (!url) return std::unexpected(url.error());
  return AnthropicPreparedRequest{std::move(*url), std::move(*written), *call.api_key};
}

PromptCacheFingerprintStore& anthropic_fingerprint_store() {
  // One store for the whole process, because a request can only be compared with the previous one
  // if both use the same records.
  static PromptCacheFingerprintStore store;
  return store;
}

void log_prompt_cache_fingerprint(PromptCacheFingerprintStore& store, const FingerprintInputs& in) {
  PromptCacheFingerprintRecord record;
  // "none" marks a missing value, so a conversation that gains or loses its system text or tools
  // shows up as changed.
  record.system = in.system ? json_fingerprint(*in.system) : "none";
  record.tools = (in.tools && !in.tools->empty()) ? json_fingerprint(Json(*in.tools)) : "none";
  record.messages = fingerprint_values(select_fingerprinted_messages(in.messages ? *in.messages : Json()));
  if (!in.system) log_provider(dev_logger::DevLogLevel::Debug, "[CACHE_FINGERPRINT] Skipping fingerprint storage (no system)");
  // The comparison is called even without a system value; the last argument tells it which case it
  // has.
  compare_prompt_cache_fingerprint(store, "Anthropic", in.conversation_key, in.request_id, std::move(record),
                                   in.system != nullptr);
}

}  // namespace zarvo::providers::anthropic
