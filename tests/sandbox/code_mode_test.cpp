/*
 * Follows MCP tools through code mode: a catalogue is built from tools and settings, searched,
 * asked for named bindings, checked against earlier loads and rendered as TypeScript declarations.
 * The helpers build tools and flatten a catalogue to strings, and sample_catalog feeds the search,
 * get-tools and loaded-tools tests. Those tests address its tools by index, so they depend on the
 * sort order that the first test pins.
 */
#include <gtest/gtest.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "runtime/store/tool_executions.h"
#include "sandbox/code_mode/code_mode_catalog.h"
#include "sandbox/code_mode/code_mode_loading.h"
#include "sandbox/code_mode/code_mode_search.h"
#include "sandbox/code_mode/code_mode_typescript.h"

namespace zarvo::sandbox {
namespace {

namespace ai = commands::ai;
using api::McpToolInfo;
using json::Json;

// The third and fourth members stay empty, and the catalogue test expects the default input schema
// for a tool made this way.
McpToolInfo tool(std::string name, std::string server, std::string description = "",
                 std::optional<Json> meta = std::nullopt) {
  return {std::move(name), std::move(description), std::nullopt, std::nullopt, std::move(server), std::move(meta)};
}

// Keeps the catalogue's order and marks an executable tool with a trailing "!", so one comparison
// covers naming, sorting and permission.
std::vector<std::string> bindings_of(const ai::McpCodeModeCatalog& c) {
  std::vector<std::string> out;
  for (const auto& b : c.tools) out.push_back(b.binding + (b.executable ? "!" : ""));
  return out;
}

TEST(CodeModeCatalog, NamesSortsGroupsAndTrustsPerTool) {
  std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
  // The two flags are listing and executing: {true, false} leaves "get item" listed but locked,
  // and {false, true} drops "off" although its second flag is set. "hidden" has no entry beside
  // the configured tools and is dropped too, while the empty list of "z" lets both its tools
  // through, neither executable.
  settings["gh"] = {"gh", true, {{"search-issues", {true, true}}, {"get item", {true, false}}, {"off", {false, true}}}};
  settings["z"] = {"z", true, {}};
  settings["dup"] = {"dup", true, {}};
  // "***" has no usable character and becomes the member "mcp". The server "unlisted" has no
  // settings, so its tool stays out of the first catalogue.
  std::vector<McpToolInfo> tools = {
      tool("search-issues", "gh", "  ", Json{{"title", "Search"}}), tool("get item", "gh", "Gets."),
      tool("off", "gh"), tool("hidden", "gh"), tool("list__", "z"), tool("get-item", "dup"), tool("***", "z"),
      tool("x", "unlisted")};
  // Two server ids share one label and so land in the namespace GitHub_Tools. "get item" and
  // "get-item" both reduce to get_item there, and the second takes the suffix _2 to keep bindings
  // unique.
  std::map<std::string, std::string> names{{"gh", "GitHub Tools"}, {"z", "Zeta"}, {"dup", "GitHub Tools"}};
  auto catalog = api::build_code_mode_catalog(tools, settings, names);
  // Zeta sorts before GitHub? No: bytes, "G" < "Z"; within a label by runtime name.
  EXPECT_EQ(bindings_of(catalog), (std::vector<std::string>{"GitHub_Tools.get_item", "GitHub_Tools.get_item_2",
                                                            "GitHub_Tools.search_issues!", "Zeta.list", "Zeta.mcp"}));
  ASSERT_EQ(catalog.servers.size(), 3u);  // grouped by server id, two sharing a namespace
  const auto& gh = catalog.tools[2];
  EXPECT_EQ(gh.runtime_name, "GitHub_Tools__search_issues");
  EXPECT_EQ(gh.title, "Search");
  EXPECT_EQ(gh.description, std::nullopt);
  EXPECT_EQ(gh.input_schema, api::default_code_mode_input_schema());
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  // Keyed by server id, since the label does not tell gh and dup apart. For gh the pair is {2, 1}:
  // two listed tools, of which search-issues may run.
  for (const auto& s : catalog.servers) counts[s.server_id] = {s.tool_count, s.executable_tool_count};
  EXPECT_EQ(counts["gh"], (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(counts["z"], (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  // Outer spaces are trimmed before the inner one becomes an underscore, and a leading digit gets
  // an underscore in front because an identifier cannot start with a digit.
  EXPECT_EQ(api::code_mode_identifier(" 2024 report "), "_2024_report");
  EXPECT_EQ(api::code_mode_identifier("Café"), "Caf");

  // With no assistant there are no per-tool settings to consult, so each listed tool is executable
  // and the two counts agree. A server missing from names uses its id as label, and lower-case "u"
  // sorts after "Z" in byte order, which puts it last.
  auto all = api::build_code_mode_catalog_without_assistant(tools, names);
  for (const auto& s : all.servers) EXPECT_EQ(s.tool_count, s.executable_tool_count) << s.server_id;
  EXPECT_EQ(all.tools.back().server_label, "unlisted");
}

TEST(CodeModeCatalog, RunFormSkipsBuiltinsAndTrimsServers) {
  using commands::agent::core::ToolDefinition;
  auto def = [](std::string name, std::optional<std::string> server, bool trusted, Json parameters = nullptr) {
    return ToolDefinition{name, server, trusted,
                          Json{{"function", {{"name", name}, {"description", "d"}, {"parameters", parameters}}}}};
  };
  // Seven definitions leave two bindings. get_tools and zarvo_fs_read go although their server is
  // srv, x and y go because of their servers, and z has none. " srv " is trimmed, so echo shares a
  // namespace with add; add sorts first, hence index 1 below is echo.
  auto catalog = build_code_mode_catalog_from_tool_definitions(
      {def("echo", " srv ", true), def("get_tools", "srv", true), def("zarvo_fs_read", "srv", true),
       def("x", "zarvo", true), def("y", "unknown", true), def("z", std::nullopt, true), def("add", "srv", false)});
  EXPECT_EQ(bindings_of(catalog), (std::vector<std::string>{"srv.add", "srv.echo!"}));
  EXPECT_EQ(catalog.tools[1].server_id, "srv");
  EXPECT_EQ(catalog.tools[1].input_schema, api::default_code_mode_input_schema());
}

// Sorted result by index: 0 Calendar.create, 1 Calendar.list_events, 2 Notes.notes_find, 3
// Notes.search, with 1 and 3 executable. A tool or label added here can shift what the later tests
// check.
ai::McpCodeModeCatalog sample_catalog() {
  std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
  settings["cal"] = {"cal", true, {{"list_events", {true, true}}, {"create", {true, false}}}};
  settings["notes"] = {"notes", true, {{"notes_find", {true, false}}, {"search", {true, true}}}};
  std::vector<McpToolInfo> tools = {tool("list_events", "cal", "Lists calendar events.\n\nMore text."),
                                    tool("create", "cal", "Creates an entry"), tool("notes_find", "notes"),
                                    tool("search", "notes", "Search notes")};
  return api::build_code_mode_catalog(tools, settings, {{"cal", "Calendar"}, {"notes", "Notes"}});
}

// A refused input is recorded as a failure and replaced by a default one, so the calling test can
// go on.
ai::McpCodeModeSearchInput search_input(const std::string& text) {
  auto read = json::read<ai::McpCodeModeSearchInput>(Json::parse(text));
  EXPECT_TRUE(read) << read.error();
  return read.value_or(ai::McpCodeModeSearchInput{});
}

TEST(CodeModeSearch, RanksFiltersAndHints) {
  const auto catalog = sample_catalog();
  // Without a query four tools match, yet the hint suggests three: the first three in catalogue
  // order, with Notes.search left out. The assistant id is passed on with its spaces.
  auto all = search_code_mode_bindings(catalog, search_input(R"({"assistantId":" a "})"));
  EXPECT_EQ(json::write_text(all.hint),
            R"({"message":"zarvo_node_sandbox_search_tools only discovers tools. Before zarvo_node_sandbox_execute, )"
            R"(call zarvo_node_sandbox_get_tools with the exact bindings you plan to use.","nextToolArgs":)"
            R"({"assistantId":" a ","includeOutputTypes":true,"names":["Calendar.create","Calendar.list_events",)"
            R"("Notes.notes_find"]},"nextToolName":"zarvo_node_sandbox_get_tools","suggestedBindings":)"
            R"(["Calendar.create","Calendar.list_events","Notes.notes_find"]})");
  EXPECT_EQ(all.query_mode, ai::McpCodeModeQueryMode::All);
  EXPECT_EQ(all.total_tool_matches, 4u);

  auto words = search_code_mode_bindings(catalog, search_input(R"({"query":"Calendar events"})"));
  EXPECT_EQ(words.query_mode, ai::McpCodeModeQueryMode::Substring);
  ASSERT_FALSE(words.tools.empty());
  EXPECT_EQ(words.tools[0].binding, "Calendar.list_events");  // the phrase beats word hits
  EXPECT_EQ(words.tools[0].description, "Lists calendar events.");

  // Slashes make the query a regular expression and the trailing i ignores case. The anchor has to
  // match the tool's own name, notes_find, since the binding starts with "Notes." and would not
  // fit.
  auto regex = search_code_mode_bindings(catalog, search_input(R"({"query":"/^NOTES_F/i","scope":"tools"})"));
  EXPECT_EQ(regex.query_mode, ai::McpCodeModeQueryMode::Regex);
  ASSERT_EQ(regex.tools.size(), 1u);
  EXPECT_EQ(regex.tools[0].binding, "Notes.notes_find");
  EXPECT_TRUE(regex.servers.empty());
  // An expression that does not compile, here an unclosed bracket, is searched as plain text
  // instead of failing.
  EXPECT_EQ(search_code_mode_bindings(catalog, search_input(R"({"query":"/[/"})")).query_mode,
            ai::McpCodeModeQueryMode::Substring);

  // Zero is a real limit, not a request for the default: no server is returned while the total
  // still says 2, and that shortfall sets has_more even though the four tools fit under 50.
  auto cut = search_code_mode_bindings(catalog, search_input(R"({"maxServers":0,"max_tools":50})"));
  EXPECT_TRUE(cut.has_more);
  EXPECT_TRUE(cut.servers.empty());
  EXPECT_EQ(cut.total_server_matches, 2u);
  EXPECT_TRUE(cut.hint.message.starts_with("Search results were truncated."));

  // Calendar.create matches but may not run, so the filter empties the list while the hint still
  // names it.
  auto locked = search_code_mode_bindings(catalog, search_input(R"({"query":"create","executableOnly":true})"));
  EXPECT_TRUE(locked.tools.empty());
  EXPECT_TRUE(locked.hint.message.starts_with("Matching tools exist, but they are not executable yet"));
  EXPECT_EQ(locked.hint.suggested_bindings, (std::vector<std::string>{"Calendar.create"}));

  // Refused while reading: a negative count, null for a boolean, a scope in the wrong case, and
  // one field given under both its spellings.
  for (const char* bad : {R"({"maxTools":-1})", R"({"executableOnly":null})", R"({"scope":"Tools"})",
                          R"({"maxTools":1,"max_tools":2})"}) {
    EXPECT_FALSE(json::read<ai::McpCodeModeSearchInput>(Json::parse(bad))) << bad;
  }
}

TEST(CodeModeGetTools, ResolvesLoadsOnceAndSimplifiesLargeSchemas) {
  auto catalog = sample_catalog();
  // The padding pushes the schema of Calendar.create past the context budget. The tool is still
  // loaded, but its input is declared as unknown and a warning says so.
  catalog.tools[0].input_schema = Json{{"type", "object"}, {"properties", {{"pad", std::string(24600, 'x')}}}};
  // The first two names reach the same tool, one trimmed and matched without regard to case, the
  // other by runtime name, so it is loaded once. The empty name is neither loaded nor reported as
  // missing.
  auto input = json::read<ai::McpCodeModeGetToolsInput>(
      Json::parse(R"({"names":[" calendar.CREATE ","Calendar__create","nope","","Calendar.list_events"]})"));
  ASSERT_TRUE(input);
  auto result = run_sandbox_get_tools_tool(catalog, *input);
  EXPECT_EQ(result.loaded_tools, (std::vector<std::string>{"Calendar.create", "Calendar.list_events"}));
  EXPECT_EQ(result.missing, (std::vector<std::string>{"nope"}));
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"Calendar.create input schema was simplified because it exceeded the context budget"}));
  EXPECT_NE(result.type_script.find("create(input: unknown): Promise<unknown>;"), std::string::npos);
  const std::string text = json::write_text(result);
  EXPECT_TRUE(text.starts_with(R"({"missing":["nope"],"loadedTools":)")) << text;

  catalog = sample_catalog();
  catalog.tools.push_back(catalog.tools[3]);  // a second "search" member elsewhere
  // The copy needs a runtime name and binding of its own, so that the bare name "search" fits two
  // distinct tools. Neither is loaded then.
  catalog.tools.back().runtime_name = "Other__search";
  catalog.tools.back().binding = "Other.search";
  auto twice = json::read<ai::McpCodeModeGetToolsInput>(Json::parse(R"({"names":["search"]})"));
  auto ambiguous = run_sandbox_get_tools_tool(catalog, *twice);
  ASSERT_EQ(ambiguous.ambiguous.size(), 1u);
  EXPECT_EQ(ambiguous.ambiguous[0].matched_by, ai::McpCodeModeToolMatchKind::RemoteName);
  EXPECT_EQ(ambiguous.next_action,
            "No bindings were loaded. Resolve missing or ambiguous names before calling zarvo_node_sandbox_execute.");
  EXPECT_FALSE(json::read<ai::McpCodeModeGetToolsInput>(Json::parse("{}")));
}

TEST(CodeModeLoadedTools, ChecksEarlierGetToolsCallsAndMarksBindings) {
  const auto catalog = sample_catalog();
  auto names = catalog_binding_names(catalog);
  auto exec = [](std::string id, std::string tool, std::string status, Json outcome) {
    runtime::store::ToolExecutionRecord r;
    r.id = std::move(id);
    r.tool_name = std::move(tool);
    r.status = std::move(status);
    r.outcome = std::move(outcome);
    return r;
  };
  // Of these loads t1 alone counts. Its names come from executeLoadedTools although loadedTools is
  // empty; t2 failed, and t3 stands after the current call. Notes.search would pass as loaded if
  // either of those two were counted.
  std::vector<runtime::store::ToolExecutionRecord> executions = {
      exec("t1", "zarvo_node_sandbox_get_tools", "completed",
           Json{{"loadedTools", Json::array()}, {"executeLoadedTools", {"Calendar.create", "Gone.x"}}}),
      exec("t2", "zarvo_node_sandbox_get_tools", "failed", Json{{"loadedTools", {"Notes.search"}}}),
      exec("current", "execute", "running", Json()),
      exec("t3", "zarvo_node_sandbox_get_tools", "completed", Json{{"loadedTools", {"Notes.search"}}})};
  // Names are trimmed but compared with case here, so "calendar.create" counts as unloaded
  // although get_tools would resolve it.
  EXPECT_EQ(find_unloaded_tool_names(executions, "current", {" Calendar.create ", "Notes.search", "calendar.create"},
                                     names),
            (std::vector<std::string>{"Notes.search", "calendar.create"}));

  // Both spellings resolve to Calendar.create, which must count once: list_events was executable
  // already, so the server goes from 1 to 2, not 3.
  auto marked = mark_loaded_code_mode_bindings(catalog, {"Calendar__create", "calendar.create"});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(marked->tools[0].executable);
  EXPECT_EQ(marked->servers[0].executable_tool_count, 2u);
  EXPECT_EQ(mark_loaded_code_mode_bindings(catalog, {"a", "b"}).error(), "Unknown loaded tool names: a, b");
}

TEST(CodeModeTypeScript, DeclaresInterfacesNamespacesAndComments) {
  ai::McpCodeModeToolBinding b;
  b.namespace_name = "notes";
  b.member = "create_note";
  b.binding = "notes.create_note";
  b.description = "Makes a note */ now.\n\nIgnored.";
  // The object inside labels becomes an interface named with the singular, Label, and the first
  // oneOf branch one ending in 1. The null branch needs no interface and is joined to the type
  // with a bar.
  b.input_schema = Json::parse(R"({"type":"object","required":["title"],"properties":{
      "zeta":{"enum":["open","closed"]},"title":{"type":"string"},
      "labels":{"type":"array","items":{"type":"object","properties":{"n":{"type":["string","null"]}}}},
      "Beta":{"oneOf":[{"type":"object","additionalProperties":{"type":"string"}},{"type":"null"}]}},
      "additionalProperties":true})");
  // With no properties and none allowed beyond them, the type is written inline as Record<string,
  // never>.
  b.output_schema = Json::parse(R"({"type":"object","additionalProperties":false})");
  EXPECT_EQ(build_bindings_typescript_declarations({b}, true),
            "interface NotesCreateNoteInputBeta1 {\n"
            "  [key: string]: string;\n"
            "}\n"
            "interface NotesCreateNoteInputLabel {\n"
            "  \"n\"?: string | null;\n"
            "}\n"
            "interface NotesCreateNoteInput {\n"
            "  \"Beta\"?: NotesCreateNoteInputBeta1 | null;\n"
            "  \"labels\"?: Array<NotesCreateNoteInputLabel>;\n"
            "  \"title\": string;\n"
            "  \"zeta\"?: \"open\" | \"closed\";\n"
            "  [key: string]: unknown;\n"
            "}\n"
            "\n"
            "declare const notes: {\n"
            "  /**\n"
            "   * Makes a note * / now.\n"
            "   */\n"
            "  create_note(input: NotesCreateNoteInput): Promise<Record<string, never>>;\n"
            "};\n"
            "\n"
            "declare const bindings: {\n"
            "  notes: typeof notes;\n"
            "};");
  EXPECT_EQ(build_bindings_typescript_declarations({}, true), "");
  EXPECT_EQ(to_pascal_identifier("7zip"), "_7zip");
  // The singular goes by the ending: "ies" becomes "y", a single "s" is dropped even where that
  // leaves XStatu, and after a double "s" the word is kept and Item appended.
  EXPECT_EQ(array_item_type_name("XCategories"), "XCategory");
  EXPECT_EQ(array_item_type_name("XStatus"), "XStatu");
  EXPECT_EQ(array_item_type_name("XAddress"), "XAddressItem");
  // The limit is in bytes: 240 less 3 for the dots leaves 237, which falls inside the two-byte "é"
  // that follows the 236 letters. The whole character is dropped, so the result has 239 bytes and
  // stays valid UTF-8.
  auto cut = summarize_binding_description(std::string(236, 'a') + "é" + std::string(100, 'b'), 240);
  EXPECT_EQ(*cut, std::string(236, 'a') + "...");
}

}  // namespace
}  // namespace zarvo::sandbox
