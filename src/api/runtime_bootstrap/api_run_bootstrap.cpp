#include "api/runtime_bootstrap/api_run_bootstrap.h"


#include <fmt/format.h>

#include "commands/conversations/conversation_changes.h"
#include "database/app_database.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = util::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<std::string, std::string> ensure_api_conversation(database::Connection& db,
                                                                const std::optional<std::string>& conversation_id,
                                                                const std::string& assistant_uuid) {
  if (auto id = trimmed(conversation_id)) {
    auto statement = db.prepare("SELECT uuid FROM conversations WHERE uuid = ?1 LIMIT 1");
    auto fail = [&](const database::DbError& e) {
      return std::unexpected(fmt::format("failed to check API conversation {}: {}", *id, e.text()));
    };
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind(1, *id); !bound) return fail(bound.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (*row == database::StepResult::Row) return *id;
  }
  commands::conversations::NewConversation conversation;
  conversation.name = "API Conversation";
  conversation.assistant_uuid = assistant_uuid;
  auto created = commands::conversations::insert_conversation(db, conversation);
  if (!created) return std::unexpected(created.error());
  return created->uuid;
}

}  // namespace

std::expected<ChatRequest, std::string> read_chat_request(const json::Json& body) {
  return json::read<ChatRequest>(body);
}

std::string normalize_provider_name(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  return lower == "openrouter" ? "custom" : lower;
}

std::expected<ApiModelRef, std::string> parse_api_model_ref(std::string_view text) {
  auto make = [](std::string provider, std::string_view id) {
    return ApiModelRef{provider, std::string(id), provider + ":" + std::string(id)};
  };
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    std::string provider = normalize_provider_name(text.substr(0, colon));
    for (auto known : {"openai", "anthropic", "gemini", "xai", "groq", "custom"}) {
      if (provider == known) return make(provider, text.substr(colon + 1));
    }
  }
  std::string lower = util::ascii_lower(text);
  auto fail = std::unexpected(fmt::format("failed to infer provider for model {}", text));
  if (util::utf8_char_count(text) <= 1) return fail;
  if (lower.starts_with("custom-connection-")) return make("custom", text);
  if (lower.starts_with("claude-")) return make("anthropic", text);
  if (lower.starts_with("gemini-")) return make("gemini", text);
  if (lower.starts_with("grok-") || lower.starts_with("xai/")) return make("xai", text);
  if (lower.starts_with("llama-") || lower.starts_with("deepseek-r1-distill-") || lower.starts_with("moonshotai/") ||
      lower == "openai/gpt-oss-120b") {
    return make("groq", text);
  }
  for (auto prefix : {"gpt-", "o1", "o3", "o4", "chatgpt-"}) {
    if (lower.starts_with(prefix)) return make("openai", text);
  }
  return fail;
}

