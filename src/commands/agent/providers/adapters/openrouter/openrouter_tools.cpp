#include "commands/agent/providers/adapters/openrouter/openrouter_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_schema.h"
#include "util/text.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

Json flatten_schema_combinators(const Json& v) {
  if (!v.is_object()) return v;
  for (std::string_view key : {"oneOf", "anyOf"}) {
    const Json* choices = find_member(v, key);
    if (choices && choices->is_array() && !choices->empty()) return flatten_schema_combinators((*choices)[0]);
  }
  if (const Json* all = find_member(v, "allOf"); all && all->is_array()) {
    Json merged = Json::object();
    std::vector<std::string> required;
    for (const auto& element : *all) {
      Json flat = flatten_schema_combinators(element);
      if (!flat.is_object()) continue;
      for (auto it = flat.begin(); it != flat.end(); ++it) {
        const std::string& k = it.key();
        if (k == "allOf" || k == "anyOf" || k == "oneOf") continue;
        if (k == "required") {
          if (it->is_array())
            for (const auto& r : *it)
              if (r.is_string() && std::find(required.begin(), required.end(), r.get<std::string>()) == required.end())
                required.push_back(r.get<std::string>());
        } else if (k == "properties" && merged.contains("properties") && merged["properties"].is_object() &&
                   it->is_object()) {
          for (auto p = it->begin(); p != it->end(); ++p) merged["properties"][p.key()] = p.value();
        } else {
          merged[k] = it.value();
        }
      }
    }
    if (!required.empty()) merged["required"] = required;
    return merged;
  }
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "not" || k == "oneOf" || k == "anyOf" || k == "allOf") continue;
    if (k == "items" || (k == "additionalProperties" && it->is_object())) {
      out[k] = flatten_schema_combinators(it.value());
    } else if (k == "properties" && it->is_object()) {
      Json props = Json::object();
      for (auto p = it->begin(); p != it->end(); ++p) props[p.key()] = flatten_schema_combinators(p.value());
      out[k] = std::move(props);
    } else {
      out[k] = it.value();
    }
  }
  return out;
}

std::vector<Json> map_openrouter_tools(const std::vector<Tool>& tools) {
  std::vector<Json> out;
  for (const auto& tool : tools) {
    Json parameters = tool.function.parameters;
    sanitize_tool_schema(parameters, false);
    out.push_back(Json{{"type", tool.type},
                       {"function", Json{{"name", tool.function.name},
                                         {"description", tool.function.description},
                                         {"parameters", flatten_schema_combinators(parameters)},
                                         {"strict", false}}}});
  }
  return out;
}

namespace {

std::vector<std::string> domain_list(const Json& filtering, std::initializer_list<std::string_view> aliases) {
  std::vector<std::string> out;
  if (!filtering.is_object()) return out;
  for (auto key : aliases) {
    const Json* list = find_member(filtering, key);
    if (!list || !list->is_array()) continue;
    for (const auto& e : *list)
      if (e.is_string() && !util::trim_unicode(e.get_ref<const std::string&>()).empty())
        out.emplace_back(util::trim_unicode(e.get_ref<const std::string&>()));
    break;
  }
  return out;
}

}  // namespace

std::optional<Json> build_web_search_server_tool(const std::optional<ModelSettings>& settings,
                                                  std::string_view model_id) {
  if (!settings || !settings->web_search_enabled) return std::nullopt;
  for (std::string_view unsupported : {"embedding", "moderation", "tts", "stt"})
    if (model_id.find(unsupported) != std::string_view::npos) {
      log_provider(DevLogLevel::Debug,
                   fmt::format("[OpenRouter] Skipping web search server tool for unsupported model '{}'", model_id));
      return std::nullopt;
    }
  Json params = Json::object();
  std::optional<std::string> engine;
  if (const auto& mode = settings->web_search_mode) {
    if (*mode == "exa" || *mode == "auto" || *mode == "native" || *mode == "parallel" || *mode == "firecrawl")
      engine = *mode;
    else if (*mode == "currentProvider")
      engine = "auto";
  }
  if (engine) params["engine"] = *engine;
  params["max_results"] = std::clamp<std::uint32_t>(settings->web_search_max_results.value_or(5), 1, 25);
  if (const auto& size = settings->web_search_context_size; size && (*size == "low" || *size == "medium" || *size == "high"))
    params["search_context_size"] = *size;
  if (const auto& prompt = settings->web_search_search_prompt; prompt && !util::trim_unicode(*prompt).empty())
    log_provider(DevLogLevel::Debug, "[OpenRouter] Ignoring web_search_search_prompt because OpenRouter server tools do "
                                     "not support custom search prompts");
  if (const auto& location = settings->web_search_user_location; location && location->is_object()) {
    const Json* approx = find_member(*location, "approximate");
    const Json& source = (approx && approx->is_object()) ? *approx : *location;
    Json loc = Json::object();
    for (std::string_view key : {"city", "region", "country", "timezone"})
      if (const std::string* s = find_string(source, key); s && !util::trim_unicode(*s).empty())
        loc[std::string(key)] = std::string(util::trim_unicode(*s));
    if (!loc.empty()) {
      loc["type"] = "approximate";
      params["user_location"] = std::move(loc);
    }
  }
  if (const auto& filtering = settings->web_search_domain_filtering) {
    auto allowed = domain_list(*filtering, {"allowedDomains", "allowed_domains", "includeDomains", "include_domains"});
    auto excluded = domain_list(*filtering, {"blockedDomains", "excludedDomains", "excluded_domains", "excludeDomains",
                                             "exclude_domains"});
    if (!allowed.empty() || !excluded.empty()) {
      if (engine == "exa") {
        if (!allowed.empty()) params["allowed_domains"] = allowed;
        if (!excluded.empty()) params["excluded_domains"] = excluded;
      } else if (engine == "firecrawl") {
        log_provider(DevLogLevel::Warn,
                     "[OpenRouter] Omitting web search domain filters because Firecrawl does not support them");
      } else if (!allowed.empty()) {
        params["allowed_domains"] = allowed;
        if (!excluded.empty())
          log_provider(DevLogLevel::Warn, "[OpenRouter] Omitting excluded web search domains because this engine may "
                                          "require domain filters to be mutually exclusive");
      } else {
        params["excluded_domains"] = excluded;
      }
    }
  }
  log_provider(DevLogLevel::Debug,
               "[OpenRouter] Adding openrouter:web_search server tool with parameters=" + compact_json(params));
  return Json{{"type", "openrouter:web_search"}, {"parameters", std::move(params)}};
}

}  // namespace zarvo::providers::openrouter
