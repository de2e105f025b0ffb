/*
 * Derives request differences from the model id alone, by looking for family names anywhere in the
 * lower-cased id, so prefixes and suffixes do not matter. build_reasoning_config combines that
 * table with the user's setting and returns the object to send, or nothing, and logs the outcome
 * either way.
 */
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_quirks.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "util/text.h"

namespace zarvo::providers::openrouter {

using json::Json;

namespace {
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
}  // namespace

bool is_anthropic_model(std::string_view model_id) {
  auto lower = util::to_lower_unicode(model_id);
  return contains(lower, "anthropic") || contains(lower, "claude");
}

// The first match wins, so an id containing both "claude" and "google" gets the first row. The
// values fill the struct in declaration order, and the first test must stay in step with
// is_anthropic_model.
OpenRouterModelQuirks openrouter_model_quirks(std::string_view model_id) {
  auto lower = util::to_lower_unicode(model_id);
  if (contains(lower, "anthropic") || contains(lower, "claude")) return {true, true, false};
  if (contains(lower, "gpt-5")) return {true, false, false};
  if (contains(lower, "gemini") || contains(lower, "google")) return {false, true, true};
  return {};
}

std::optional<Json> build_reasoning_config(const std::optional<ModelSettings>& settings, std::string_view model_id,
                                           bool has_tools) {
  // A JSON null counts the same as a setting that was not given.
  const Json* requested = (settings && settings->reasoning && !settings->reasoning->is_null()) ? &*settings->reasoning
                                                                                               : nullptr;
  std::optional<Json> sent;
  std::string reason = "not_requested";
  if (requested) {
    reason = "omitted_empty_or_disabled";
    if (openrouter_model_quirks(model_id).suppress_reasoning_with_tools && has_tools) {
      reason = "suppressed_tool_quirk";
    } else if (requested->is_object() && !requested->empty()) {
      const Json& r = *requested;
      const std::string* type = find_string(r, "type");
      // A type of "none" switches reasoning off only when neither effort nor max_tokens is
      // present; with an effort of "low" beside it, that effort is still sent.
      bool disabled = type && *type == "none" && !r.contains("effort") && !r.contains("max_tokens");
      if (!disabled) {
        Json o = Json::object();
        if (r.contains("effort")) o["effort"] = r["effort"];
        // An explicit max_tokens wins; otherwise budgetTokens is renamed, so a budgetTokens of
        // 2000 is sent as a max_tokens of 2000.
        if (r.contains("max_tokens")) o["max_tokens"] = r["max_tokens"];
        else if (r.contains("budgetTokens")) o["max_tokens"] = r["budgetTokens"];
        if (r.contains("exclude")) o["exclude"] = r["exclude"];
        if (r.contains("summary")) o["summary"] = r["summary"];
        // A setting with none of the known keys sends nothing rather than an empty object.
        if (!o.empty()) sent = std::move(o);
      }
    }
  }
  std::string tail = sent ? "sent reasoning=" + compact_json(*sent)
                          : fmt::format("omitted reason={} requested={}", reason,
                                        requested ? compact_json(*requested) : std::string("none"));
  log_provider(dev_logger::DevLogLevel::Debug,
               fmt::format("[OpenRouter] Reasoning config: model={} tools={} {}", model_id, has_tools, tail));
  return sent;
}

}  // namespace zarvo::providers::openrouter
