/*
 * Checks the pure steps that turn a request seed and stored settings into a run: mentioned paths,
 * turn settings, the image backend, the rendered prompt with its size estimate, and the finished
 * snapshot. No database is needed, as inputs are built in place as structs or JSON. Many checks
 * compare a whole JSON dump, so an added, lost or renamed key fails them too. The snapshot test
 * runs the finishing step twice on the same object, because that step changes its argument and
 * must not pile up parts.
 */
#include <gtest/gtest.h>

#include "api/runtime_assembly/mentioned_paths.h"
#include "api/runtime_assembly/prompt_parts.h"
#include "api/runtime_assembly/run_model.h"
#include "api/runtime_assembly/runtime_snapshot.h"
#include "util/text.h"

namespace zarvo::api {
namespace {

TEST(MentionedPaths, ReadFromTheSeedAndWrittenBack) {
  struct Case {
    json::Json seed;
    std::vector<std::string> paths;
  };
  const json::Json one = json::Json::array({{{"path", "a"}}});
  const json::Json two = json::Json::array({{{"path", "b"}}});
  // A mentionedPaths inside requestContext wins over the top-level one, even when it is null,
  // which gives no paths. The top-level list is used when requestContext is not an object. A
  // wrongly typed field ("writable": "yes") voids the whole list, whereas a blank or absent path
  // drops just that entry. A kept path is not trimmed, as " c " shows.
  const Case cases[] = {
      {{{"requestContext", {{"mentionedPaths", one}}}, {"mentionedPaths", two}}, {"a"}},
      {{{"requestContext", "x"}, {"mentionedPaths", two}}, {"b"}},
      {{{"requestContext", {{"mentionedPaths", nullptr}}}, {"mentionedPaths", two}}, {}},
      {{{"mentionedPaths", json::Json::array({{{"path", "a"}}, {{"path", "b"}, {"writable", "yes"}}})}}, {}},
      {{{"mentionedPaths", json::Json::array({{{"path", " "}}, {{"mount", "m"}}, {{"path", " c "}}})}}, {" c "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : read_request_context(c.seed)) got.push_back(p.path);
    EXPECT_EQ(got, c.paths) << c.seed.dump();
  }
  // Unknown keys such as "extra" are lost on the way through, and absent fields come back as
  // explicit defaults.
  auto only = read_request_context({{"mentionedPaths", json::Json::array({{{"path", "p"}, {"extra", 1}}})}});
  EXPECT_EQ(json::dump(write_mentioned_paths(only)),
            R"([{"mount":"","path":"p","source":null,"title":null,"type":null,"writable":false}])");
  // Backslashes become slashes, runs of slashes shrink to one, and outer blanks and leading
  // slashes go. A trailing slash survives here, but normalize_folder_path removes it.
  EXPECT_EQ(normalize_virtual_path(" \\\\docs//sub\\file.txt "), "docs/sub/file.txt");
  EXPECT_EQ(normalize_virtual_path("docs//"), "docs/");
  EXPECT_EQ(normalize_virtual_path(" // "), "");
  EXPECT_EQ(normalize_folder_path("/docs//"), "docs");
}

TEST(TurnSettings, SourcesInOrder) {
  PersistedAssistant a;
  // The default temperature is the float 0.7 widened to double, hence the long decimal in the
  // dump.
  EXPECT_EQ(json::dump(build_turn_settings({}, nullptr, a, nullptr, "m", false)),
            R"({"maxStepCount":100,"temperature":0.699999988079071,"topP":1.0,"webSearchEnabled":false})");
  PersistedSnippetSettings snippet;
  snippet.temperature = 0.25f;
  snippet.top_p = 0.5f;
  snippet.max_tokens = 0;
  snippet.reasoning = json::Json{{"effort", "low"}};
  a.max_tokens = 9000;
  a.reasoning = "high";
  // Each value is resolved on its own: temperature 1.0 from the first argument beats the snippet's
  // 0.25, topP 0.5 comes from the snippet, and its reasoning beats the assistant's "high". A limit
  // of 0 counts as set, so the assistant's 9000 is not used.
  EXPECT_EQ(json::dump(build_turn_settings({1.0f, 0}, &snippet, a, nullptr, "m", true)),
            R"({"maxOutputTokens":0,"maxStepCount":100,"reasoning":{"effort":"low"},"temperature":1.0,"topP":0.5,"webSearchEnabled":true,"webSearchMode":"native"})");
  // This is 2^32, one more than 32 unsigned bits can hold. The key is left out; the value is
  // neither wrapped to 0 nor clamped.
  a.max_tokens = 4294967296;
  EXPECT_FALSE(build_turn_settings({}, nullptr, a, nullptr, "m", false).contains("maxOutputTokens"));
  a.max_tokens = -1;
  EXPECT_FALSE(build_turn_settings({}, nullptr, a, nullptr, "m", false).contains("maxOutputTokens"))
      << "a negative stored limit must not become 4294967295";

  // Both "A b" and "a-b" reduce to the suffix a-b of the model id, and the first in the list wins,
  // so modelValue is "A b". The blank strings leave no key in the output.
  PersistedCustomConnection c{"c1", "Local", " ", {}, {{"A b"}, {"a-b"}}, true, true, std::string(" ")};
  EXPECT_EQ(json::dump(build_turn_settings({}, nullptr, PersistedAssistant{}, &c, "custom-connection-local-model-a-b", false)),
            R"({"connectionId":"c1","maxStepCount":100,"modelValue":"A b","streamingEnabled":true,"temperature":0.699999988079071,"topP":1.0,"webSearchEnabled":false})");
}

TEST(ImageBackend, ChoiceByModelFamilyAndKeys) {
  // Returns an optional so that a case can also pass std::nullopt for a run without a user.
  auto user_with = [](std::initializer_list<std::pair<const char*, const char*>> keys) {
    PersistedUser u;
    for (auto [name, key] : keys) u.api_keys[name] = {key, true};
    return std::optional<PersistedUser>(u);
  };
  struct Case {
    std::optional<std::string> model;
    std::optional<PersistedUser> user;
    std::string expected;  // "model@provider:key", or "" for none
  };
  // The keys at hand can override the wanted model. A gpt-image name goes to openai when that key
  // exists and becomes gpt-image-2; with just a gemini key it becomes the gemini default. An
  // ai_plan key is sent to openrouter, but a real openrouter key beats it, as "flux" with both
  // gives r.
  const Case cases[] = {
      {"none", user_with({{"gemini", "g"}}), "gemini-3.1-flash-lite-image@gemini:g"},
      {"gpt-image-1", user_with({{"openai", "o"}, {"gemini", "g"}}), "gpt-image-2@openai:o"},
      {"gpt-image-1", user_with({{"gemini", "g"}}), "gemini-3.1-flash-lite-image@gemini:g"},
      {"gpt-image-", user_with({{"ai_plan", "p"}}), "gemini-3.1-flash-lite-image@openrouter:p"},
      {"chatgpt-image-latest-x", user_with({{"gemini", "g"}}), "chatgpt-image-latest-x@gemini:g"},
      {"flux", user_with({{"openai", "o"}}), "gpt-image-2@openai:o"},
      {"flux", user_with({{"openrouter", "r"}, {"ai_plan", "p"}}), "flux@openrouter:r"},
      {"flux", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    PersistedAssistant a;
    a.image_generation = {true, c.model};
    auto b = select_image_generation_backend(a, c.user);
    EXPECT_EQ(b ? b->model + "@" + b->provider + ":" + b->api_key : "", c.expected) << c.model.value_or("-");
  }
  // A default assistant gets no backend, even though the user has a usable key.
  PersistedAssistant off;
  EXPECT_FALSE(select_image_generation_backend(off, user_with({{"gemini", "g"}})));
}

TEST(PromptParts, RenderedAndCounted) {
  // Covers what is left out: blank content, an empty array and null give no block, and
  // staticSystem is not rendered at all. A part without a kind still gets kind="", while an absent
  // title or semantic key drops its attribute. The accented letters take two bytes each, so
  // counting bytes would give a different size.
  json::Json assembly = {
      {"stableContextParts", json::Json::array({{{"semanticKey", "k"}, {"title", "a\"<"}, {"content", " x "}},
                                                 {{"kind", "s"}, {"content", "  "}}})},
      {"currentUserPrefixParts", json::Json::array({{{"kind", "user"}, {"content", "\u00e9\u00e9\u00e9"}}})},
      {"developerNotes", json::Json::array({{{"name", "n1"}, {"content", "a"}}, {{"name", "n2"}, {"content", "b"}}})},
      {"documents", json::Json::array({{{"id", "d"}}})},
      {"linkedFolders", json::Json::array()},
      {"injectedFiles", nullptr},
      {"staticSystem", std::string(1000, 's')}};
  EXPECT_EQ(render_runtime_prompt(assembly),
            "<stable_thread_context kind=\"\" semantic_key=\"k\" title=\"a\"<\">\nx\n</stable_thread_context>\n\n"
            "<current_user_context kind=\"user\">\n\u00e9\u00e9\u00e9\n</current_user_context>\n\n"
            "<runtime_note name=\"n1\">\na\n</runtime_note>\n\n<runtime_note name=\"n2\">\nb\n</runtime_note>\n\n"
            "<document_catalog>\n[{\"id\":\"d\"}]\n</document_catalog>");
  auto estimate = build_prompt_parts(assembly, {});
  auto chars = util::utf8_char_count(render_runtime_prompt(assembly));
  EXPECT_EQ(estimate["runtimePromptChars"], chars);
  // Without tools the schema size is 0, not the 2 characters of an empty array.
  EXPECT_EQ(json::dump(build_prompt_parts(json::Json::object(), {})),
            R"({"runtimePromptChars":0,"runtimePromptTokens":0,"toolCount":0,"toolSchemaChars":0,"toolSchemaTokens":0})");
  Tool seven = build_tool_definition("a", "", json::Json::object());
  auto with_tool = build_prompt_parts(json::Json::object(), {seven});
  auto tool_chars = with_tool["toolSchemaChars"].get<std::uint64_t>();
  // The size is that of the tools dumped as one array, brackets included.
  EXPECT_EQ(tool_chars, json::dump(json::Json::array({tool_definition_json(seven)})).size());
  // Integer form of dividing by 3.5 and rounding up: 10 characters give (20 + 6) / 7 = 3 tokens.
  EXPECT_EQ(with_tool["toolSchemaTokens"], (tool_chars * 2 + 6) / 7);
}

TEST(Snapshot, RequiredKeysAndTheFinishingStep) {
  json::Json s = {{"model", "m"}};
  // All missing keys are reported at once in a fixed order; model is not among them because it is
  // present.
  EXPECT_EQ(check_required_snapshot_keys(s).error(),
            "runtime config snapshot missing required field(s): providerKind, system, promptAssembly, tokenEstimate, "
            "settings, assistantId, assistantName, modeScope, mcpCodeMode, skillCatalog, sandboxPolicy, "
            "trustedWriteFolders, tools, subagentTargets, subagents");

  json::Json snapshot = {{"model", "openai:gpt-4o"}, {"apiKey", "built"}, {"assistantId", "a1"},
                         {"assistantName", "Bot"}, {"settings", {{"maxOutputTokens", 100}}},
                         {"modeScope", {{"online", true}, {"mcp", false}}}, {"tools", json::Json::array()},
                         {"promptAssembly", {{"currentUserPrefixParts", json::Json::array()}}}};
  // Twenty tools exceed the 18 names the sheet prints, so it ends with t17 and "+2 more".
  for (int i = 0; i < 20; ++i) snapshot["tools"].push_back({{"function", {{"name", fmt::format("t{}", i)}}}});
  // The model object is split into the snapshot's model and provider, and domainFiltering moves
  // into settings under a new key.
  json::Json seed = json::Json::parse(R"({"apiKey": null, "model": {"id": "x", "provider": "p"},
    "requestContext": {"selfAwareness": {"enabled": true, "facts": {"OpenAI_Api-Key": "sk", "nested": {"accessToken": null}}},
                       "activeMcpPrompt": {"promptContent": "  use it  ", "serverId": "srv"}},
    "webSearch": {"domainFiltering": {"allow": "a"}}})");
  build_runtime_config_snapshot(snapshot, seed);
  EXPECT_EQ(snapshot["apiKey"], "built") << "a null seed value never replaces a built one";
  EXPECT_EQ(snapshot["model"], "x");
  EXPECT_EQ(snapshot["provider"], "p");
  EXPECT_EQ(snapshot["settings"]["webSearchDomainFiltering"]["allow"], "a");
  const auto& parts = snapshot["promptAssembly"]["currentUserPrefixParts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["kind"], "self_awareness");
  // "Snapshot: x" shows that the seed's model is applied before the sheet is written. Modes absent
  // from modeScope read "unknown", not "off". Secret-looking fact names are matched despite mixed
  // case and separators, at depth too, but a null value stays null since there is nothing to hide.
  EXPECT_EQ(parts[0]["content"].get<std::string>(),
            "BEGIN SELF-AWARENESS SHEET\n\nThis sheet is generated by Zarvo from the current run snapshot plus named "
            "frontend request facts. It describes this turn's actual local runtime configuration and capabilities; it "
            "does not expose secret values and does not grant access to anything not present in the tool list.\n\n"
            "Agent:\n- Name: Bot\n- ID: a1\n\nModel:\n- Snapshot: x\n- Provider: unknown\n- Context Window: model "
            "default\n- Output Limit: model default\n- Max Output Tokens: 100\n\nActive Modes:\n- Web Search: on\n- MCP "
            "Tools: off\n- Documents: unknown\n- Memory: unknown\n- History: unknown\n- Image Generation: unknown\n\n"
            "Capabilities:\n- Tools: t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, +2 "
            "more\n- Assigned model-invocable skills: none\n- Delegation targets: none\n- Sandbox enabled: unknown\n- "
            "Trusted write folders: none\n- Configured provider credentials: unknown\n\nFrontend-provided request "
            "facts:\n```json\n{\n  \"OpenAI_Api-Key\": \"<redacted>\",\n  \"nested\": {\n    \"accessToken\": null\n  "
            "}\n}\n```\n\nEND SELF-AWARENESS SHEET");
  // The prompt text is trimmed, and names the seed does not give are written as null.
  EXPECT_EQ(json::dump(parts[1]),
            R"({"content":"use it","kind":"mcp_prompt","metadata":{"promptName":null,"serverId":"srv","serverName":null}})");

  // A second finishing adds no second sheet; a Codex snapshot never gets one.
  build_runtime_config_snapshot(snapshot, seed);
  // A count of 2 also means that the MCP prompt was not added again.
  EXPECT_EQ(snapshot["promptAssembly"]["currentUserPrefixParts"].size(), 2u);
  json::Json codex = {{"backend", "agent_sdk"}, {"sdk", "codex"}, {"apiKey", "own"}};
  // Unlike the null above, this seed key has a value, and the Codex snapshot still keeps its own.
  build_runtime_config_snapshot(codex, {{"apiKey", "page"}, {"selfAwareness", true}});
  EXPECT_EQ(codex["apiKey"], "own");
  EXPECT_FALSE(codex.contains("selfAwareness"));
}

}  // namespace
}  // namespace zarvo::api
