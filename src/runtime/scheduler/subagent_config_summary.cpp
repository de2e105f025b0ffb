/*
 * Boils a run's configuration snapshot down to a JSON account fit for a log. The entry point reads
 * each setting through a lookup that accepts a camelCase or snake_case name and yields null when
 * neither is there. Small converters then turn the value into trimmed text, a count, a boolean or
 * null, so malformed input gives a fallback and not an exception. Tools, sandbox policy and prompt
 * assembly have their own summaries, while some values, such as limits and tool choice, are copied
 * unchanged. API keys are reduced to booleans, and the values of custom headers are overwritten in
 * a copy of the settings.
 */
#include "runtime/scheduler/subagent_config_summary.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "runtime/streaming/tool_context_debug.h"
#include "util/text.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;

// Gives the lookup below something to refer to when a member is absent. The object is never
// deleted, so the reference stays valid for the life of the process.
const Json& null_json() {
  static const Json* value = new Json();
  return *value;
}

// The member under `first`, else under `second`: a camelCase member of the
// wrong type hides its snake_case alias.
const Json& member(const Json& object, std::string_view first, std::string_view second = {}) {
  // The result refers into the object passed in, or to the shared null, so the snapshot must
  // outlive it. Calls can be nested, because a null or non-object parent simply gives null again.
  if (!object.is_object()) return null_json();
  if (auto found = object.find(std::string(first)); found != object.end()) return *found;
  if (second.empty()) return null_json();
  if (auto found = object.find(std::string(second)); found != object.end()) return *found;
  return null_json();
}

// Blank text counts as absent: "  " gives nothing and " gpt " gives "gpt". The result is a copy,
// so it does not depend on the JSON value.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto trimmed = util::trim_unicode(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json text_json(const Json& value) {
  auto text = text_of(value);
  return text ? Json(*text) : Json();
}

// The size check matters because size() on an object counts its members and on a string or number
// returns 1; anything but an array must count as 0.
std::size_t count_of(const Json& value) { return value.is_array() ? value.size() : 0; }

Json boolean_or_null(const Json& value) { return value.is_boolean() ? value : Json(); }

// Counts each entry of the array, even one that is not an object: such an entry has no name, falls
// under "unknown" and is not trusted. So names can be shorter than count, while the server and
// source tallies each add up to it.
Json tool_summary(const Json& tools) {
  std::vector<std::string> names;
  std::map<std::string, std::int64_t> by_server;
  std::map<std::string, std::int64_t> by_source;
  std::int64_t trusted = 0;
  if (tools.is_array()) {
    for (const auto& tool : tools) {
      if (auto name = text_of(member(member(tool, "function"), "name"))) names.push_back(*name);
      auto server = text_of(member(tool, "serverId", "server_id")).value_or("unknown");
      ++by_server[server];
      // Servers "zarvo", "acp", "files" and one tool without a server id give built_in 2, mcp 1
      // and unknown 1.
      ++by_source[server == "zarvo" || server == "acp" ? "built_in" : server == "unknown" ? "unknown" : "mcp"];
      // Only a JSON true counts; the string "true" or the number 1 leaves the tool among the
      // untrusted.
      if (member(tool, "trusted") == Json(true)) ++trusted;
    }
  }
  // Sorted so that the same set of tools logs the same list whatever order the snapshot holds them
  // in.
  std::stable_sort(names.begin(), names.end());
  const auto count = static_cast<std::int64_t>(count_of(tools));
  Json out = Json::object();
  out["count"] = count;
  out["names"] = names;
  out["byServerId"] = by_server;
  out["bySource"] = by_source;
  out["trustedCount"] = trusted;
  out["untrustedCount"] = count - trusted;
  return out;
}

