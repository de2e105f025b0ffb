#include "runtime/streaming/tool_context_debug.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>


namespace zarvo::runtime::streaming {

namespace {

using json::Json;

const Json& member(const Json& object, std::string_view name) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(name);
  return it == object.end() ? null : *it;
}

Json text_or_null(const Json& object, std::string_view name) {
  const auto& value = member(object, name);
  return value.is_string() ? value : Json();
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

bool non_empty(const Json& object, std::string_view name) {
  const auto& value = member(object, name);
  return value.is_string() && !trim(value.get<std::string>()).empty();
}

std::size_t size_of(const Json& value) { return value.is_array() ? value.size() : 0; }

Json tool_summary(const Json& tools) {
  std::vector<std::string> names;
  std::map<std::string, std::size_t> by_server;
  std::map<std::string, std::size_t> by_source;
  std::size_t trusted = 0;
  std::size_t count = 0;
  if (tools.is_array()) {
    for (const auto& tool : tools) {
      ++count;
      const auto& name = member(member(tool, "function"), "name");
      if (name.is_string()) {
        if (auto trimmed = trim(name.get<std::string>()); !trimmed.empty()) names.push_back(std::move(trimmed));
      }
      if (member(tool, "trusted") == true) ++trusted;
      const auto& server = member(tool, "serverId");
      std::string key = server.is_string() ? trim(server.get<std::string>()) : "";
      if (key.empty()) key = "unknown";
      ++by_server[key];
      ++by_source[key == "zarvo" || key == "acp" ? "built_in" : key == "unknown" ? "unknown" : "mcp"];
    }
  }
  std::ranges::sort(names);
  return Json{{"byServerId", by_server.empty() ? Json::object() : Json(by_server)},
              {"bySource", by_source.empty() ? Json::object() : Json(by_source)},
              {"count", count},
              {"names", names.empty() ? Json::array() : Json(names)},
              {"trustedCount", trusted},
              {"untrustedCount", count - std::min(trusted, count)}};
}

Json settings_record(const Json& settings) {
  if (!settings.is_object()) return Json();
  static constexpr std::string_view MEMBERS[] = {
      "maxOutputTokens",        "temperature",        "topP",
      "topK",                   "presencePenalty",    "frequencyPenalty",
      "stopSequences",          "seed",               "maxRetries",
      "maxStepCount",           "baseUrl",            "reasoning",
      "webSearchEnabled",       "webSearchMode",      "webSearchContextSize",
      "webSearchUserLocation",  "webSearchDomainFiltering", "webSearchMaxResults",
      "webSearchSearchPrompt",  "tier",               "connectionId",
      "customHeaders",          "streamingEnabled",   "parallelToolCalls",
      "apiFormat",              "responseFormat",     "modelValue"};
  Json out = Json::object();
  for (auto name : MEMBERS) out[std::string(name)] = member(settings, name);
  // Header values often carry tokens: keep the names, mask the values.
  auto& headers = out["customHeaders"];
  if (headers.is_array()) {
    for (auto& header : headers) {
      if (header.is_object() && header.contains("value")) header["value"] = MASKED_HEADER_VALUE;
    }
  } else if (!headers.is_null()) {
    headers = Json();
  }
  return out;
}

Json sandbox_record(const Json& policy) {
  if (!policy.is_object()) return Json{{"present", false}};
  const auto& code = member(policy, "codeMode");
  const auto& filesystem = member(policy, "filesystem");
  const auto& network = member(policy, "network");
  const auto& packages = member(policy, "packages");
  const auto& commands = member(policy, "commands");
  return Json{{"allowedHostCount", size_of(member(network, "allowedHosts"))},
              {"codeModeEnabled", member(code, "enabled") == true},
              {"commandAllowlistCount", size_of(member(commands, "allowlist"))},
              {"commandsEnabled", member(commands, "enabled") == true},
              {"directMcpToolsHidden", member(code, "directMcpToolsHidden") == true},
              {"enabled", member(policy, "enabled") == true},
              {"mountCount", size_of(member(filesystem, "mounts"))},
              {"networkMode", text_or_null(network, "mode")},
              {"osHardening", text_or_null(policy, "osHardening")},
              {"packageAllowlistCount", size_of(member(packages, "allowlist"))},
              {"packagesEnabled", member(packages, "enabled") == true},
              {"present", true},
              {"runtime", "node_sidecar"},
              {"writeBacks", text_or_null(filesystem, "writeBacks")}};
}

Json prompt_assembly_record(const Json& assembly) {
  if (!assembly.is_object()) return Json{{"present", false}};
  std::map<std::string, std::size_t> by_kind;
  const auto& parts = member(assembly, "stableContextParts");
  if (parts.is_array()) {
    for (const auto& part : parts) {
      if (const auto& kind = member(part, "kind"); kind.is_string()) ++by_kind[kind.get<std::string>()];
    }
  }
  Json documents = Json::array();
  const auto& docs = member(assembly, "documents");
  if (docs.is_array()) {
    for (const auto& doc : docs) documents.push_back(member(doc, "name"));
  }
  Json folders = Json::array();
  const auto& linked = member(assembly, "linkedFolders");
  if (linked.is_array()) {
    for (const auto& folder : linked) {
      folders.push_back({{"allowWrite", member(folder, "allowWrite")},
                         {"folderType", member(folder, "folderType")},
                         {"indexedCount", member(folder, "indexedCount")},
                         {"name", member(folder, "name")}});
    }
  }
  const auto& injected = member(assembly, "injectedFiles");
  const auto& system = member(assembly, "staticSystem");
  auto binding = by_kind.find("mcp_binding_contract");
  return Json{{"currentUserPrefixPartCount", size_of(member(assembly, "currentUserPrefixParts"))},
              {"developerNoteCount", size_of(member(assembly, "developerNotes"))},
              {"documentCount", size_of(docs)},
              {"documentNames", std::move(documents)},
              {"hasInjectedFiles", injected.is_string() && !trim(injected.get<std::string>()).empty()},
              {"linkedFolderCount", size_of(linked)},
              {"linkedFolders", std::move(folders)},
              {"mcpBindingContractCount", binding == by_kind.end() ? 0 : binding->second},
              {"present", true},
              {"stableContextPartCount", size_of(parts)},
              {"stableContextPartsByKind", by_kind.empty() ? Json::object() : Json(by_kind)},
              {"staticSystemLength", system.is_string() ? system.get<std::string>().size() : 0}};
}

Json subagents_record(const Json& snapshot) {
  const auto& targets = member(snapshot, "subagentTargets");
  const auto& legacy = member(snapshot, "subagents");
  Json names = Json::array();
  for (const auto* list : {&targets, &legacy}) {
    if (!list->is_array()) continue;
    for (const auto& entry : *list) {
      const auto& name = member(entry, "assistantName");
      names.push_back(name.is_string() ? name : member(entry, "assistantId"));
    }
  }
  return Json{{"count", std::max(size_of(targets), size_of(legacy))},
              {"legacySnapshotCount", size_of(legacy)},
              {"names", std::move(names)},
              {"targetCount", size_of(targets)}};
}

}  // namespace

json::Json build_tool_context_debug(const json::Json& snapshot) {
  const auto summary = tool_summary(member(snapshot, "tools"));
  const auto& code_mode = member(snapshot, "mcpCodeMode");
  const auto& system = member(snapshot, "system");
  const auto& folders = member(snapshot, "trustedWriteFolders");
  auto limit = [&](std::string_view name) {
    const auto& value = member(snapshot, name);
    return value.is_number_unsigned() ? value : Json();
  };
  return Json{
      {"assistant",
       {{"assistantId", text_or_null(snapshot, "assistantId")},
        {"assistantName", text_or_null(snapshot, "assistantName")},
        {"delegationAgentId", text_or_null(snapshot, "delegationAgentId")}}},
      {"skill",
       {{"skillId", text_or_null(snapshot, "skillId")},
        {"skillInvocation", member(snapshot, "skillInvocation")},
        {"skillName", text_or_null(snapshot, "skillName")},
        {"skillSource", text_or_null(snapshot, "skillSource")}}},
      {"model", member(snapshot, "model").is_string() ? member(snapshot, "model") : Json("")},
      {"providerKind", text_or_null(snapshot, "providerKind")},
      {"modeScope", member(snapshot, "modeScope")},
      {"system",
       {{"length", system.is_string() ? system.get<std::string>().size() : 0}, {"present", non_empty(snapshot, "system")}}},
      {"settings", settings_record(member(snapshot, "settings"))},
      {"toolChoice", member(snapshot, "toolChoice")},
      {"directTools", summary},
      {"tools", summary},
      {"mcpCodeMode", code_mode.is_object() ? code_mode
                                            : Json{{"enabled", false},
                                                   {"serverCount", 0},
                                                   {"servers", Json::array()},
                                                   {"toolCount", 0}}},
      {"sandbox", sandbox_record(member(snapshot, "sandboxPolicy"))},
      {"sandboxPolicy", member(snapshot, "sandboxPolicy").is_object() ? member(snapshot, "sandboxPolicy") : Json()},
      {"trustedWriteFolders",
       {{"count", size_of(folders)}, {"paths", folders.is_array() ? folders : Json()}}},
      {"credentials",
       {{"hasAiPlanApiKey", non_empty(snapshot, "aiPlanApiKey")},
        {"hasApiKey", non_empty(snapshot, "apiKey")},
        {"hasImageGenerationApiKey", non_empty(snapshot, "imageGenerationApiKey")},
        {"hasOpenAIApiKey", non_empty(snapshot, "openaiApiKey")}}},
      {"limits", {{"contextWindow", limit("contextWindow")}, {"outputLimit", limit("outputLimit")}}},
      {"promptAssembly", prompt_assembly_record(member(snapshot, "promptAssembly"))},
      {"subagents", subagents_record(snapshot)}};
}

}  // namespace zarvo::runtime::streaming
