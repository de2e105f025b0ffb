/*
 * Works out the parts of a Gemini request that depend on the model and the user's settings. The
 * functions keep no shared state and, logging aside, depend only on their arguments, so they can
 * be called in any order. What a model can do is read from its name by substring tests, which the
 * search, thinking and temperature rules have in common. A setting that cannot be mapped is left
 * out of the request rather than reported as an error.
 */
#include "commands/agent/providers/adapters/gemini/gemini_settings.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The configured reasoning when it asks for something: present, not null and
// not an empty object.
const Json* requested_reasoning(const std::optional<ModelSettings>& settings) {
  if (!settings || !settings->reasoning) return nullptr;
  const Json& r = *settings->reasoning;
  if (r.is_null() || (r.is_object() && r.empty())) return nullptr;
  return &r;
}

// A missing or non-boolean member is neither false nor true, so reasoning without "enabled" is not
// taken as switched off.
bool is_false(const Json& r, std::string_view key) {
  const Json* v = find_member(r, key);
  return v && v->is_boolean() && !v->get<bool>();
}
bool is_true(const Json& r, std::string_view key) {
  const Json* v = find_member(r, key);
  return v && v->is_boolean() && v->get<bool>();
}
bool text_is(const Json& r, std::string_view key, std::string_view text) {
  const std::string* v = find_string(r, key);
  return v && *v == text;
}

