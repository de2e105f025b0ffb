/*
 * Dispatches the code-mode search and get-tools tools by name, as in a run, and checks their
 * answers. One executor carries the catalogue and one context the assistant id; an empty pair then
 * shows the refusal when neither is there.
 */
#include "sandbox/code_mode/code_mode_tools.h"

#include <gtest/gtest.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "json/record_value.h"

namespace zarvo::sandbox {
namespace {

namespace core = commands::agent::core;
using json::Json;

// The model's code-mode tools read the run's catalogue; the arguments name
// bindings, never whose catalogue is read.
TEST(CodeModeTools, SearchAndLoadTheRunsCatalogueWhateverTheArgumentsSay) {
  install_code_mode_tool_handlers();
  std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
  settings["cal"] = {"cal", true, {{"list_events", {true, true}}}};
  auto catalog = api::build_code_mode_catalog({{"list_events", "Lists events", std::nullopt, std::nullopt, "cal", std::nullopt}},
                                              settings, {{"cal", "Calendar"}});
  core::AppToolExecutor executor;
  // The executor holds the catalogue as a JSON value, hence the conversion.
  executor.code_mode_catalog = json::record_value(catalog);
  core::ToolCallContext context;
  context.assistant_id = "run-assistant";
  auto call = [&](const std::string& tool, Json args) {
    return core::execute_native_tool({executor, tool, std::move(args), "c1", context});
  };

  // The hint has to carry the context's assistant id, not the one in the arguments, so a follow-up
  // call built from it names the run's own assistant.
  auto found = call("zarvo_node_sandbox_search_tools", {{"assistantId", "someone-else"}, {"query", "events"}});
  EXPECT_FALSE(found.is_error);
  EXPECT_EQ(found.output["tools"][0]["binding"], "Calendar.list_events");
  EXPECT_EQ(found.output["hint"]["nextToolArgs"]["assistantId"], "run-assistant");

  auto loaded = call("zarvo_node_sandbox_get_tools", {{"names", {"Calendar.list_events"}}});
  EXPECT_FALSE(loaded.is_error);
  EXPECT_EQ(loaded.output["executeLoadedTools"], Json::array({"Calendar.list_events"}));

  // A string in place of the list comes back as an error result that the caller can read.
  auto bad = call("zarvo_node_sandbox_get_tools", {{"names", "x"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.output["error"], "Invalid get_tools input: invalid type: string \"x\", expected a sequence");

  // No run catalogue, no definitions and no assistant: nothing to read.
  core::AppToolExecutor empty;
  core::ToolCallContext none;
  // The id a1 stands in the arguments alone, which does not count: the error says that an id is
  // required although one was passed.
  auto refused = core::execute_native_tool({empty, "zarvo_node_sandbox_search_tools", {{"assistantId", "a1"}}, "c2", none});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.output["error"], "assistantId is required for sandbox code-mode tools");
}

}  // namespace
}  // namespace zarvo::sandbox