std::expected<ApiRunBootstrap, std::string> prepare_api_run(const std::filesystem::path& data_dir,
                                                            const ChatRequest& request,
                                                            const std::optional<std::string>& conversation_id) {
  auto assistants_file = read_optional_json_file<AssistantStore>(data_dir, ASSISTANTS_STORE);
  if (!assistants_file) return std::unexpected(assistants_file.error());
  if (!*assistants_file || (*assistants_file)->state.empty()) {
    return std::unexpected(std::string("No assistants are available for the HTTP API."));
  }
  const auto& assistants = (*assistants_file)->state;
  const PersistedAssistant* assistant = nullptr;
  if (auto id = trimmed(request.agent_id)) {
    if (auto it = assistants.find(util::ascii_lower(*id)); it != assistants.end()) assistant = &it->second;
    for (auto it = assistants.begin(); !assistant && it != assistants.end(); ++it) {
      if (util::equals_ignore_ascii_case(it->second.uuid, *id) || util::equals_ignore_ascii_case(it->second.name, *id)) assistant = &it->second;
    }
    // A named agent that does not exist must not quietly run another one.
    if (!assistant) return std::unexpected(fmt::format("agent `{}` not found for the HTTP API", *id));
  } else {
    for (const auto& [key, a] : assistants) {
      if (a.uuid == "zarvo" || util::equals_ignore_ascii_case(a.name, "zarvo")) {
        assistant = &a;
        break;
      }
    }
    if (!assistant) assistant = &assistants.begin()->second;
  }
  if (assistant->acp.enabled) {
    return std::unexpected(std::string("ACP assistants are not supported by the native HTTP runtime path."));
  }
  auto connections_file = read_optional_json_file<CustomConnections>(data_dir, CUSTOM_CONNECTIONS_STORE);
  if (!connections_file) return std::unexpected(connections_file.error());
  auto snippets_file = read_optional_json_file<SnippetStore>(data_dir, SNIPPETS_STORE);
  if (!snippets_file) return std::unexpected(snippets_file.error());

  ApiRunBootstrap out;
  out.assistant = *assistant;
  out.request = request;
  if (auto name = trimmed(request.snippet_id)) {
    auto not_found = std::unexpected(fmt::format("snippet or skill not found for API request: {}", *name));
    if (!*snippets_file || (*snippets_file)->state.empty()) return not_found;
    const auto& snippets = (*snippets_file)->state;
    const PersistedSnippet* snippet = nullptr;
    if (auto it = snippets.find(*name); it != snippets.end()) snippet = &it->second;
    for (auto it = snippets.begin(); !snippet && it != snippets.end(); ++it) {
      const auto& s = it->second;
      bool command = s.metadata && s.metadata->skill_command_name && util::equals_ignore_ascii_case(*s.metadata->skill_command_name, *name);
      if (util::equals_ignore_ascii_case(s.uuid, *name) || util::equals_ignore_ascii_case(s.name, *name) || command) snippet = &s;
    }
    if (!snippet) return not_found;
    if (snippet->metadata && snippet->metadata->user_invocable == false) {
      return std::unexpected(fmt::format("snippet or skill `{}` is hidden from direct invocation", *name));
    }
    out.snippet = *snippet;
  }
  std::string model_text = assistant->model;
  if (request.model) model_text = *request.model;
  else if (out.snippet && trimmed(out.snippet->model)) model_text = *trimmed(out.snippet->model);
  auto model = parse_api_model_ref(model_text);
  if (!model) return std::unexpected(model.error());
  out.model = *model;
  if (model->provider == "custom") {
    CustomConnections none;
    auto connection = resolve_custom_connection_for_model(*connections_file ? (*connections_file)->state : none,
                                                          model->model_id);
    if (!connection) return std::unexpected(connection.error());
    out.connection = std::move(*connection);
  }
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto conversation = ensure_api_conversation(*db, conversation_id, assistant->uuid);
  if (!conversation) return std::unexpected(conversation.error());
  out.conversation_id = std::move(*conversation);
  return out;
}

json::Json bootstrap_api_runtime(const ApiRunBootstrap& b) {
  const auto& r = b.request;
  json::Json seed = {{"schemaVersion", 1},
                     {"assistant", {{"id", b.assistant.uuid}}},
                     {"model", {{"provider", b.model.provider}, {"id", b.model.model_id}, {"snapshotId", b.model.model_ref}}}};
  if (r.system) seed["system"] = *r.system;
  if (b.snippet) seed["snippet"] = {{"id", b.snippet->uuid}};
  json::Json modes = json::Json::object();
  if (r.mcp_mode) modes["mcpTools"] = *r.mcp_mode;
  if (r.docs_mode) modes["documents"] = *r.docs_mode;
  if (r.memory_mode) modes["memory"] = *r.memory_mode;
  if (r.history_mode) modes["history"] = *r.history_mode;
  if (r.image_mode) modes["imageGeneration"] = *r.image_mode;
  if (!modes.empty()) seed["modes"] = std::move(modes);
  if (r.online_mode) seed["webSearch"] = {{"enabled", *r.online_mode}};
  json::Json settings = json::Json::object();
  if (r.temperature) settings["temperature"] = static_cast<double>(*r.temperature);
  if (r.max_tokens && *r.max_tokens != 0) settings["maxOutputTokens"] = *r.max_tokens;
  if (!settings.empty()) seed["modelSettings"] = std::move(settings);
  if (b.connection) seed["providerSettings"] = {{"connectionId", b.connection->id}};
  return seed;
}

}  // namespace zarvo::api
