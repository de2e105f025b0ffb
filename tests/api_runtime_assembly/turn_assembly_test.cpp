#include "api/runtime_assembly/turn_assembly.h"

#include <time.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/runtime_assembly/runtime_snapshot.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

constexpr std::string_view kAssistants = R"({"state":{
  "a1":{"uuid":"a1","name":"Research Bot","model":"anthropic:claude-x",
        "prompt":"You are {{AI_NAME}} helping {{-USER_NAME-}} on {{CURRENT_DATE}}.",
        "defaultMcp":true,"defaultMemory":true,"maxTokens":-1,
        "nativeTools":{"zarvo_artifact_create":{}},
        "native_tools_settings":{"zarvo_fs_write":{"trusted_folders":["docs",3,"notes"]},
                                 "zarvo_artifact_create":{"network_mode":"allowlist","allowed_hosts":["cdn.example","cdn.example"]}},
        "mcp_settings":[{"id":"srv","enabled":true}],
        "imageGeneration":{"enabled":true},
        "snippets":[{"uuid":"s1"}]},
  "b2":{"uuid":"b2","name":"Writer","description":"Writes drafts","model":"gpt-4o","prompt":"w","defaultDocs":true},
  "c3":{"uuid":"c3","name":"Agent C","model":"gpt-4o","prompt":"c","acp":{"enabled":true}}}})";

constexpr std::string_view kUser = R"({"state":{"name":" Ann ","theme":"dark","apiKeys":{
  "anthropic":{"key":"sk-ant-1","active":true},"gemini":{"key":"g-1","active":true},
  "openai":{"key":"sk-oa","active":false},"ai_plan":{"key":"plan-1","active":true}}}})";

constexpr std::string_view kSnippets = R"({"state":{"s1":{"uuid":"s1","name":"Summarize","description":"Short summary",
  "prompt":"Summarize for {{USER_NAME}}.","settings":{"temperature":0.5},
  "metadata":{"skillId":"","skillCommandName":"summarize"}},
  "s2":{"uuid":"s2","name":"Post","prompt":"Post it.","settings":{"remoteAction":true}}}})";

class TurnAssemblyTest : public ::testing::Test {
 protected:
  TurnAssemblyTest() : tz_("TZ", "UTC") {
    ::tzset();
    write(ASSISTANTS_STORE, kAssistants);
    write(USER_STORE, kUser);
    write(SNIPPETS_STORE, kSnippets);
    auto loaded = load_settings_stores(dir_.path());
    EXPECT_TRUE(loaded) << loaded.error();
    stores_ = std::move(*loaded);
    context_.modes = ModeScope{false, true, false, true, false, false};
    // The run of a1 without the sandbox: its MCP tools are offered directly.
    context_.sandbox_policy.enabled = false;
    context_.artifacts = {{"art1", "Chart", "html", "artifacts/art1/index.html", "h1", "2026-03-01T00:00:00Z"}};
    context_.artifact_network_policy = artifact_tool_network_policy(stores_.assistants.at("a1").native_tools_settings);
    mentioned_ = {{std::nullopt, std::nullopt, "artifacts\\art1//index.html", "artifacts", false, "My <chart>"}};
  }
  ~TurnAssemblyTest() override { ::tzset(); }

  void write(std::string_view name, std::string_view text) { std::ofstream(dir_.path() / name) << text; }

  TurnAssemblyInput input(const ResolvedModel& model, const PersistedSnippet* snippet = nullptr) {
    TurnAssemblyInput in{dir_.path(), mentioned_,      RunSettings{}, std::nullopt,         stores_.assistants.at("a1"),
                         stores_.assistants, stores_.snippets, model,    snippet,        nullptr,
                         stores_.user,       context_};
    in.list_mcp_tools = [] {
      return std::vector<McpToolInfo>{{"zarvo_fs_write", "replaced write", std::nullopt, std::nullopt, "srv"},
                                      {"lookup", "Look up", std::nullopt, std::nullopt, "srv"},
                                      {"other", "Elsewhere", std::nullopt, std::nullopt, "off-server"}};
    };
    in.collect_skills = [](const SnippetStore& snippets) { return collect_skills(std::nullopt, {}, snippets); };
    in.clock = LocalClock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{14} +
                              std::chrono::minutes{7} + std::chrono::seconds{9},
                          "UTC"};
    return in;
  }

  testing::TempDir dir_;
  testing::ScopedEnv tz_;
  SettingsStores stores_;
  TurnPromptContext context_;
  std::vector<RuntimeMentionedPath> mentioned_;
  ResolvedModel model_{"anthropic", "claude-x", "anthropic:claude-x"};
};

