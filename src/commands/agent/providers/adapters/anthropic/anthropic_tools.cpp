/*
 * Builds the tool-related values of a request from the call's tools, options and tool choice. The
 * caller's tools are mapped first, the server web search is appended if the settings and the model
 * allow it, and the cache mark is put on whichever tool ended up last. The tool choice is
 * translated separately and needs to know whether that list came out non-empty. A further step
 * narrows the choice for calls with thinking; it does not check for thinking itself, so it must be
 * applied only to those.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_tools.h"

#include <array>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_messages.h"
#include "commands/agent/providers/provider_log.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// These are matched as substrings, so "claude-opus-4" also accepts "claude-opus-4-1" or an id with
// a provider prefix. A new entry should be long enough not to match unrelated models.
constexpr std::array<std::string_view, 5> web_search_models = {"claude-opus-4", "claude-sonnet-4", "claude-3-7-sonnet",
                                                               "claude-3-5-sonnet", "claude-3-5-haiku"};
constexpr std::uint32_t default_max_uses = 5;

// The string elements of filter[key] when it is an array (empty texts kept).
Json domain_list(const Json& filter, std::string_view key) {
  // A missing key, a value of another type and a list without strings all end as an empty array,
  // which the caller takes as "no filter".
  Json out = Json::array();
  auto it = filter.find(key);
  if (it == filter.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element);
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + json::quoted(*text) + ")" : "None";
}

}  // namespace

bool is_web_search_capable_model(std::string_view model) {
  for (auto m : web_search_models)
    if (model.find(m) != std::string_view::npos) return true;
  return false;
}

Json build_web_search_tool(const ModelSettings& settings) {
  // The setting named for results is sent as max_uses, which limits how many searches the server
  // may run, not how many hits each returns.
  Json tool{{"type", web_search_tool_type},
            {"name", "web_search"},
            {"max_uses", settings.web_search_max_results.value_or(default_max_uses)}};
  if (settings.web_search_domain_filtering && settings.web_search_domain_filtering->is_object()) {
    const Json& filter = *settings.web_search_domain_filtering;
    // An empty list is left out altogether, so the tool carries no domain key instead of an empty
    // one.
    if (auto allowed = domain_list(filter, "allowedDomains"); !allowed.empty()) tool["allowed_domains"] = allowed;
    if (auto blocked = domain_list(filter, "blockedDomains"); !blocked.empty()) tool["blocked_domains"] = blocked;
  }
  if (settings.web_search_user_location && settings.web_search_user_location->is_object()) {
    const Json& location = *settings.web_search_user_location;
    auto nested = location.find("approximate");
    // The location may be wrapped in an "approximate" object or given flat; the wrapper wins when
    // it is an object, and its siblings are then ignored.
    const Json& source = (nested != location.end() && nested->is_object()) ? *nested : location;
    Json out = Json::object();
    for (std::string_view key : {"city", "region", "country", "timezone"}) {
      auto it = source.find(key);
      if (it != source.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        out[std::string(key)] = *it;
    }
    // The type is added only once a usable field was found, otherwise it alone would make the
    // object non-empty. {"city": "", "country": "DE"} gives country and type, while {"city": ""}
    // gives no user_location at all.
    if (!out.empty()) {
      out["type"] = "approximate";
      tool["user_location"] = std::move(out);
    }
  }
  return tool;
}

std::vector<Json> build_anthropic_tools(const ProviderCallConfig& call, std::string_view model) {
  std::vector<Json> tools;
  if (call.tools) {
    Json mapped = map_tools_to_anthropic(*call.tools);
    for (auto& tool : mapped) tools.push_back(std::move(tool));
  }
  if (call.options) {
    const auto& settings = *call.options;
    bool capable = is_web_search_capable_model(model);
    // An unset web_search_mode compares unequal to "native", so the search stays off unless the
    // mode was chosen explicitly.
    bool add = settings.web_search_enabled && settings.web_search_mode == "native" && capable;
    log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] Web search check: {} (enabled={}, mode={}, capable={})",
                                                 add, settings.web_search_enabled,
                                                 debug_optional(settings.web_search_mode), capable));
    if (add) {
      log_provider(DevLogLevel::Debug, "[Anthropic] Adding web_search_20250305 tool with cache_control");
      tools.push_back(build_web_search_tool(settings));
    }
  }
  // A cache breakpoint covers the request up to and including the marked block, so one mark on the
  // last tool takes in the whole list. This must stay after the web search is appended, or that
  // tool would fall outside the cached part.
  if (!tools.empty() && tools.back().is_object()) {
    tools.back()[std::string(cache_control_key)] = ephemeral_cache_control();
    log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] Added cache_control to last tool (total: {})", tools.size()));
  }
  log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] Built {} tools with cache support", tools.size()));
  return tools;
}

// Without tools no choice is produced, whatever the caller asked for. A value that is not a string
// is taken as already in Anthropic's form and returned unchanged.
std::optional<Json> build_anthropic_tool_choice(const ProviderCallConfig& call, bool has_tools) {
  if (!has_tools || !call.tool_choice) return std::nullopt;
  const Json& choice = *call.tool_choice;
  if (!choice.is_string()) return choice;
  const auto& text = choice.get_ref<const std::string&>();
  if (text == "auto") return Json{{"type", "auto"}};
  if (text == "any") return Json{{"type", "any"}};
  // A string holding "{" is passed through as the caller wrote it.
  if (text.find('{') != std::string::npos) return choice;
  // Any remaining string is taken as the name of a tool to force: "read_file" becomes {"type":
  // "tool", "name": "read_file"}.
  return Json{{"type", "tool"}, {"name", text}};
}

// An absent choice stays absent. Whatever is not an object of type "auto" or "none" is replaced by
// "auto", so {"type": "any"}, a forced tool and a plain string all lose their force.
std::optional<Json> restrict_tool_choice_for_thinking(std::optional<Json> choice) {
  if (!choice) return choice;
  if (choice->is_object()) {
    auto type = choice->find("type");
    if (type != choice->end() && type->is_string() &&
        (type->get_ref<const std::string&>() == "auto" || type->get_ref<const std::string&>() == "none"))
      return choice;
  }
  return Json{{"type", "auto"}};
}

}  // namespace zarvo::providers::anthropic
