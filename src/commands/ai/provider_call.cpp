/*
 * Translates chat arguments into the provider layer's call and its answer back into text or JSON.
 * ChatCompletionArgs and the result of derive_thinking feed a ProviderConfig and a
 * ProviderRequest, which build_provider_call merges into one ProviderCallConfig; choose_adapter
 * then looks up the provider for it. On the way back answer_text joins the text parts, and
 * parse_structured_output reads JSON out of such text. Messages and content parts that cannot be
 * converted are left out silently, not reported as errors.
 */
#include "commands/ai/provider_call.h"

#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/registry/provider_registry.h"
#include "json/members.h"
#include "util/text.h"

namespace zarvo::commands::ai {

namespace {

using json::Json;

// `media_type` stays empty when the reference names none, which lets content_part_from_json look
// on the part itself.
struct ImageReference {
  std::string location;
  std::optional<std::string> media_type;
};

// An "image_url" member: a text (trimmed), or an object naming a URL or a path.
std::optional<ImageReference> read_image_reference(const Json& value) {
  if (value.is_string()) {
    std::string location(util::trim_unicode(value.get_ref<const std::string&>()));
    if (location.empty()) return std::nullopt;
    return ImageReference{std::move(location), std::nullopt};
  }
  if (!value.is_object()) return std::nullopt;
  ImageReference ref;
  // The order is the priority, and blank entries are passed over: {"url":" ","path":"a.png"} gives
  // "a.png".
  for (std::string_view key : {"url", "hostPath", "host_path", "path"}) {
    if (const std::string* text = json::find_string(value, key)) {
      std::string location(util::trim_unicode(*text));
      if (!location.empty()) {
        ref.location = std::move(location);
        break;
      }
    }
  }
  if (ref.location.empty()) return std::nullopt;
  // Unlike the location, the media type is taken as it stands, without trimming or a test for
  // blank.
  for (std::string_view key : {"mimeType", "mime_type", "media_type"}) {
    if (const std::string* text = json::find_string(value, key)) {
      ref.media_type = *text;
      break;
    }
  }
  return ref;
}

// The first of `keys` present in `source`: its text, or nothing when the
// first present one is not a text.
std::optional<std::optional<std::string>> first_present(const Json& source, std::initializer_list<std::string_view> keys) {
  // The two levels differ: an empty outer optional means that none of the keys is there, an empty
  // inner one that the first key found holds something else than text. Later keys are not tried in
  // that second case.
  for (std::string_view key : keys) {
    if (const Json* value = json::find_member(source, key)) {
      if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
      return std::optional<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

// The enumerator's value is the index, so NAMES must keep the order of ProviderKind and grow with
// it.
std::string_view provider_kind_name(ProviderKind kind) {
  static constexpr std::string_view NAMES[] = {"OpenAI", "Anthropic", "Gemini", "XAI", "Groq", "Custom"};
  return NAMES[static_cast<std::size_t>(kind)];
}

// Matching is exact and case-sensitive. An unlisted mode, which includes "Gemini" with a capital,
// falls through to OpenAI; only the two retired modes are refused.
std::expected<ProviderKind, std::string> provider_kind_for_mode(std::string_view mode) {
  if (mode == "anthropic") return ProviderKind::Anthropic;
  if (mode == "gemini") return ProviderKind::Gemini;
  if (mode == "xai") return ProviderKind::XAI;
  if (mode == "groq") return ProviderKind::Groq;
  if (mode == "deepseek" || mode == "local" || mode == "custom") return ProviderKind::Custom;
  if (mode == "meta") return std::unexpected("Meta is no longer supported");
  if (mode == "perplexity") return std::unexpected("Perplexity is no longer supported");
  return ProviderKind::OpenAI;
}

// Settles which of two sources describes reasoning. A `thinking` of type "effort" replaces the
// separate `reasoning_effort` argument, even when it holds no effort text, in which case no effort
// is set. With any other type, or none, the argument is kept, so a budget and an effort can both
// be present; build_provider_call then prefers the budget.
ThinkingSettings derive_thinking(const std::optional<Json>& thinking, const std::optional<std::string>& reasoning_effort) {
  ThinkingSettings out;
  const std::string* type = thinking ? json::find_string(*thinking, "type") : nullptr;
  if (type && *type == "budget") {
    if (const Json* budget = json::find_member(*thinking, "budgetTokens")) {
      // Renames the key and copies the value unchecked: {"type":"budget","budgetTokens":2048}
      // becomes {"type":"enabled","budget_tokens":2048}.
      out.thinking = Json{{"type", "enabled"}, {"budget_tokens", *budget}};
    }
  }
  if (type && *type == "effort") {
    if (const std::string* effort = json::find_string(*thinking, "effort")) out.reasoning_effort = *effort;
  } else {
    out.reasoning_effort = reasoning_effort;
  }
  return out;
}

std::string request_key_of(const ChatCompletionArgs& args) {
  return args.request_id ? *args.request_id : args.conversation_id;
}

// `stream` comes from the parameter, and args.stream is not consulted, so the caller decides
// whether this call streams.
providers::ProviderConfig provider_config_from(const ChatCompletionArgs& args, const ThinkingSettings& thinking,
                                               bool stream) {
  providers::ProviderConfig c;
  c.model = args.model;
  c.apikey = args.apikey;
  c.stream = stream;
  c.temperature = args.temperature;
  c.top_p = args.top_p;
  c.max_tokens = args.max_tokens;
  c.response_format = args.response_format;
  c.local_url = args.local_url;
  c.api_url = args.api_url;
  c.conversation_id = args.conversation_id;
  c.connection_id = args.connection_id;
  c.reasoning_effort = thinking.reasoning_effort;
  c.thinking = thinking.thinking;
  // The one optional resolved here: an absent flag means no web search.
  c.web_search_enabled = args.web_search_enabled.value_or(false);
  c.web_search_mode = args.web_search_mode;
  c.web_search_context_size = args.web_search_context_size;
  c.web_search_user_location = args.web_search_user_location;
  c.web_search_domain_filtering = args.web_search_domain_filtering;
  c.service_tier = args.service_tier;
  c.api_format = args.api_format;
  c.custom_headers = args.custom_headers;
  return c;
}

providers::ProviderRequest provider_request_from(const ChatCompletionArgs& args, const ThinkingSettings& thinking) {
  providers::ProviderRequest r;
  r.messages = args.messages;
  r.conversation_id = args.conversation_id;
  r.mode = args.mode;
  r.reasoning_effort = thinking.reasoning_effort;
  r.request_type = args.request_type;
  return r;
}

// An empty result tells provider_message_from_json to skip the part.
std::optional<providers::ContentPart> content_part_from_json(const Json& part) {
  const std::string* type = json::find_string(part, "type");
  if (!type) return std::nullopt;
  // The type names handled below run from 4 characters ("text") to 10 ("input_file"), so other
  // lengths can leave early. A longer or shorter new type needs these limits moved.
  std::size_t chars = util::utf8_char_count(*type);
  if (chars < 4 || chars > 10) return std::nullopt;
  if (*type == "text") {
    const std::string* text = json::find_string(part, "text");
    if (!text) return std::nullopt;
    return providers::TextPart{*text, std::nullopt};
  }
  if (*type == "file" || *type == "input_file") {
    // The fields may sit in a nested "file" member or on the part itself. Once "file" is present,
    // only that member is searched.
    const Json* nested = json::find_member(part, "file");
    const Json& source = nested ? *nested : part;
    auto reference = first_present(source, {"file_id", "file_data", "file_url", "url"});
    // Both levels must hold: {"file_id":7,"file_url":"u"} is dropped, because the first key
    // present is not text.
    if (!reference || !*reference) return std::nullopt;
    auto media = first_present(source, {"media_type", "mimeType"});
    std::string media_type = media && *media ? **media : "application/octet-stream";
    return providers::FilePart{std::move(**reference), std::move(media_type), std::nullopt};
  }
  if (*type == "image" || *type == "image_url") {
    std::optional<ImageReference> ref;
    // Only "image_url" parts carry a reference. An "image" part, or one whose reference is
    // unusable, falls back to the part's own "url".
    if (*type == "image_url") {
      if (const Json* value = json::find_member(part, "image_url")) ref = read_image_reference(*value);
    }
    std::string location;
    if (ref) {
      location = ref->location;
    } else if (const std::string* url = json::find_string(part, "url")) {
      location = *url;
    } else {
      return std::nullopt;
    }
    // The reference's own type comes first, then the part's, then "image/jpeg".
    std::string media_type;
    if (ref && ref->media_type) {
      media_type = *ref->media_type;
    } else {
      auto media = first_present(part, {"media_type", "mimeType"});
      media_type = media && *media ? **media : "image/jpeg";
    }
    return providers::ImagePart{std::move(location), std::move(media_type), std::nullopt};
  }
  return std::nullopt;
}

// Gives nothing for an unknown role, for missing content, or for content that is neither text nor
// an array.
std::optional<providers::ChatMessage> provider_message_from_json(const Json& message) {
  const std::string* role = json::find_string(message, "role");
  if (!role) return std::nullopt;
  providers::ChatMessage out;
  if (*role == "system") out.role = providers::ChatRole::System;
  else if (*role == "user") out.role = providers::ChatRole::User;
  else if (*role == "assistant") out.role = providers::ChatRole::Assistant;
  else if (*role == "tool") out.role = providers::ChatRole::Tool;
  else return std::nullopt;
  const Json* content = json::find_member(message, "content");
  if (!content) return std::nullopt;
  if (content->is_string()) {
    out.content.push_back(providers::TextPart{content->get<std::string>(), std::nullopt});
  } else if (content->is_array()) {
    for (const Json& part : *content) {
      if (auto p = content_part_from_json(part)) out.content.push_back(std::move(*p));
    }
    // An array without a single usable part drops the whole message, whereas string content is
    // kept even when empty.
    if (out.content.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return out;
}

providers::ProviderCallConfig build_provider_call(const providers::ProviderRequest& request,
                                                  const providers::ProviderConfig& config,
                                                  const std::string& request_key) {
  providers::ProviderCallConfig call;
  for (const Json& m : request.messages) {
    if (auto message = provider_message_from_json(m)) call.messages.push_back(std::move(*message));
  }
  providers::ModelSettings o;
  // Saturated rather than cut to the low 32 bits: 2^32 must not become 0.
  if (config.max_tokens) {
    o.max_output_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*config.max_tokens, std::numeric_limits<std::uint32_t>::max()));
  }
  o.temperature = config.temperature;
  o.top_p = config.top_p;
  o.tier = config.service_tier;
  // Explicit thinking settings win over an effort. An effort alone is wrapped: "low" becomes
  // {"type":"effort","effort":"low"}.
  if (config.thinking) {
    o.reasoning = config.thinking;
  } else if (config.reasoning_effort) {
    o.reasoning = Json{{"type", "effort"}, {"effort", *config.reasoning_effort}};
  }
  o.web_search_enabled = config.web_search_enabled;
  o.web_search_mode = config.web_search_mode;
  o.web_search_context_size = config.web_search_context_size;
  o.web_search_user_location = config.web_search_user_location;
  o.web_search_domain_filtering = config.web_search_domain_filtering;
  o.web_search_max_results = config.web_search_max_results;
  o.web_search_search_prompt = config.web_search_search_prompt;
  // The choice goes by presence, not content: an api_url holding an empty string still hides
  // local_url.
  o.base_url = config.api_url ? config.api_url : config.local_url;
  o.connection_id = config.connection_id;
  o.custom_headers = config.custom_headers;
  o.api_format = config.api_format;
  const Json& format = config.response_format;
  // Null, {} and {"type":"text"} all ask for plain text, so the option is left unset for them.
  bool no_format = format.is_null() || (format.is_object() && format.empty()) ||
                   (json::find_string(format, "type") && *json::find_string(format, "type") == "text");
  if (!no_format) o.response_format = format;
  // Fills a gap only; a format given by the caller is kept even on this connection.
  if (!o.api_format && config.connection_id == providers::responses_connection_id) o.api_format = "responses";
  call.model = config.model;
  call.request_id = request_key;
  call.api_key = config.apikey;
  call.conversation_id = config.conversation_id;
  call.stream = config.stream;
  call.options = std::move(o);
  return call;
}

// The kind crosses over as a bare number, so the values of ProviderKind must agree with those
// provider_for_kind expects.
const providers::ModelProvider& choose_adapter(ProviderKind kind, const providers::ProviderCallConfig& call) {
  return providers::provider_for_kind(static_cast<std::uint8_t>(kind), call);
}

// An answer with tool calls yields an empty string even if it also has text; otherwise text parts
// are joined without a separator and other parts ignored.
std::string answer_text(const providers::ProviderResponse& answer) {
  if (answer.has_tool_calls()) return "";
  std::string out;
  for (const auto& part : answer.parts) {
    if (const auto* text = std::get_if<providers::TextPart>(&part)) out += text->text;
  }
  return out;
}

// Tries the whole trimmed text as JSON first and looks for a code fence only when that fails, so
// plain JSON never goes through the fence handling.
std::expected<Json, std::string> parse_structured_output(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::unexpected("Structured output response was empty");
  auto first = json::parse_peer_json(trimmed);
  if (first) return std::move(*first);
  if (trimmed.starts_with("```")) {
    std::string_view rest = trimmed.substr(3);
    // Only these two spellings of the label are cut; another label stays in the text and makes the
    // inner parse fail.
    if (rest.size() >= 4 && (rest.starts_with("json") || rest.starts_with("JSON"))) rest.remove_prefix(4);
    // The closing fence is sought after the opening one was removed, so three backticks alone do
    // not count as both. If text follows the closing fence, this test fails and the error of the
    // first parse is returned.
    if (rest.size() >= 3 && rest.ends_with("```")) {
      rest.remove_suffix(3);
      auto inner = json::parse_peer_json(util::trim_unicode(rest));
      if (inner) return std::move(*inner);
      return std::unexpected(
          fmt::format("Structured output was not valid JSON: {}; fenced JSON parse failed: {}", first.error(), inner.error()));
    }
  }
  return std::unexpected(fmt::format("Structured output was not valid JSON: {}", first.error()));
}

}  // namespace zarvo::commands::ai