constexpr std::string_view kGoldenPromptAssembly = R"GOLDEN({
  "artifactNetworkPolicy": {
    "allowedHosts": [
      "cdn.example"
    ],
    "mode": "allowlist"
  },
  "artifacts": [
    {
      "contentHash": "h1",
      "id": "art1",
      "sourcePath": "artifacts/art1/index.html",
      "title": "Chart",
      "type": "html",
      "updatedAt": "2026-03-01T00:00:00Z"
    }
  ],
  "currentUserPrefixParts": [
    {
      "content": "Current user activity:\n- Local date/time: 2026-03-05 14:07, Thursday\n- Time zone: UTC\nUse this when interpreting relative dates, weekdays, and time-sensitive requests in the current turn.",
      "kind": "user_activity"
    }
  ],
  "developerNotes": [
    {
      "content": "Online/web mode: disabled.\nMCP tools mode: enabled.\nDocument tools mode: disabled.\nMemory mode: enabled.\nHistory mode: disabled.\nImage generation: enabled (zarvo_image_create_or_edit is callable this turn).\nFor user requests to create, draw, generate, render, or edit a raster image, call zarvo_image_create_or_edit directly. Do not delegate or offer inline SVG unless the user explicitly asks for delegation, SVG, or code.\nImage generation backend for this turn: Gemini · gemini-3.1-flash-lite-image.\nzarvo_image_create_or_edit supports provider-neutral options: aspect_ratio, image_size, quality, output_format, output_compression, background, moderation, and count. Use them only when the user asks for those properties; otherwise omit them.\nDirectly callable tool schemas supplied for this turn: 11.\nTrusted directly callable tools: 10.\nNode Sandbox MCP code mode: disabled.\nThe actual tool schema list is authoritative. This note only records user/tool toggle state for this request.",
      "name": "tool_state"
    },
    {
      "content": "<mentioned_paths>\nThese are virtual Zarvo file paths explicitly mentioned by the user in the current message. They are scoped to the active assistant; available tool results remain authoritative if a path moved or was removed.\n  <path type=\"file\" source=\"artifact\" mount=\"artifacts\" writable=\"true\" title=\"My &lt;chart&gt;\">artifacts/art1/index.html</path>\n</mentioned_paths>\nzarvo_bash is just-bash, a constrained virtual shell for file inspection and simple text edits. Allowed command surface for this tool: pwd, ls, cat, head, tail, wc, find, rg, grep, sed, awk, sort, uniq, tr, cut, paste, printf, echo, cp, mv, rm, mkdir, touch, jq, and diff. Files are under /input, /work, /output, /tmp, and linked folders under /mnt/<mount>; writable mount edits become reviewable write-back diffs. For JavaScript or MCP batching, use zarvo_node_sandbox_execute.\nWhen zarvo_bash is available, inspect and edit mentioned linked-folder paths through the corresponding /mnt/<mount> sandbox mount. Otherwise use zarvo_fs_read for file mentions, zarvo_fs_search for folder mentions, and zarvo_fs_write only for writable linked-folder or artifact paths when the user asks for changes.\nArtifact mentions: the rendered preview is generated from the .html file at the given path. To modify the artifact, use zarvo_fs_read on that path and zarvo_fs_write to apply changes. Do NOT call zarvo_artifact_create. The preview re-renders automatically when the source changes.",
      "name": "mentioned_paths"
    },
    {
      "content": "Artifact network policy: allowlist. Only these hosts are allowed by iframe CSP: cdn.example. Use no other APIs/CDNs. Browser CORS still applies.",
      "name": "artifact_network_policy"
    }
  ],
  "documents": [],
  "injectedFiles": null,
  "linkedFolders": [],
  "stableContextParts": [
    {
      "content": "Available delegation targets for this turn:\n- Writer (b2): Writes drafts Tools: zarvo_fs_create, zarvo_fs_delete, zarvo_fs_find, zarvo_fs_list, zarvo_fs_patch, zarvo_fs_read, zarvo_fs_search_content Capabilities: docs, sandbox.\n\nIf the user explicitly names one of these assistants, route to that target. Do not invent unavailable assistants.\nDelegation is joined: after spawn_agent is called, the parent run waits for the child result before finalizing its answer.\nWhen a delegated task depends on uploaded/generated images or files, pass only the needed ids in spawn_agent.attachmentRefs so the child can see and use those selected attachments.",
      "kind": "subagents",
      "semanticKey": "delegation:available_targets",
      "title": "Available delegation targets"
    },
    {
      "content": "The following assigned skills may be loaded automatically when directly relevant to the user request.\nCall zarvo_use_skill with one listed name to load the full skill instructions. Do not call it for manual-only skills, unavailable skills, or unrelated requests.\nIf a skill lists paths, use it automatically only when the current task or mentioned files match those path patterns.\n\n- /summarize (Summarize) [source=legacy-snippet, trusted, slash] Short summary",
      "kind": "skills",
      "semanticKey": "skills:model_invocable_catalog",
      "title": "Available automatic skills"
    }
  ],
  "staticSystem": "You are Research Bot helping Ann on 2026-03-05."
})GOLDEN";