// A whole number that fits a signed 64-bit value.
std::optional<std::int64_t> whole_number(const Json& v) {
  // Unsigned values are kept out of this branch because they need the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A value above the signed maximum gives nothing instead of wrapping to a negative number,
    // which would read as a budget of zero or less. Floating-point values such as 1000.0 also give
    // nothing.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

// Suffixes do not matter: "gemini-3.5-flash-001" sets all three flags, while "gemini-2.5-flash"
// sets only flash.
GeminiModelFlags gemini_model_flags(std::string_view model) {
  GeminiModelFlags f;
  f.flash = contains(model, "flash");
  f.gemini3 = contains(model, "gemini-3");
  for (std::string_view m : {"gemini-3.6-flash", "gemini-3.5-flash", "gemini-3.1-pro-preview",
                             "gemini-3.1-flash-lite-preview"})
    f.search_capable = f.search_capable || contains(model, m);
  return f;
}

// Unset fields are omitted, not written as null.
Json write_generation_config(const GenerationConfig& c) {
  Json o = Json::object();
  if (c.max_output_tokens) o["max_output_tokens"] = *c.max_output_tokens;
  // JSON has no form for NaN or infinity, so these become null. Widening to double shows the
  // float's exact value: 0.7f is written as about 0.69999998.
  if (c.temperature) o["temperature"] = std::isfinite(*c.temperature) ? Json(static_cast<double>(*c.temperature)) : Json();
  if (c.top_p) o["top_p"] = std::isfinite(*c.top_p) ? Json(static_cast<double>(*c.top_p)) : Json();
  if (c.thinking_level) o["thinking_level"] = *c.thinking_level;
  if (c.thinking_summaries) o["thinking_summaries"] = *c.thinking_summaries;
  return o;
}

std::optional<Json> map_structured_output(const std::optional<ModelSettings>& settings, std::string_view request_id) {
  if (!settings || !settings->response_format) return std::nullopt;
  const Json& format = *settings->response_format;
  const std::string* type = find_string(format, "type");
  // Stays empty for other types and for a "json_schema" without a nested "schema"; the caller then
  // gets no format at all.
  std::optional<Json> mapped;
  if (type && *type == "json_schema") {
    // Only the inner schema is carried over; siblings such as a name are dropped.
    if (const Json* js = find_member(format, "json_schema"))
      if (const Json* schema = find_member(*js, "schema"))
        mapped = Json{{"type", "text"}, {"mime_type", "application/json"}, {"schema", *schema}};
  } else if (type && *type == "json_object") {
    // This type brings no schema of its own, so the loosest object schema is sent.
    mapped = Json{{"type", "text"}, {"mime_type", "application/json"}, {"schema", Json{{"type", "object"}}}};
  }
  log_provider(DevLogLevel::Info,
               fmt::format("[Gemini] Structured output mapping req={} source_type={} mapped_present={} "
                           "mapped_preview={} source_preview={}",
                           request_id, type ? *type : std::string("<missing>"), mapped.has_value(),
                           truncate_preview(mapped ? compact_json(*mapped) : "null", 3000),
                           truncate_preview(compact_json(format), 3000)));
  return mapped;
}

bool should_add_google_search(const std::optional<ModelSettings>& settings, std::string_view model) {
  if (!settings) {
    log_provider(DevLogLevel::Debug, "[Gemini] should_add_google_search: false (no settings)");
    return false;
  }
  // The conditions are worked out separately, so the log line can show which one turned the search
  // off. An unset mode counts as not native.
  bool capable = gemini_model_flags(model).search_capable;
  bool native = settings->web_search_mode && *settings->web_search_mode == "native";
  bool answer = native && settings->web_search_enabled && capable;
  log_provider(DevLogLevel::Debug,
               fmt::format("[Gemini] should_add_google_search: {} (enabled={}, mode={}, model_capable={})", answer,
                           settings->web_search_enabled, debug_optional_text(settings->web_search_mode), capable));
  return answer;
}

std::vector<Json> build_gemini_tools(const std::optional<std::vector<Tool>>& tools,
                                     const std::optional<ModelSettings>& settings, std::string_view model) {
  std::vector<Json> list;
  if (tools && !tools->empty()) {
    map_tool_definitions(*tools, list);
    // Walking and serializing each schema is only worth it when someone reads the log. The mapped
    // declarations are examined, so the issues are those that remain after pruning.
    if (provider_log_enabled()) {
      Json diagnostics = Json::array();
      for (const auto& decl : list) {
        const std::string* name = find_string(decl, "name");
        std::vector<std::string> issues;
        const Json* params = find_member(decl, "parameters");
        if (params) collect_schema_problems(*params, "parameters", issues);
        diagnostics.push_back(Json{{"name", name ? *name : std::string("<unknown>")},
                                   {"issues", issues},
                                   {"issueCount", issues.size()},
                                   {"parametersPreview", truncate_preview(params ? compact_json(*params) : "null", 1200)}});
      }
      log_provider(DevLogLevel::Debug,
                   "[Gemini] Tool diagnostics: " + truncate_preview(compact_json(diagnostics), 6000));
    }
  }
  // Independent of the function tools: the search tool can be the only entry in the list.
  if (should_add_google_search(settings, model)) {
    auto before = list.size();
    list.push_back(Json{{"type", "google_search"}});
    log_provider(DevLogLevel::Debug,
                 fmt::format("[Gemini] Added google_search tool alongside {} function tools", before));
  }
  return list;
}

// Checks run in a fixed order: switched off, then token budget, then effort. The first that
// applies decides, so a budget of 500 with effort "high" gives "low".
std::optional<std::string> gemini_thinking_level(const std::optional<ModelSettings>& settings, std::string_view model) {
  const Json* r = requested_reasoning(settings);
  if (!r) return std::nullopt;
  auto flags = gemini_model_flags(model);
  // Only flash models get a level for "off"; for others the field is left out.
  std::optional<std::string> minimal_or_none = flags.flash ? std::optional<std::string>("minimal") : std::nullopt;
  if (is_false(*r, "enabled")) return minimal_or_none;
  if (text_is(*r, "type", "none") || text_is(*r, "effort", "none")) return minimal_or_none;
  // "max_tokens" hides "budgetTokens" even when it is not a whole number; in that case the effort
  // below decides.
  const Json* budget = find_member(*r, "max_tokens");
  if (!budget) budget = find_member(*r, "budgetTokens");
  if (budget) {
    if (auto b = whole_number(*budget)) {
      if (*b <= 0) return minimal_or_none;
      if (*b < 1000) return "low";
      // A budget of 3000 is "medium" on flash and Gemini 3 models and "high" elsewhere; 5000 is
      // "high" on each of them.
      if (*b < 5000) return (flags.flash || flags.gemini3) ? "medium" : "high";
      return "high";
    }
  }
  const Json* type = find_member(*r, "type");
  // A string type other than "effort" ends here, so {"type":"enabled","effort":"low"} gives no
  // level. A missing type goes on.
  if (type && type->is_string() && type->get_ref<const std::string&>() != "effort") return std::nullopt;
  const std::string* effort = find_string(*r, "effort");
  if (!effort) return std::nullopt;
  if (*effort == "low") return "low";
  if (*effort == "high") return "high";
  // Models without flash in their name get the next higher level for "medium", and likewise for
  // "minimal" below.
  if (*effort == "medium") return flags.flash ? "medium" : "high";
  if (*effort == "minimal") return flags.flash ? "minimal" : "low";
  return std::nullopt;
}

// Summaries are requested even without any reasoning setting. "exclude" turns them off here but
// has no effect on the thinking level.
std::string gemini_thinking_summaries(const std::optional<ModelSettings>& settings) {
  const Json* r = requested_reasoning(settings);
  if (r && (is_false(*r, "enabled") || is_true(*r, "exclude") || text_is(*r, "type", "none") ||
            text_is(*r, "effort", "none")))
    return "none";
  return "auto";
}

GenerationConfig build_generation_config(const std::optional<ModelSettings>& settings, std::string_view model) {
  GenerationConfig c;
  c.thinking_level = gemini_thinking_level(settings, model);
  // Gemini 3 models get 1.0 even without settings; a different configured value is only logged.
  // For other models an unset temperature stays unset.
  if (gemini_model_flags(model).gemini3) {
    c.temperature = 1.0f;
    if (settings && settings->temperature && !(*settings->temperature == 1.0f))
      log_provider(DevLogLevel::Debug, fmt::format("[Gemini] Ignoring temperature Some({}) for Gemini 3 - using 1.0",
                                                   json::format_f32(*settings->temperature)));
  } else if (settings) {
    c.temperature = settings->temperature;
  }
  c.thinking_summaries = gemini_thinking_summaries(settings);
  if (settings) {
    c.max_output_tokens = settings->max_output_tokens;
    c.top_p = settings->top_p;
  }
  return c;
}

}  // namespace zarvo::providers::gemini
