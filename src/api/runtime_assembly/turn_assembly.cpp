#include "api/runtime_assembly/turn_assembly.h"


#include "api/runtime_assembly/prompt_parts.h"
#include "api/runtime_assembly/runtime_snapshot.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<SkillDocument> default_skill_collector(const std::filesystem::path& data_dir, const SnippetStore& snippets) {
  // A database that cannot be read leaves out the linked folders' skills only.
  auto roots = load_linked_folder_skill_roots();
  return collect_skills(data_dir, roots ? *roots : std::vector<std::pair<std::string, std::filesystem::path>>{},
                        snippets);
}

}  // namespace

std::optional<std::string> resolve_turn_api_key(const ResolvedModel& model, const PersistedCustomConnection* connection,
                                                const std::optional<PersistedUser>& user) {
  if (model.provider_kind != "custom") {
    if (!user) return std::nullopt;
    return active_provider_api_key(user, model.provider_kind);
  }
  if (!connection) return std::nullopt;
  const PersistedCustomHeader* header = nullptr;
  for (const auto& h : connection->headers) {
    if (util::equals_ignore_ascii_case(h.key, "authorization")) {
      header = &h;
      break;
    }
  }
  if (!header) return std::nullopt;
  std::string text(util::trim_unicode(header->value));
  if (text.empty() || text == "api_key_not_available") return std::nullopt;
  // The scheme word alone carries no token ("Bearer " trimmed); it is no key.
  if (util::equals_ignore_ascii_case(text, "bearer")) return std::nullopt;
  if (text.size() >= 7 && util::equals_ignore_ascii_case(std::string_view(text).substr(0, 7), "bearer ")) {
    std::string token(util::trim_unicode(std::string_view(text).substr(7)));
    if (token.empty() || token == "api_key_not_available") return std::nullopt;
    return "Bearer " + token;
  }
  for (char c : text) {
    if (is_ascii_space(c)) return text;
  }
  return "Bearer " + text;
}

std::vector<std::string> trusted_write_folders(const PersistedAssistant& assistant) {
  std::vector<std::string> out;
  auto it = assistant.native_tools_settings.find("zarvo_fs_write");
  if (it == assistant.native_tools_settings.end() || !it->second.is_object()) return out;
  auto folders = it->second.find("trusted_folders");
  if (folders == it->second.end() || !folders->is_array()) return out;
  for (const auto& f : *folders) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

std::expected<json::Json, std::string> assemble_turn_runtime(const TurnAssemblyInput& in) {
  const auto& assistant = in.assistant;
  const auto& context = in.context;

  std::vector<RuntimeSubagentTarget> targets;
  if (is_native_tool_enabled(assistant, in.snippet, "zarvo_spawn_agent", true)) {
    targets = build_subagent_targets(in.assistants, assistant, context.modes);
  }
  auto skills = in.collect_skills ? in.collect_skills(in.snippets) : default_skill_collector(in.data_dir, in.snippets);
  SkillCatalog catalog = build_skill_catalog(assistant, skills, in.mentioned_paths);
  int delegation = (in.child_run ? DELEGATION_CHILD : 0) | (targets.empty() ? 0 : DELEGATION_PARENT);
  auto tools = select_turn_tools(ToolSelectionInput{assistant, in.snippet, context, delegation, catalog},
                                 in.list_mcp_tools);
  json::Json code_mode = build_mcp_code_mode_summary(context.sandbox_policy, context.modes, context.code_mode_catalog);
  auto image = select_image_generation_backend(assistant, in.user);
  std::optional<std::string> user_name = in.user ? in.user->name : std::nullopt;
  json::Json assembly = build_turn_instructions(
      TurnInstructionsInput{in.mentioned_paths, assistant, in.snippet, in.system, user_name, context, tools, code_mode,
                            image, catalog, targets, in.child_run},
      in.clock);
  json::Json estimate = build_prompt_parts(assembly, tools);
  json::Json settings =
      build_turn_settings(in.run_settings, in.snippet ? &in.snippet->settings : nullptr, assistant, in.connection,
                          in.model.model, context.modes.online);

  json::Json out = json::Json::object();
  out["model"] = in.model.model_ref;
  out["providerKind"] = in.model.provider_kind;
  if (is_codex_model(in.model)) {
    auto work = codex_work_dir(in.data_dir);
    if (!work) return std::unexpected(work.error());
    apply_codex_agent_policy(out, assistant, *work);
  }
  const json::Json& static_system = assembly["staticSystem"];
  out["system"] = static_system.is_string() && !static_system.get_ref<const std::string&>().empty()
                      ? static_system
                      : json::Json(nullptr);
  out["promptAssembly"] = std::move(assembly);
  out["tokenEstimate"] = std::move(estimate);
  out["settings"] = std::move(settings);
  out["assistantId"] = assistant.uuid;
  out["assistantName"] = assistant.name;
  out["modeScope"] = mode_scope_json(context.modes);
  if (!in.mentioned_paths.empty()) out["mentionedPaths"] = write_mentioned_paths(in.mentioned_paths);
  out["mcpCodeMode"] = std::move(code_mode);
  out["skillCatalog"] = skill_catalog_json(catalog);
  out["sandboxPolicy"] = sandbox_policy_to_json(context.sandbox_policy);
  out["trustedWriteFolders"] = trusted_write_folders(assistant);
  json::Json tool_array = json::Json::array();
  for (const auto& tool : tools) tool_array.push_back(tool_definition_json(tool));
  if (!tools.empty()) out["toolChoice"] = "auto";
  out["tools"] = std::move(tool_array);
  if (auto key = resolve_turn_api_key(in.model, in.connection, in.user)) out["apiKey"] = *key;
  if (in.user) {
    if (auto key = active_provider_api_key(in.user, "openai"); key && !blank(*key)) out["openaiApiKey"] = *key;
    auto plan = active_provider_api_key(in.user, "openrouter");
    if (!plan) plan = active_provider_api_key(in.user, "ai_plan");
    if (plan && !blank(*plan)) out["aiPlanApiKey"] = *plan;
  }
  if (image) {
    out["imageGenerationModel"] = image->model;
    out["imageGenerationApiKey"] = image->api_key;
    out["imageGenerationBackend"] = image->provider;
  }
  if (const auto* snippet = in.snippet) {
    out["snippetId"] = snippet->uuid;
    out["snippetName"] = snippet->name;
    if (snippet->description && !blank(*snippet->description)) out["snippetDescription"] = *snippet->description;
    const auto& meta = snippet->metadata;
    if (meta && meta->skill_id && !meta->skill_id->empty()) {
      out["skillId"] = *meta->skill_id;
      out["skillName"] = meta->skill_name ? *meta->skill_name : snippet->name;
      out["skillSource"] = meta->skill_source ? *meta->skill_source : "legacy-snippet";
      out["skillInvocation"] = {
          {"invocation", "api"},
          {"arguments", ""},
          {"commandName", meta->skill_command_name ? json::Json(*meta->skill_command_name) : json::Json(nullptr)},
          {"path", meta->skill_path ? json::Json(*meta->skill_path) : json::Json(nullptr)}};
    }
    if (snippet->settings.remote_action) out["remoteAction"] = {{"enabled", true}};
  }
  out["subagentTargets"] = runtime::store::runtime_subagent_targets_to_json(targets);
  out["subagents"] = json::Json::array();
  if (auto check = check_required_snapshot_keys(out); !check) return std::unexpected(check.error());
  return out;
}

}  // namespace zarvo::api