Json sandbox_summary(const Json& policy) {
  // Only null means absent. A policy of another wrong type, such as a string, is reported as
  // present with null fields and zero counts.
  if (policy.is_null()) return Json{{"present", false}};
  const auto& filesystem = member(policy, "filesystem");
  const auto& network = member(policy, "network");
  const auto& code = member(policy, "codeMode", "code_mode");
  const auto& packages = member(policy, "packages");
  const auto& commands = member(policy, "commands");
  Json out = Json::object();
  out["present"] = true;
  out["enabled"] = boolean_or_null(member(policy, "enabled"));
  out["runtime"] = text_json(member(policy, "runtime"));
  out["osHardening"] = text_json(member(policy, "osHardening", "os_hardening"));
  out["codeModeEnabled"] = boolean_or_null(member(code, "enabled"));
  out["directMcpToolsHidden"] = boolean_or_null(member(code, "directMcpToolsHidden", "direct_mcp_tools_hidden"));
  out["mountCount"] = count_of(member(filesystem, "mounts"));
  out["writeBacks"] = text_json(member(filesystem, "writeBacks", "write_backs"));
  out["networkMode"] = text_json(member(network, "mode"));
  out["allowedHostCount"] = count_of(member(network, "allowedHosts", "allowed_hosts"));
  out["packagesEnabled"] = boolean_or_null(member(packages, "enabled"));
  out["packageAllowlistCount"] = count_of(member(packages, "allowlist"));
  out["commandsEnabled"] = boolean_or_null(member(commands, "enabled"));
  out["commandAllowlistCount"] = count_of(member(commands, "allowlist"));
  return out;
}

