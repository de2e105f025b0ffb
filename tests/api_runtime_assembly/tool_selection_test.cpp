#include "api/runtime_assembly/tool_selection.h"

#include <gtest/gtest.h>

#include "api/runtime_assembly/turn_instructions.h"

namespace zarvo::api {
namespace {

// The default policy: the sandbox on, code mode on with direct MCP tools hidden.
SandboxPolicy code_mode_policy() {
  auto policy = default_sandbox_policy();
  EXPECT_TRUE(policy.code_mode_enabled());
  return policy;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.function.name);
  return out;
}

McpToolLister one_mcp_tool() {
  return [] { return std::vector<McpToolInfo>{{"search", "", std::nullopt, std::nullopt, "srv"}}; };
}

TEST(ToolSelection, CodeModeMcpSwitchesAndSnippetOverrides) {
  PersistedAssistant a;
  a.uuid = "a";
  a.mcp_settings = {{"srv", true, {}}};
  a.native_tools["zarvo_python_execute"] = {false};
  a.image_generation.enabled = true;
  SkillCatalog none;
  TurnPromptContext ctx;
  ctx.sandbox_policy = code_mode_policy();
  ctx.modes.memory = true;

  // Code mode with the MCP switch off: straight to file, memory and history tools.
  EXPECT_EQ(names(select_turn_tools({a, nullptr, ctx, DELEGATION_PARENT, none}, one_mcp_tool())),
            (std::vector<std::string>{"zarvo_memory_manage", "zarvo_memory_recall"}));

  ctx.modes.mcp = true;
  EXPECT_EQ(names(select_turn_tools({a, nullptr, ctx, 0, none}, one_mcp_tool())),
            (std::vector<std::string>{"zarvo_bash", "zarvo_image_generate", "zarvo_memory_manage",
                                      "zarvo_memory_recall", "zarvo_node_sandbox_execute",
                                      "zarvo_node_sandbox_get_tools", "zarvo_node_sandbox_search_tools"}));

  // "execute" off: the MCP tools are offered directly instead.
  a.native_tools["execute"] = {false};
  PersistedSnippet snippet;
  snippet.settings.native_tools = std::map<std::string, PersistedNativeToolSetting>{{"zarvo_python_execute", {true}}};
  EXPECT_EQ(names(select_turn_tools({a, &snippet, ctx, DELEGATION_CHILD, none}, one_mcp_tool())),
            (std::vector<std::string>{"search", "agent_message", "zarvo_image_generate", "zarvo_memory_manage",
                                      "zarvo_memory_recall", "zarvo_python_execute"}));

  // The documents switch needs something to read; a saved artifact alone is enough.
  TurnPromptContext docs;
  docs.modes.docs = true;
  EXPECT_TRUE(select_turn_tools({a, nullptr, docs, 0, none}, {}).empty());
  TurnPromptContext artifact;
  artifact.artifacts.push_back({"x", "t", "html", "p", "h", "u"});
  EXPECT_EQ(names(select_turn_tools({a, nullptr, artifact, 0, none}, {})),
            (std::vector<std::string>{"zarvo_fs_read", "zarvo_fs_search", "zarvo_fs_write"}));
}

TEST(ToolSelection, McpToolDefinitionsFollowTheAssistantsSwitches) {
  std::map<std::string, PersistedAssistantMcpServerSetting> allowed{
      {"open", {"open", true, {}}}, {"picked", {"picked", true, {{"a", {true, true}}, {"b", {false, true}}}}}};
  auto open = mcp_tool_definition({"x", "d", json::Json{{"type", "object"}}, std::nullopt, "open"}, allowed);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->trusted, false);
  EXPECT_EQ(json::dump(open->function.parameters), R"({"type":"object"})");
  EXPECT_EQ(mcp_tool_definition({"a", "", std::nullopt, std::nullopt, "picked"}, allowed)->trusted, true);
  EXPECT_FALSE(mcp_tool_definition({"b", "", std::nullopt, std::nullopt, "picked"}, allowed));
  EXPECT_FALSE(mcp_tool_definition({"c", "", std::nullopt, std::nullopt, "picked"}, allowed));
  EXPECT_FALSE(mcp_tool_definition({"x", "", std::nullopt, std::nullopt, "other"}, allowed));
}

TEST(SubagentTargets, ToolNamesAndTags) {
  AssistantStore store;
  auto add = [&](std::string id, std::string name) -> PersistedAssistant& {
    auto& a = store[id];
    a.uuid = id;
    a.name = std::move(name);
    return a;
  };
  add("me", "Me");
  auto& mcp = add("b", "Beta");
  mcp.default_mcp = true;
  mcp.mcp_settings = {{"s1", true, {{" search ", {true, false}}, {"off", {false, false}}}}, {"s2", false, {}}};
  mcp.native_tools["zarvo_artifact_create"] = {true};
  auto& direct = add("a", "Alpha");
  direct.default_mcp = true;
  direct.mcp_settings = {{"s1", true, {}}};
  direct.sandbox_policy.enabled = false;  // MCP tools offered directly
  auto& plain = add("zarvo", "");
  plain.native_tools["zarvo_python_execute"] = {true};
  plain.image_generation.enabled = true;
  add("acp", "Acp").acp.enabled = true;
  add("hidden", "Hidden").native_tools_settings["zarvo_spawn_agent"] = {{"can_be_target", false}};

  auto targets = build_subagent_targets(store, store.at("me"), ModeScope{true, false, false, false, false, false});
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].assistant_id, "zarvo") << "an empty name sorts first";
  EXPECT_EQ(targets[0].target_kind, "assistant");
  EXPECT_TRUE(targets[0].tool_names.empty()) << "without defaultMcp no python or image names";
  // No stored policy: the default sandbox with code mode, so MCP tools are bindings.
  EXPECT_EQ(targets[0].capability_tags, (std::vector<std::string>{"online", "image", "sandbox"}));
  EXPECT_EQ(targets[1].assistant_id, "a");
  EXPECT_EQ(targets[1].tool_names, (std::vector<std::string>{"direct_mcp_tools"}));
  EXPECT_EQ(targets[2].tool_names,
            (std::vector<std::string>{"artifact_create", "zarvo_bash", "zarvo_fs_create", "zarvo_fs_delete",
                                      "zarvo_fs_find", "zarvo_fs_list", "zarvo_fs_patch", "zarvo_fs_read",
                                      "zarvo_fs_search_content", "zarvo_node_sandbox_execute",
                                      "zarvo_node_sandbox_get_tools", "zarvo_node_sandbox_search_tools"}));
  EXPECT_EQ(targets[2].capability_tags, (std::vector<std::string>{"online", "mcp", "sandbox"}));
  EXPECT_EQ(format_subagent_target_line(targets[0]),
            "- zarvo (zarvo): No description Tools: none Capabilities: online, image, sandbox.");
}

