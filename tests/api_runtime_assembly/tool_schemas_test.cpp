/*
 * Pins the tool definitions sent to model providers, down to the exact JSON text. Constant tools
 * are built, serialised and compared with literal strings, while two tools depend on input: the
 * artifact tool on a network policy, and the skill tool on a catalog. The later tests cover what
 * happens to a list of tools, namely adding the skill tool and then removing repeated names and
 * sorting. The last test checks the text shortener by itself. Because providers read these texts,
 * a change of wording in a tool has to be made here as well.
 */
#include "api/runtime_assembly/tool_schemas.h"

#include <gtest/gtest.h>

namespace zarvo::api {
namespace {

// The turn form of every constant built-in tool, byte for byte as the
// providers receive it.
TEST(ToolSchemas, BuiltInToolsInTheirTurnForm) {
  // Each row pairs a freshly built tool with its full JSON. Object keys appear in alphabetical
  // order, so a new property lands by name and not where the builder adds it. Every parameter
  // object here sets additionalProperties to false at its top level, so arguments outside the
  // listed ones do not satisfy the schema. The zarvo_fs_write schema adds a oneOf: delete needs
  // just path and operation, create also needs content, and an update needs an action plus content
  // unless the action is delete_lines. In zarvo_memory_manage such needs are stated in the
  // descriptions alone.
  const std::pair<Tool, std::string_view> cases[] = {
      {bash_tool(),
       R"({"function":{"description":"Run just-bash, a constrained virtual shell for inspecting files and making simple text edits in Zarvo's sandbox. Allowed command surface for this tool: pwd, ls, cat, head, tail, wc, find, rg, grep, sed, awk, sort, uniq, tr, cut, paste, printf, echo, cp, mv, rm, mkdir, touch, jq, and diff. Use short shell scripts, quote paths, and prefer sed -i or temp-file rewrites for edits. Files are under /input, /work, /output, /tmp, and linked-folder mounts under /mnt/<mount>. Writes to writable mounts are collected as reviewable write-back diffs. For JavaScript or MCP batching, use zarvo_node_sandbox_execute.","name":"zarvo_bash","parameters":{"additionalProperties":false,"properties":{"cwd":{"description":"Absolute virtual working directory. Defaults to /work.","type":"string"},"env":{"additionalProperties":{"type":"string"},"description":"Environment variables for this execution only.","type":"object"},"rawScript":{"description":"Preserve leading whitespace, useful for heredocs.","type":"boolean"},"script":{"description":"Short just-bash script using the inspection and text-edit commands listed in this tool's description. Quote virtual paths; for edits use sed -i or write to /tmp and cp/mv back.","type":"string"},"stdin":{"description":"Optional stdin passed to the script.","type":"string"},"task":{"description":"Short human-readable title for the run.","type":"string"}},"required":["script"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {image_generate_tool(),
       R"({"function":{"description":"Generate or edit raster images.","name":"zarvo_image_generate","parameters":{"additionalProperties":false,"properties":{"aspectRatio":{"type":"string"},"background":{"type":"string"},"count":{"maximum":4,"minimum":1,"type":"integer"},"imageSize":{"type":"string"},"outputFormat":{"type":"string"},"prompt":{"type":"string"},"quality":{"type":"string"}},"required":["prompt"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {spawn_agent_tool(),
       R"({"function":{"description":"Start another assistant for a delegated subtask and wait for its result before finalizing.","name":"spawn_agent","parameters":{"additionalProperties":false,"properties":{"assistant":{"type":"string"},"attachmentRefs":{"description":"Selected attachment/image refs to make visible to the child agent.","items":{"additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},"type":"array"},"context":{"type":"string"},"task":{"type":"string"}},"required":["assistant","task"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {python_execute_tool(),
       R"({"function":{"description":"Run Python code for calculations, data analysis, and charts.","name":"zarvo_python_execute","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"},"files":{"items":{"type":"string"},"type":"array"}},"required":["code"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {agent_message_tool(),
       R"({"function":{"description":"Send a message from a child assistant to its parent run.","name":"agent_message","parameters":{"additionalProperties":false,"properties":{"message":{"type":"string"},"type":{"type":"string"}},"required":["message"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {fs_read_tool(),
       R"({"function":{"description":"Read content from assigned documents, linked folders, or saved artifacts.","name":"zarvo_fs_read","parameters":{"additionalProperties":false,"properties":{"lineMatch":{"type":"string"},"lines":{"description":"1-based line or range, e.g. \"10\" or \"10-25\"","type":"string"},"path":{"type":"string"}},"required":["path"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {fs_write_tool(),
       R"({"function":{"description":"Create, update, or delete files in assigned writable linked folders or saved artifacts. For updates, prefer one lines+lineMatch patch per logical edit. For line ranges, lineMatch may be either the first target line or the exact selected multi-line range. content is required for create and for update actions replace, insert_before, and insert_after. Omit content only for action=delete_lines.","name":"zarvo_fs_write","parameters":{"additionalProperties":false,"oneOf":[{"properties":{"operation":{"enum":["delete"]}},"required":["path","operation"]},{"properties":{"operation":{"enum":["create"]}},"required":["path","operation","content"]},{"properties":{"action":{"enum":["delete_lines"]},"operation":{"enum":["update"]}},"required":["path","operation","action"]},{"properties":{"action":{"enum":["replace","insert_before","insert_after"]},"operation":{"enum":["update"]}},"required":["path","operation","action","content"]}],"properties":{"action":{"description":"For operation=update: replace, insert_before, and insert_after require content. delete_lines must omit content.","enum":["replace","insert_before","insert_after","delete_lines"],"type":"string"},"checksum":{"description":"Deprecated alias for expectedHash.","type":"string"},"content":{"description":"Required for operation=create and for operation=update unless action=delete_lines. May be an empty string if intentionally writing empty content.","type":"string"},"createDirs":{"type":"boolean"},"dryRun":{"type":"boolean"},"expectedHash":{"description":"Recommended content hash from zarvo_fs_read for conflict control.","type":"string"},"lineMatch":{"description":"Required with lines. Use the first target line, or the exact selected multi-line range for range patches.","type":"string"},"lines":{"description":"1-based line or range from zarvo_fs_read, e.g. \"10\" or \"10-25\"","type":"string"},"operation":{"enum":["create","update","delete"],"type":"string"},"path":{"type":"string"},"pattern":{"type":"string"},"replaceAll":{"type":"boolean"}},"required":["path","operation"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {fs_search_tool(),
       R"({"function":{"description":"List, find, or search assigned documents, linked folders, and saved artifacts.","name":"zarvo_fs_search","parameters":{"additionalProperties":false,"properties":{"find":{"type":"string"},"maxFiles":{"minimum":1,"type":"integer"},"maxResults":{"minimum":1,"type":"integer"},"mode":{"enum":["list","find","content"],"type":"string"},"path":{"type":"string"},"pattern":{"type":"string"}},"required":["path","mode"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {node_sandbox_execute_tool(),
       R"({"function":{"description":"Run JavaScript in the Node Sandbox. If code calls MCP bindings, loaded_tools must be the exact executeLoadedTools returned by a prior zarvo_node_sandbox_get_tools call in this conversation.","name":"zarvo_node_sandbox_execute","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"},"inputs":{"additionalProperties":true,"type":"object"},"loaded_tools":{"items":{"type":"string"},"type":"array"},"task":{"type":"string"}},"required":["code"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {node_sandbox_get_tools_tool(),
       R"({"function":{"description":"Load exact MCP bindings and TypeScript input/output contracts for a subsequent zarvo_node_sandbox_execute call. Call this before execute whenever sandbox code will call an MCP binding.","name":"zarvo_node_sandbox_get_tools","parameters":{"additionalProperties":false,"properties":{"include_output_types":{"default":true,"type":"boolean"},"names":{"items":{"type":"string"},"type":"array"}},"required":["names"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {node_sandbox_search_tools_tool(),
       R"({"function":{"description":"Search available MCP bindings for Node Sandbox code mode. Use only when the exact binding name is unknown; if available_sandbox_mcp_bindings already lists the binding, call zarvo_node_sandbox_get_tools directly.","name":"zarvo_node_sandbox_search_tools","parameters":{"additionalProperties":false,"properties":{"executable_only":{"type":"boolean"},"max_servers":{"minimum":1,"type":"integer"},"max_tools":{"minimum":1,"type":"integer"},"query":{"type":"string"},"scope":{"enum":["both","servers","tools"],"type":"string"},"server_id":{"type":"string"}},"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {respond_to_agent_tool(),
       R"({"function":{"description":"Respond to a child assistant waiting for parent input.","name":"respond_to_agent","parameters":{"additionalProperties":false,"properties":{"childRunId":{"type":"string"},"continueAgent":{"type":"boolean"},"response":{"type":"string"}},"required":["childRunId","response"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {memory_manage_tool(),
       R"({"function":{"description":"Create, update, or remove long-term memories.","name":"zarvo_memory_manage","parameters":{"additionalProperties":false,"properties":{"action":{"enum":["create","update","delete"],"type":"string"},"category":{"description":"Optional category; \"misc\" when left out on create.","type":"string"},"content":{"description":"The memory text. Required for create.","type":"string"},"memory_id":{"description":"Id of the memory to update or delete. Required for update and delete.","type":"string"},"memory_type":{"description":"Optional kind; \"factual\" when left out on create.","type":"string"},"name":{"description":"Short title of the memory. Required for create.","type":"string"}},"required":["action"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {memory_recall_tool(),
       R"({"function":{"description":"Search long-term memory relevant to the current task.","name":"zarvo_memory_recall","parameters":{"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {history_search_tool(),
       R"({"function":{"description":"Search prior conversation history.","name":"zarvo_history_search","parameters":{"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
      {history_read_tool(),
       R"({"function":{"description":"Read a prior conversation or history result.","name":"zarvo_history_read","parameters":{"additionalProperties":false,"properties":{"after":{"description":"mode=context: messages after messageId (default 3).","minimum":0,"type":"integer"},"before":{"description":"mode=context: messages before messageId (default 3).","minimum":0,"type":"integer"},"conversationId":{"description":"mode=thread: the conversation to page; the active one when left out.","type":"string"},"count":{"description":"mode=thread: messages per page (default 10).","minimum":0,"type":"integer"},"expandAttachments":{"description":"mode=message: include the text of its attachments.","type":"boolean"},"messageId":{"description":"Required for mode=message and mode=context.","type":"string"},"mode":{"description":"message: one message; context: a window around a message; thread: a page of a conversation.","enum":["message","context","thread"],"type":"string"},"offset":{"description":"mode=thread: messages to skip (default 0).","minimum":0,"type":"integer"},"order":{"description":"mode=thread: oldest first (asc, default) or newest first.","enum":["asc","desc"],"type":"string"},"preview":{"description":"mode=context or thread: cut each message to a short preview.","type":"boolean"},"truncateAt":{"description":"mode=message: characters of the message to show (default 8000).","minimum":0,"type":"integer"}},"required":["mode"],"type":"object"}},"server_id":"zarvo","trusted":true,"type":"function"})"},
  };
  for (const auto& [tool, golden] : cases) {
    // The comparison is on text, not on parsed JSON, so a change in key order or spacing fails
    // too. The tool's name is printed because the two strings are long and hard to tell apart in a
    // failure.
    EXPECT_EQ(json::dump(tool_definition_json(tool)), golden) << tool.function.name;
  }
  // The two long descriptions have fixed lengths.
  EXPECT_EQ(bash_tool().function.description.size(), 605u);
  EXPECT_EQ(fs_write_tool().function.description.size(), 393u);
}

// Checks the policy sentence first by itself and then inside the full artifact description, so a
// failure shows whether the sentence or the text around it has changed.
TEST(ToolSchemas, ArtifactDescriptionCarriesTheNetworkSentence) {
  struct Case {
    ArtifactNetworkPolicy policy;
    std::string_view sentence;
  };
  // The mode is matched by exact spelling: "open" gives the open web text, while "Open" falls
  // through to the no network text, the strictest one. An allowlist with no hosts gets its own
  // sentence, since listing nothing after "Only these hosts" would mislead a model. Hosts are
  // joined with a comma and a space in the order given.
  const Case cases[] = {
      {{"allowlist", {"host-a", "host-b"}},
       "Artifact network policy: allowlist. Only these hosts are allowed by iframe CSP: host-a, host-b. Use no other "
       "APIs/CDNs. Browser CORS still applies."},
      {{"allowlist", {}},
       "Artifact network policy: allowlist is enabled but no hosts are configured, so network calls and external "
       "assets are blocked."},
      {{"open", {}},
       "Artifact network policy: open web. HTTP/HTTPS APIs, images, fonts, and CDNs are allowed by the iframe CSP. "
       "Browser CORS still applies."},
      {{"Open", {}},
       "Artifact network policy: no network. fetch/XHR/WebSocket, external images, fonts, scripts, and CDNs are "
       "blocked by iframe CSP. Keep artifacts self-contained."},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_network_policy_text(c.policy), c.sentence);

  // The mode "off" produces the same no network sentence as the unknown mode in the table above.
  // The sentence sits between the introduction and the source contract, so changing the policy
  // changes the middle of the description.
  auto tool = artifact_create_tool({"off", {}});
  EXPECT_EQ(tool.function.description,
            "Create a NEW interactive HTML/CSS/JavaScript artifact rendered in Zarvo. Do not use this tool to modify an "
            "existing artifact; for follow-up changes to saved artifacts, read and write the existing "
            "artifacts/<id>/index.* source with zarvo_fs_read and zarvo_fs_write. Artifact network policy: no "
            "network. fetch/XHR/WebSocket, external images, fonts, scripts, and CDNs are blocked by iframe CSP. Keep "
            "artifacts self-contained.\n\nSOURCE CONTRACT:\n- The code field must contain directly runnable source for "
            "the declared type.\n- For html, return a raw HTML document or fragment only. Do not wrap it in "
            "<![CDATA[...]]>, markdown fences, JSON strings, XML containers, or explanatory text.\n- For svg, return an "
            "<svg> document; CDATA is only acceptable inside SVG nodes, never as the whole artifact wrapper.\n- "
            "Generated JavaScript must be bounded. Avoid unguarded while/for(;;) loops; graph/tree traversal must use "
            "visited/cycle guards or iteration caps; timers/animation loops must have clear stop conditions.");
  // Only title and code are required; type can be left out. Both texts must be non-empty, with a
  // title of at most 100 characters and code of at most 10000000.
  EXPECT_EQ(json::dump(tool.function.parameters),
            R"({"additionalProperties":false,"properties":{"code":{"description":"Directly runnable source for the declared type. For html, provide raw HTML document or fragment with embedded CSS/JS; no CDATA, markdown fences, JSON-stringified payloads, XML wrappers, or explanations.","maxLength":10000000,"minLength":1,"type":"string"},"description":{"description":"Brief description of what the artifact does","type":"string"},"interactive":{"description":"Enable Zarvo runtime bridge for two-way communication","type":"boolean"},"persistState":{"description":"Enable state persistence across sessions","type":"boolean"},"title":{"description":"Short descriptive title for the artifact","maxLength":100,"minLength":1,"type":"string"},"type":{"description":"Content type of the artifact","enum":["html","svg","markdown"],"type":"string"}},"required":["title","code"],"type":"object"})");
}

// Makes a catalog of n skills named s00, s01 and so on. The first three carry awkward descriptions
// when n is large enough, and the rest have none, so one catalog covers long, blank, multi-line
// and absent descriptions. The two-digit padding keeps the command names the same width up to s99.
SkillCatalog catalog_of(std::size_t n) {
  SkillCatalog catalog;
  for (std::size_t i = 0; i < n; ++i) {
    SkillCatalogEntry e;
    e.entry.command_name = fmt::format("s{:02}", i);
    e.entry.name = fmt::format("Skill {}", i);
    // One character over the 120 that a listed description may have, so it must come out as 119
    // characters followed by three dots.
    if (i == 0) e.entry.description = std::string(121, 'd');
    // Contains nothing but white space, so it must be treated as absent, and the list shows the
    // skill's name instead.
    if (i == 1) e.entry.description = " \n ";
    // The line break has to become a space, because the list gives each skill exactly one line.
    if (i == 2) e.entry.description = "two\nlines";
    catalog.skills.push_back(e);
  }
  return catalog;
}

TEST(ToolSchemas, UseSkillToolListsTwentySkillsAndCountsTheRest) {
  // Twenty-one is one more than the list shows, the smallest catalog that triggers the closing
  // count.
  auto tool = use_skill_tool(catalog_of(21));
  std::string expected =
      "Load the full instructions for one assigned model-invocable Zarvo skill.\nUse only when the skill directly "
      "applies to the current request; after the tool result, follow the returned skill content.\nAvailable "
      "skills:\n/s00: " +
      std::string(119, 'd') + "...\n/s01: Skill 1\n/s02: two lines";
  // Starts at 3 because the first three lines have special descriptions and are written out above.
  // It ends at 19, so s20 is absent from the text and is the one counted in the closing line.
  for (int i = 3; i < 20; ++i) expected += fmt::format("\n/s{:02}: Skill {}", i, i);
  expected += "\n\n...and 1 more listed in stable context.";
  EXPECT_EQ(tool.function.description, expected);
  // The description leaves one skill out, but the enum of the name argument still holds all 21, so
  // an unlisted skill can be requested by name.
  EXPECT_EQ(tool.function.parameters["properties"]["name"]["enum"].size(), 21u);
  EXPECT_EQ(json::dump(tool.function.parameters["required"]), R"(["name","reason"])");

  auto twenty = use_skill_tool(catalog_of(20));
  // With exactly twenty skills the text ends at the last entry; a closing line that counted zero
  // would break this check.
  EXPECT_TRUE(twenty.function.description.ends_with("\n/s19: Skill 19"));

  std::vector<Tool> tools{bash_tool()};
  // An empty catalog adds no tool at all. Otherwise a model would be offered a tool whose list of
  // permitted names is empty.
  append_use_skill_tool(tools, SkillCatalog{});
  EXPECT_EQ(tools.size(), 1u);
  // Takes the skill tool's own name but gives it another server, to show that the name alone
  // decides whether the tool is already present.
  Tool taken = build_tool_definition("zarvo_use_skill", "mcp", json::Json::object());
  taken.server_id = "srv";
  tools.push_back(taken);
  append_use_skill_tool(tools, catalog_of(1));
  ASSERT_EQ(tools.size(), 2u);
  // The size shows that nothing was added, and the description shows that the earlier tool was
  // kept and not replaced by the built-in one.
  EXPECT_EQ(tools[1].function.description, "mcp");
}

TEST(ToolSchemas, NormalisationKeepsTheFirstOfANameAndSortsByServerThenName) {
  Tool ungrouped = build_tool_definition("zz", "", json::Json::object());
  // build_tool_definition sets the server to zarvo unless it is changed, as the tool named Zeta
  // shows below. The reset is what makes this tool belong to no server.
  ungrouped.server_id.reset();
  Tool mcp_read = build_tool_definition("zarvo_fs_read", "from mcp", json::Json::object());
  mcp_read.server_id = "alpha";
  Tool upper = build_tool_definition("Zeta", "", json::Json::object());
  // Six tools go in and four come out. The second zarvo_fs_search is a plain repeat. The built-in
  // zarvo_fs_read is dropped because the one from alpha has the same name and stands earlier in
  // the list, even though their servers differ. The order of the input therefore decides which
  // tool survives, and whoever builds the list must put the preferred one first.
  auto out = normalize_tool_catalog({fs_search_tool(), mcp_read, fs_read_tool(), upper, ungrouped, fs_search_tool()});
  std::vector<std::string> names;
  // Each tool is reduced to server and name in one string, with a dash for no server, so both the
  // survivors and their order can be compared at once.
  for (const auto& t : out) names.push_back(t.server_id.value_or("-") + "/" + t.function.name);
  // Tools without a server come first, then servers in alphabetical order. Within zarvo, Zeta
  // precedes zarvo_fs_search because capital Z (0x5A) sorts below small z (0x7A), so the
  // comparison of names is by byte and case matters.
  EXPECT_EQ(names, (std::vector<std::string>{"-/zz", "alpha/zarvo_fs_read", "zarvo/Zeta", "zarvo/zarvo_fs_search"}));
  EXPECT_TRUE(normalize_tool_catalog({}).empty());
  // Without a server the server_id key is left out altogether and not written as null. An empty
  // description and an empty parameter object are still written.
  EXPECT_EQ(json::dump(tool_definition_json(ungrouped)),
            R"({"function":{"description":"","name":"zz","parameters":{}},"trusted":true,"type":"function"})");
}

// The limit decides when text is cut, not how long the result may be. Text of exactly 500
// characters passes unchanged, while 600 characters become the first 499 plus three dots, 502 in
// all. Code that needs a hard maximum has to allow for the two extra characters.
TEST(ToolSchemas, CompactTextCountsCharacters) {
  EXPECT_EQ(compact_text(std::string(500, 'a'), 500), std::string(500, 'a'));
  EXPECT_EQ(compact_text(std::string(600, 'a'), 500), std::string(499, 'a') + "...");
  std::string cyrillic;
  // This letter takes two bytes in UTF-8, so 120 of them make 240 bytes. Counting bytes against
  // the limit of 120 would cut the text, and could even split a letter in half.
  for (int i = 0; i < 120; ++i) cyrillic += "\u0436";
  EXPECT_EQ(compact_text(cyrillic, 120), cyrillic);
  // Blank text gives no value instead of an empty string, so a caller can tell that there is
  // nothing to show and choose another text.
  EXPECT_EQ(compact_text(std::string("  "), 10), std::nullopt);
}

}  // namespace
}  // namespace zarvo::api