Json prompt_assembly_summary(const Json& assembly) {
  if (assembly.is_null()) return Json{{"present", false}};
  const auto& static_system = member(assembly, "staticSystem", "static_system");
  const auto& documents = member(assembly, "documents");
  Json document_names = Json::array();
  // Documents without a usable name are left out of the names but still counted, so documentCount
  // can exceed the length of documentNames.
  if (documents.is_array()) {
    for (const auto& document : documents) {
      if (auto name = text_of(member(document, "name"))) document_names.push_back(*name);
    }
  }
  const auto& folders = member(assembly, "linkedFolders", "linked_folders");
  Json folder_list = Json::array();
  if (folders.is_array()) {
    for (const auto& folder : folders) {
      const auto& name = member(folder, "name");
      const auto& type = member(folder, "folderType", "folder_type");
      const auto& indexed = member(folder, "indexedCount", "indexed_count");
      Json entry = Json::object();
      entry["name"] = name.is_string() ? name : Json();
      entry["folderType"] = type.is_string() ? type : Json();
      // Keeps a non-negative integer and turns -1, 2.5 or "3" into null. The unsigned test comes
      // first because an unsigned value above the int64 range could turn negative in the
      // conversion.
      entry["indexedCount"] =
          indexed.is_number_unsigned() || (indexed.is_number_integer() && indexed.get<std::int64_t>() >= 0) ? indexed
                                                                                                           : Json();
      entry["allowWrite"] = boolean_or_null(member(folder, "allowWrite", "allow_write"));
      folder_list.push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out["present"] = true;
  // The length in bytes of the untrimmed string, unlike the system length in the main summary: "
  // hi " counts 4 here and 2 there.
  out["staticSystemLength"] = static_system.is_string() ? static_system.get_ref<const std::string&>().size() : 0;
  out["developerNoteCount"] = count_of(member(assembly, "developerNotes", "developer_notes"));
  out["stableContextPartCount"] = count_of(member(assembly, "stableContextParts", "stable_context_parts"));
  out["currentUserPrefixPartCount"] =
      count_of(member(assembly, "currentUserPrefixParts", "current_user_prefix_parts"));
  out["hasInjectedFiles"] = text_of(member(assembly, "injectedFiles", "injected_files")).has_value();
  out["documentCount"] = count_of(documents);
  out["documentNames"] = std::move(document_names);
  out["linkedFolderCount"] = count_of(folders);
  out["linkedFolders"] = std::move(folder_list);
  return out;
}

// Settings are copied as they stand, except that custom header values often
// carry tokens: the log keeps the header names and masks the values.
Json masked_settings(const Json& settings) {
  // Works on a copy, so the caller's snapshot keeps its real header values.
  Json out = settings;
  if (!out.is_object()) return out;
  auto headers = out.find("customHeaders");
  if (headers == out.end() || !headers->is_array()) return out;
  for (auto& header : *headers) {
    // Assigning through [] would create the member, so the check keeps a header without a value
    // from appearing to have one.
    if (header.is_object() && header.contains("value")) header["value"] = streaming::MASKED_HEADER_VALUE;
  }
  return out;
}

}  // namespace

Json summarize_subagent_config_snapshot(const Json& snapshot) {
  Json out = Json::object();
  out["assistant"] = Json{{"assistantId", text_json(member(snapshot, "assistantId", "assistant_id"))},
                          {"assistantName", text_json(member(snapshot, "assistantName", "assistant_name"))},
                          {"delegationMode", text_json(member(snapshot, "delegationMode", "delegation_mode"))}};
  out["model"] = text_json(member(snapshot, "model"));
  // The two names are tried as separate texts, so a blank or wrongly typed providerKind still
  // falls back to provider, which the plain two-name lookup would not do.
  auto provider = text_of(member(snapshot, "providerKind", "provider_kind"));
  if (!provider) provider = text_of(member(snapshot, "provider"));
  out["providerKind"] = provider ? Json(*provider) : Json();
  out["modeScope"] = member(snapshot, "modeScope", "mode_scope");
  auto system = text_of(member(snapshot, "system"));
  out["system"] = Json{{"present", system.has_value()}, {"length", system ? system->size() : 0}};
  out["settings"] = masked_settings(member(snapshot, "settings"));
  out["toolChoice"] = member(snapshot, "toolChoice", "tool_choice");
  const auto& tools = member(snapshot, "tools");
  out["directTools"] = tool_summary(tools);
  out["tools"] = tool_summary(tools);
  const auto& code_mode = member(snapshot, "mcpCodeMode", "mcp_code_mode");
  // The fallback has the shape of a disabled code mode, so a reader of the log finds an object
  // here even when the snapshot has none.
  out["mcpCodeMode"] = code_mode.is_object()
                           ? code_mode
                           : Json{{"enabled", false}, {"serverCount", 0}, {"toolCount", 0}, {"servers", Json::array()}};
  const auto& sandbox = member(snapshot, "sandboxPolicy", "sandbox_policy");
  out["sandbox"] = sandbox_summary(sandbox);
  // The whole policy is kept beside its summary, since the summary gives only counts for mounts,
  // hosts and allowlists.
  out["sandboxPolicy"] = sandbox;
  Json paths = Json::array();
  const auto& folders = member(snapshot, "trustedWriteFolders", "trusted_write_folders");
  if (folders.is_array()) {
    for (const auto& path : folders) {
      if (path.is_string()) paths.push_back(path);
    }
  }
  // The count covers only the string entries kept in paths, so ["/a", 5] gives 1; the subagent
  // count below takes in all entries.
  out["trustedWriteFolders"] = Json{{"count", paths.size()}, {"paths", paths}};
  // Tells whether a key holds non-blank text without handing out the text itself; keep credentials
  // behind this helper so that only booleans reach the log.
  auto has_text = [&](std::string_view camel, std::string_view snake) {
    return text_of(member(snapshot, camel, snake)).has_value();
  };
  out["credentials"] = Json{{"hasApiKey", has_text("apiKey", "api_key")},
                            {"hasImageGenerationApiKey", has_text("imageGenerationApiKey", "image_generation_api_key")},
                            {"hasOpenAIApiKey", has_text("openaiApiKey", "openai_api_key")},
                            {"hasAiPlanApiKey", has_text("aiPlanApiKey", "ai_plan_api_key")}};
  out["limits"] = Json{{"contextWindow", member(snapshot, "contextWindow", "context_window")},
                       {"outputLimit", member(snapshot, "outputLimit", "output_limit")}};
  out["promptAssembly"] = prompt_assembly_summary(member(snapshot, "promptAssembly", "prompt_assembly"));
  const auto& subagents = member(snapshot, "subagents");
  Json names = Json::array();
  if (subagents.is_array()) {
    for (const auto& subagent : subagents) {
      // The name is preferred and the id stands in for it. A subagent with neither is counted but
      // not named.
      auto name = text_of(member(subagent, "assistantName", "assistant_name"));
      if (!name) name = text_of(member(subagent, "assistantId", "assistant_id"));
      if (name) names.push_back(*name);
    }
  }
  out["subagents"] = Json{{"count", count_of(subagents)}, {"names", names}};
  return out;
}

}  // namespace zarvo::runtime::scheduler