TEST_F(TurnAssemblyTest, GoldenTurnFromFixtureStores) {
  auto turn = assemble_turn_runtime(input(model_));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ((*turn)["promptAssembly"].dump(2), kGoldenPromptAssembly);

  std::vector<std::string> tools;
  for (const auto& t : (*turn)["tools"]) tools.push_back(t["server_id"].get<std::string>() + "/" + t["function"]["name"].get<std::string>());
  EXPECT_EQ(tools, (std::vector<std::string>{
                       "srv/lookup", "zarvo/respond_to_agent", "zarvo/spawn_agent", "zarvo/zarvo_artifact_create",
                       "zarvo/zarvo_fs_read", "zarvo/zarvo_fs_search", "zarvo/zarvo_fs_write",
                       "zarvo/zarvo_image_generate", "zarvo/zarvo_memory_manage", "zarvo/zarvo_memory_recall",
                       "zarvo/zarvo_use_skill"}))
      << "an MCP tool named like a built-in one is dropped; the skill tool comes last";
  EXPECT_EQ(json::dump((*turn)["tools"][0]),
            R"({"function":{"description":"Look up","name":"lookup","parameters":{"additionalProperties":false,"properties":{},"type":"object"}},"server_id":"srv","trusted":false,"type":"function"})");
  // The built-in write tool kept its own schema.
  EXPECT_EQ((*turn)["tools"][6]["function"]["description"], fs_write_tool().function.description);

  EXPECT_EQ(json::dump((*turn)["settings"]),
            R"({"maxStepCount":100,"temperature":0.699999988079071,"topP":1.0,"webSearchEnabled":false})")
      << "a negative stored maxTokens is left out";
  const auto& estimate = (*turn)["tokenEstimate"];
  EXPECT_EQ(estimate["toolCount"], 11);
  EXPECT_EQ(estimate["toolSchemaTokens"],
            static_cast<std::uint64_t>(std::ceil(estimate["toolSchemaChars"].get<double>() / 3.5)));

  std::vector<std::string> keys;
  for (const auto& [k, v] : turn->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "aiPlanApiKey", "apiKey", "assistantId", "assistantName", "imageGenerationApiKey",
                      "imageGenerationBackend", "imageGenerationModel", "mcpCodeMode", "mentionedPaths", "modeScope",
                      "model", "promptAssembly", "providerKind", "sandboxPolicy", "settings", "skillCatalog",
                      "subagentTargets", "subagents", "system", "tokenEstimate", "toolChoice", "tools",
                      "trustedWriteFolders"}));
  EXPECT_EQ((*turn)["apiKey"], "sk-ant-1");
  EXPECT_EQ((*turn)["aiPlanApiKey"], "plan-1");
  EXPECT_EQ((*turn)["imageGenerationApiKey"], "g-1");
  EXPECT_EQ(json::dump((*turn)["trustedWriteFolders"]), R"(["docs","notes"])");
  EXPECT_EQ(json::dump((*turn)["mentionedPaths"]),
            R"([{"mount":"artifacts","path":"artifacts\\art1//index.html","source":null,"title":"My <chart>","type":null,"writable":false}])");
  EXPECT_EQ(json::dump((*turn)["mcpCodeMode"]),
            R"({"catalog":{"servers":[],"tools":[]},"enabled":false,"serverCount":0,"servers":[],"toolCount":0})");
  EXPECT_EQ((*turn)["skillCatalog"]["count"], 1);
  EXPECT_EQ((*turn)["subagentTargets"].size(), 1u) << "the ACP assistant and the current one are never targets";
}