TEST(TurnInstructions, MentionsAgainstLinkedFolders) {
  PersistedAssistant a;
  a.name = "Bot";
  TurnPromptContext ctx;
  ctx.linked_folders = {{"f1", "docs", std::nullopt, "custom", 0, true},
                        {"f2", "docs/sub", std::nullopt, "custom", 0, false},
                        {"f3", "/twin/", std::nullopt, "custom", 0, true},
                        {"f4", "twin", std::nullopt, "custom", 0, false}};
  std::vector<RuntimeMentionedPath> mentioned = {
      {std::nullopt, std::nullopt, "docs/sub/a.md", "", false, std::nullopt},
      {std::nullopt, std::nullopt, "/docs//A.md", "", false, " "},
      {std::nullopt, std::nullopt, "docs/a.md", "", false, std::nullopt},
      {std::nullopt, std::nullopt, "twin/x", "", false, std::nullopt},
      {std::nullopt, std::nullopt, "Docs/b.md", "", false, std::nullopt},
      {"folder", "upload", "up/", "x", true, std::nullopt},
      {"folder", std::nullopt, "artifacts/a1", " artifacts/a1 ", false, std::nullopt},
  };
  std::vector<Tool> tools;
  json::Json summary = json::Json::object();
  std::optional<ImageBackend> image;
  SkillCatalog skills;
  std::vector<RuntimeSubagentTarget> targets;
  auto out = build_turn_instructions({mentioned, a, nullptr, std::nullopt, std::nullopt, ctx, tools, summary, image,
                                      skills, targets, true},
                                     LocalClock{std::chrono::system_clock::time_point{}, ""});
  const auto& notes = out["developerNotes"];
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[1]["name"], "child_delegation_protocol");
  EXPECT_NE(notes[1]["content"].get<std::string>().find("No nested delegation targets are available in this run snapshot."),
            std::string::npos);
  std::string lines = notes[2]["content"];
  auto first = lines.find("  <path");
  auto last = lines.find("</mentioned_paths>");
  EXPECT_EQ(lines.substr(first, last - first),
            "  <path type=\"file\" source=\"linked-folder\" mount=\"docs/sub\" writable=\"false\">docs/sub/a.md</path>\n"
            "  <path type=\"file\" source=\"linked-folder\" mount=\"docs\" writable=\"true\">docs/A.md</path>\n"
            "  <path type=\"folder\" source=\"upload\" mount=\"uploads\" writable=\"false\">up/</path>\n"
            "  <path type=\"folder\" source=\"artifact\" mount=\"artifacts\" writable=\"false\">artifacts/a1</path>\n");
  EXPECT_EQ(notes[3]["name"], "linked_folder_mounts");
  EXPECT_NE(lines.find("Artifact mentions:"), std::string::npos);
}

TEST(TurnInstructions, ImageAndCodeModeLines) {
  PersistedAssistant a;
  TurnPromptContext ctx;
  ctx.catalog_warning = "Alpha: E";
  std::vector<Tool> tools{image_generate_tool()};
  json::Json summary = {{"enabled", true}, {"toolCount", 12}};
  std::optional<ImageBackend> image = ImageBackend{" flux ", "k", "replicate"};
  SkillCatalog skills;
  std::vector<RuntimeSubagentTarget> targets;
  std::vector<RuntimeMentionedPath> mentioned;
  auto note = [&] {
    return build_turn_instructions({mentioned, a, nullptr, std::string(), std::nullopt, ctx, tools, summary, image,
                                    skills, targets, false},
                                   LocalClock{std::chrono::system_clock::time_point{}, ""})["developerNotes"][0]["content"]
        .get<std::string>();
  };
  auto text = note();
  EXPECT_NE(text.find("\nImage generation backend for this turn: Replicate \u00b7 flux.\n"), std::string::npos);
  EXPECT_NE(text.find("\nNode Sandbox MCP available/loadable bindings indexed for this turn: 12. Load exact bindings"),
            std::string::npos);
  EXPECT_NE(text.find("\nMCP tool catalog warning: Alpha: E\n"), std::string::npos);
  image->provider = "other";
  summary["enabled"] = "true";
  text = note();
  EXPECT_NE(text.find("backend for this turn: flux.\n"), std::string::npos);
  EXPECT_NE(text.find("Node Sandbox MCP code mode: disabled."), std::string::npos);
  EXPECT_EQ(text.find("available/loadable"), std::string::npos);
  tools.clear();
  EXPECT_NE(note().find("\nImage generation: disabled.\n"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::api
