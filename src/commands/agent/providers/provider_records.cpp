/*
 * Writes provider configurations and requests as one-line diagnostic text. A set of overloads
 * picks the form of each value by its type, and the ones for lists, maps and optionals call the
 * set again for what they contain. The API key and custom header values are replaced by a mask
 * before they are quoted, so the finished text has only their length.
 */
#include "commands/agent/providers/provider_records.h"

#include <fmt/format.h>

namespace zarvo::providers {

// A six-byte secret becomes "<redacted 6 bytes>". An empty one stays empty, so the output still
// tells an unset key from a set one.
std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "";
  return fmt::format("<redacted {} bytes>", secret.size());
}

namespace {

// Debug-style field values: texts quoted, optionals as Some(..)/None.
std::string show(const std::string& s) { return json::quoted(s); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(float f) { return json::format_f32(f); }
std::string show(const json::Json& v) { return json::dump(v); }
// Takes the integer widths the records use. A bool is integral too, but the plain overload above
// is preferred for it, so it prints as true or false and not as 1 or 0.
template <class T>
  requires std::is_integral_v<T>
std::string show(T v) {
  return std::to_string(v);
}
// Lists and optionals of headers come through here for each element, so this one mask covers them
// as well.
std::string show(const CustomHeader& h) {
  return fmt::format("CustomHeader {{ key: {}, value: {} }}", show(h.key), show(mask_secret(h.value)));
}
std::string show(const ImageInput& i) {
  return fmt::format("ImageInput {{ path: {}, mime_type: {} }}", show(i.path), show(i.mime_type));
}
template <class T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + show(list[i]);
  return out + "]";
}
// The map iterates in key order, so equal maps give equal text.
template <class T>
std::string show(const std::map<std::string, T>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    out += (first ? "" : ", ") + show(k) + ": " + show(v);
    first = false;
  }
  return out + "}";
}
// An absent value and an empty one stay distinct: a limit of 5 reads Some(5), a missing one None,
// and an empty list Some([]).
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

}  // namespace

std::string describe(const ProviderConfig& c) {
  std::string out = "ProviderConfig { ";
  // The lambda keeps its own flag between calls, which is why it is mutable: the first field gets
  // no separator and each later one gets ", " in front.
  auto add = [&, first = true](std::string_view name, std::string value) mutable {
    out += fmt::format("{}{}: {}", first ? "" : ", ", name, value);
    first = false;
  };
  add("model", show(c.model));
  // The key itself never reaches a log.
  add("apikey", show(mask_secret(c.apikey)));
  add("stream", show(c.stream));
  add("temperature", show(c.temperature));
  add("top_p", show(c.top_p));
  add("max_tokens", show(c.max_tokens));
  add("response_format", show(c.response_format));
  add("local_url", show(c.local_url));
  add("api_url", show(c.api_url));
  add("conversation_id", show(c.conversation_id));
  add("connection_id", show(c.connection_id));
  add("reasoning_effort", show(c.reasoning_effort));
  add("thinking", show(c.thinking));
  add("web_search_enabled", show(c.web_search_enabled));
  add("web_search_mode", show(c.web_search_mode));
  add("web_search_context_size", show(c.web_search_context_size));
  add("web_search_user_location", show(c.web_search_user_location));
  add("web_search_domain_filtering", show(c.web_search_domain_filtering));
  add("web_search_max_results", show(c.web_search_max_results));
  add("web_search_search_prompt", show(c.web_search_search_prompt));
  add("service_tier", show(c.service_tier));
  add("api_format", show(c.api_format));
  add("custom_headers", show(c.custom_headers));
  return out + " }";
}

std::string describe(const ProviderRequest& r) {
  std::string out = "ProviderRequest { ";
  out += "messages: " + show(r.messages);
  out += ", conversation_id: " + show(r.conversation_id);
  out += ", mode: " + show(r.mode);
  out += ", reasoning_effort: " + show(r.reasoning_effort);
  out += ", request_type: " + show(r.request_type);
  out += ", images: " + show(r.images);
  out += ", options: " + show(r.options);
  return out + " }";
}

}  // namespace zarvo::providers