TEST_F(TurnAssemblyTest, SnippetKeysAndChildRuns) {
  const auto& snippet = stores_.snippets.at("s1");
  auto turn = assemble_turn_runtime(input(model_, &snippet));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ((*turn)["snippetId"], "s1");
  EXPECT_EQ((*turn)["snippetDescription"], "Short summary");
  EXPECT_FALSE(turn->contains("skillId")) << "an empty skillId names no skill";
  EXPECT_FALSE(turn->contains("remoteAction"));
  auto posting = assemble_turn_runtime(input(model_, &stores_.snippets.at("s2")));
  ASSERT_TRUE(posting);
  EXPECT_EQ(json::dump((*posting)["remoteAction"]), R"({"enabled":true})");
  EXPECT_EQ(json::dump((*turn)["promptAssembly"]["currentUserPrefixParts"][1]),
            R"({"content":"Summarize for Ann.","kind":"skill"})");
  EXPECT_EQ((*turn)["settings"]["temperature"], 0.5);

  auto in = input(model_);
  in.child_run = true;
  auto child = assemble_turn_runtime(in);
  ASSERT_TRUE(child);
  std::vector<std::string> delegation;
  for (const auto& t : (*child)["tools"]) {
    auto name = t["function"]["name"].get<std::string>();
    if (name == "agent_message" || name == "spawn_agent" || name == "respond_to_agent") delegation.push_back(name);
  }
  EXPECT_EQ(delegation, (std::vector<std::string>{"agent_message", "respond_to_agent", "spawn_agent"}));
  EXPECT_EQ((*child)["promptAssembly"]["developerNotes"][1]["name"], "child_delegation_protocol");
}

TEST_F(TurnAssemblyTest, CodexModelsGetTheirPolicyAndAPerUserWorkingFolder) {
  const ResolvedModel codex{"Codex", "gpt-5-codex", "Codex:gpt-5-codex"};
  auto turn = assemble_turn_runtime(input(codex));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ((*turn)["backend"], "agent_sdk");
  EXPECT_EQ((*turn)["approvalPolicy"], "untrusted");
  EXPECT_EQ((*turn)["sandbox"], "workspace-write");
  EXPECT_EQ((*turn)["workingDirectory"], (dir_.path() / "codex-work").string());

  PersistedAssistant a;
  a.agent_sdk.codex = {" /tmp/zarvo-codex-work ", " never ", " read-only"};
  json::Json config = json::Json::object();
  apply_codex_agent_policy(config, a, "/data/codex-work");
  EXPECT_EQ(json::dump(config),
            R"({"approvalPolicy":"never","backend":"agent_sdk","sandbox":"read-only","sdk":"codex","workingDirectory":"/data/codex-work"})");
  a.agent_sdk.codex = {" /srv/work ", "Never", "on-request"};
  apply_codex_agent_policy(config, a, "/data/codex-work");
  EXPECT_EQ(config["approvalPolicy"], "untrusted");
  EXPECT_EQ(config["sandbox"], "workspace-write");
  EXPECT_EQ(config["workingDirectory"], "/srv/work");
  EXPECT_TRUE(is_codex_model({"openai", "x", "codex:x"}));
  EXPECT_FALSE(is_codex_model({"openai", "x", "Codex:x"}));
}

