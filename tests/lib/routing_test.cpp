/*
 * Sends commands by name through an application built in the test process and checks the text that
 * comes back, with no page or child process involved. The fixture registers the program's commands
 * on a fresh application for each test, and its helper turns the callback-style dispatch into a
 * blocking call. The tests cover the agreement between handlers and routing table, the table and
 * ACL sizes, the wording of refusals, and how arguments are checked.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "framework/application.h"
#include "lib/command_registration.h"
#include "lib/command_table.h"

namespace zarvo::lib {
namespace {

using framework::CommandResult;
using framework::Invocation;

class Routing : public ::testing::Test {
 protected:
  Routing() : app_(framework::AppConfig{"test.routing", "Zarvo", "0"}, 2, 2) { register_app_commands(app_); }

  CommandResult call(const std::string& name, json::Json args = json::Json::object(),
                     const std::string& window = "main") {
    // The callback holds this local promise by reference, which is sound because get() blocks
    // until the answer is set. A command must therefore answer exactly once: with no answer the
    // test hangs, and a second set_value would throw.
    std::promise<CommandResult> answer;
    Invocation invocation;
    invocation.command = name;
    invocation.args = std::move(args);
    invocation.window = window;
    app_.dispatch(std::move(invocation), [&](CommandResult result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }

  framework::Application app_;
};

TEST_F(Routing, EveryHandlerNameIsInTheRoutingTable) {
  auto routed = app_.router().check_handlers();
  EXPECT_TRUE(routed) << routed.error();

  // A separate router with a single route, so the misspelt names do not touch the fixture's table.
  // A handler for an unrouted name is refused at once, yet the name is kept, and check_handlers
  // lists such names in the order they were set.
  framework::CommandRouter router;
  router.route("quit", framework::CommandKind::Sync, nullptr);
  EXPECT_TRUE(router.set_handler("quit", [](Invocation&) { return framework::ok_null(); }));
  EXPECT_FALSE(router.set_handler("qiut", [](Invocation&) { return framework::ok_null(); }));
  EXPECT_FALSE(router.set_handler("is_dve", [](Invocation&) { return framework::ok_null(); }));
  ASSERT_FALSE(router.check_handlers());
  EXPECT_EQ(router.check_handlers().error(),
            "handlers set for commands missing from the routing table: `qiut`, `is_dve`");
}

// Adding or removing a command means updating these totals along with the tables.
TEST_F(Routing, TablesHaveTheirSizes) {
  EXPECT_EQ(routing_table().size(), 234u);
  EXPECT_EQ(app_.router().size(), 234u);
  EXPECT_EQ(app_.acl().defined_count(), 242u);
  EXPECT_EQ(app_.acl().granted_count("main"), 236u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& row : routing_table()) {
    names.insert(row.name);
    if (row.kind == framework::CommandKind::Sync) ++sync;
    EXPECT_GE(row.name.size(), 4u);
    EXPECT_LE(row.name.size(), 48u);
  }
  // The set drops repeats, so a size equal to the row count shows that no name is routed twice.
  EXPECT_EQ(names.size(), 234u);
  EXPECT_EQ(sync, 15u);
}

TEST_F(Routing, AnswersEachKindOfNameAsThePageExpects) {
  struct Case {
    const char* name;
    const char* window;
    const char* error;  // null: answered by the command itself
  };
  // Two refusals are told apart: a name the ACL does not grant to the window, and one that passes
  // the ACL but has no command behind it. An unknown name such as `abc` gets the ACL text. Names
  // match exactly, so case, a trailing space or an extra underscore each count as another name.
  const Case cases[] = {
      {"quit_", "main", "Command quit_ not allowed by ACL"},
      {"Quit", "main", "Command Quit not allowed by ACL"},
      {"quit ", "main", "Command quit  not allowed by ACL"},
      {"is_dev", "companion", "Command is_dev not allowed by ACL"},
      {"agent_step", "main", "Command agent_step not found"},
      {"agent_execute_tools", "main", "Command agent_execute_tools not found"},
      {"generate_text", "main", "Command generate_text not found"},
      {"linked_folder_delete_file", "main", "Command linked_folder_delete_file not allowed by ACL"},
      {"cancel_chat_completion", "main", "Command cancel_chat_completion not allowed by ACL"},
      {"linked_folder_update_extensions", "main", "Command linked_folder_update_extensions not allowed by ACL"},
      {"abc", "main", "Command abc not allowed by ACL"},
      {"", "main", "Command  not allowed by ACL"},
      {"plugin:nothing|x", "main", "Command plugin:nothing|x not allowed by ACL"},
      {"plugin:mcp|no_such_command", "main", "Command plugin:mcp|no_such_command not allowed by ACL"},
      {"is_dev", "main", nullptr},
  };
  for (const auto& c : cases) {
    auto result = call(c.name, json::Json::object(), c.window);
    if (c.error) {
      // Stops the test here, since error() has no meaning on a successful result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
    }
  }
}

TEST_F(Routing, SmallCommandsAnswerAndCheckTheirArguments) {
  EXPECT_EQ(call("is_dev")->text, "false");
  EXPECT_EQ(call("is_dev", {{"anything", 1}})->text, "false");
  EXPECT_EQ(call("encode_base64", {{"data", json::Json::array()}})->text, R"("")");
  // Bytes 0, 255, 1 fill one group, `AP8B`; the lone 2 left over becomes `Ag==`. Three bytes, as
  // in the next check, need no padding.
  EXPECT_EQ(call("encode_base64", {{"data", {0, 255, 1, 2}}})->text, R"("AP8BAg==")");
  EXPECT_EQ(call("encode_base64", {{"data", {104, 105, 33}}})->text, R"("aGkh")");
  // 256 and -1 lie just outside the range whose ends, 0 and 255, are accepted above. The message
  // for a missing key differs from the one for a wrong type.
  const std::pair<json::Json, const char*> bad[] = {
      {{{"data", {256}}},
       "invalid args `data` for command `encode_base64`: invalid value: integer `256`, expected u8"},
      {{{"data", {-1}}}, "invalid args `data` for command `encode_base64`: invalid value: integer `-1`, expected u8"},
      {{{"data", "aGk="}},
       "invalid args `data` for command `encode_base64`: invalid type: string \"aGk=\", expected a sequence"},
      {json::Json::object(),
       "invalid args `data` for command `encode_base64`: command encode_base64 missing required key data"},
  };
  for (const auto& [args, error] : bad) {
    auto result = call("encode_base64", args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace
}  // namespace zarvo::lib