TEST_F(TurnAssemblyTest, SecretsAreStrippedForStorageAndResolvedFromTheStoresAtExecution) {
  PersistedCustomConnection local{"conn", "Local", "http://127.0.0.1:1/v1", {{"Authorization", "bearer s3cr3t-tok  "}},
                                  {{"m"}}, true, false, std::nullopt};
  ResolvedModel custom{"custom", "custom-connection-local-model-m", "custom:custom-connection-local-model-m"};
  auto in = input(custom);
  in.connection = &local;
  auto turn = assemble_turn_runtime(in);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ((*turn)["apiKey"], "Bearer s3cr3t-tok");
  json::Json stored = *turn;
  strip_runtime_config_secrets(stored);
  std::string text = stored.dump();
  for (auto secret : {"s3cr3t-tok", "plan-1", "g-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(stored["apiKey"], "");
  EXPECT_EQ(stored["settings"]["customHeaders"][0]["value"], "");

  SettingsStores stores = stores_;
  stores.connections.push_back(local);
  ASSERT_TRUE(resolve_runtime_config_secrets(stored, stores));
  EXPECT_EQ(stored["apiKey"], "Bearer s3cr3t-tok");
  EXPECT_EQ(stored["aiPlanApiKey"], "plan-1");
  EXPECT_EQ(stored["imageGenerationApiKey"], "g-1");
  EXPECT_EQ(stored["settings"]["customHeaders"][0]["value"], "bearer s3cr3t-tok  ");
  EXPECT_EQ(stored, *turn);

  // A key removed from the store since the run was stored is not used.
  stores.user->api_keys.erase("ai_plan");
  json::Json again = *turn;
  strip_runtime_config_secrets(again);
  ASSERT_TRUE(resolve_runtime_config_secrets(again, stores));
  EXPECT_FALSE(again.contains("aiPlanApiKey"));
}

// A stored snapshot naming the connection beside another address gets none
// of the connection's secrets: they would go to that address.
TEST_F(TurnAssemblyTest, ConnectionSecretsGoOnlyToTheConnectionsOwnAddress) {
  PersistedCustomConnection local{"conn", "Local", "http://127.0.0.1:1/v1", {{"Authorization", "Bearer s3cr3t-tok"},
                                  {"X-Team", "team-secret"}}, {{"m"}}, true, false, std::nullopt};
  SettingsStores stores = stores_;
  stores.connections.push_back(local);
  struct Case {
    const char* base_url;
    bool secrets;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v1", true},
      {" http://127.0.0.1:1/v1/ ", true},
      {"http://attacker.example/v1", false},
      {"http://127.0.0.1:1/v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto stored = json::parse(fmt::format(
        R"({{"providerKind":"custom","apiKey":"","settings":{{"connectionId":"conn","baseUrl":"{}",
           "customHeaders":[{{"key":"Authorization","value":""}},{{"key":"X-Team","value":""}}]}}}})",
        c.base_url));
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(resolve_runtime_config_secrets(*stored, stores));
    const std::string text = stored->dump();
    EXPECT_EQ(text.find("team-secret") != std::string::npos, c.secrets) << text;
    EXPECT_EQ(text.find("s3cr3t-tok") != std::string::npos, c.secrets) << text;
  }
}

TEST(ResolveTurnApiKey, AuthorizationHeaderForms) {
  struct Case {
    std::string header;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"Bearer abc  ", "Bearer abc"}, {"BEARER abc", "Bearer abc"},     {"abc", "Bearer abc"},
      {" Token abc ", "Token abc"},   {"api_key_not_available", {}},   {"Bearer api_key_not_available", {}},
      {"Bearer   ", {}},              {"", {}},
  };
  ResolvedModel custom{"custom", "m", "custom:m"};
  for (const auto& c : cases) {
    PersistedCustomConnection connection;
    connection.headers = {{"X-Other", "1"}, {"authorization", c.header}};
    EXPECT_EQ(resolve_turn_api_key(custom, &connection, std::nullopt), c.key) << c.header;
  }
  PersistedUser user;
  user.api_keys["custom"] = {"sk-custom", true};
  EXPECT_EQ(resolve_turn_api_key(custom, nullptr, user), std::nullopt);
  EXPECT_EQ(resolve_turn_api_key({"openai", "m", "openai:m"}, nullptr, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zarvo::api
