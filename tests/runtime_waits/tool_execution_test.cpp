// Tool executions through the router: start, suspend on a wait, complete or
// fail, and the statuses from which each may happen.
#include <fmt/format.h>

#include "wait_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

// Input for a wait taken by a tool execution. The kind is one that runtime_create_wait would
// refuse; this command takes it and stores it with its capital letter. The null payload is stored
// as well, as the JSON text null.
Json wait_input(const std::string& tool_id) {
  return Json{{"toolExecutionId", tool_id}, {"kind", "Custom_kind"}, {"targetKind", "user"}, {"requestPayload", nullptr}};
}

// Follows one execution through start, wait and complete, checking after the steps both the raw
// answer and the rows and events they wrote.
TEST_F(WaitTest, ToolExecutionRunsWaitsAndCompletes) {
  run("r1", "running");
  // Gives the run a live attempt, which the tool.started event below must name as att-1.
  running_attempt("r1", "job-1", "att-1");
  // A negative turn is accepted, and the spaces around the domain are kept: a blank domain is
  // refused, but a padded one is not trimmed on storage.
  auto started = ok("runtime_start_tool_execution",
                    Json{{"runId", "r1"}, {"turn", -2}, {"domain", " mcp "}, {"toolName", "srv.get_tools"},
                         {"argsJson", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}});
  std::string id = started["toolExecutionId"];
  EXPECT_TRUE(id.starts_with("tool_"));
  // Compares the raw text of the answer, so the order of its members is fixed as well as their
  // values.
  EXPECT_EQ(last_text_, fmt::format(R"({{"toolExecutionId":"{}","runId":"r1","status":"running"}})", id));
  // Argument keys are stored sorted at both levels: z before a comes back as a before z, and y
  // before b as b before y. The callId left out of the input is an SQL NULL, which IFNULL makes
  // visible.
  EXPECT_EQ(text("SELECT turn || ' ' || domain || '|' || args_json || ' ' || IFNULL(call_id, 'NULL') FROM "
                 "tool_executions"),
            R"(-2  mcp |{"a":{"b":3,"y":2},"z":1} NULL)");
  EXPECT_EQ(text("SELECT attempt_id || ' ' || payload_json FROM runtime_events WHERE type = 'tool.started'"),
            R"(att-1 {"callId":null,"domain":" mcp ","runId":"r1","toolName":"srv.get_tools","turn":-2})");

  // A wait is taken once the attempt has handed the run off: beside a live
  // attempt, its answer would run the run a second time.
  exec("UPDATE run_attempts SET status = 'completed' WHERE id = 'att-1';"
       "UPDATE jobs SET status = 'completed', claimed_by = NULL WHERE id = 'job-1'");
  auto waiting = ok("runtime_wait_tool_execution", wait_input(id));
  std::string wait = waiting["waitId"];
  EXPECT_EQ(last_text_,
            fmt::format(R"({{"toolExecutionId":"{}","runId":"r1","waitId":"{}","status":"waiting"}})", id, wait));
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "waiting");
  // The two nulls differ: NULL is the missing call_id, while the last null is the request payload
  // stored as JSON text.
  EXPECT_EQ(text("SELECT kind || ' ' || source_tool_execution_id || ' ' || IFNULL(call_id, 'NULL') || ' ' || "
                 "request_payload_json FROM run_waits"),
            "Custom_kind " + id + " NULL null");
  // Event 1 is tool.started, checked above, so the filter leaves what the wait command wrote. The
  // inner query sorts by event_no before group_concat joins the types.
  EXPECT_EQ(text("SELECT group_concat(type, ' ') FROM (SELECT type FROM runtime_events WHERE event_no > 1 ORDER BY "
                 "event_no)"),
            "tool.waiting wait.created run.waiting");

  // The input may also be an array of the fields in order, here the id and then the outcome. The
  // execution goes straight from waiting to completed.
  auto completed = ok("runtime_complete_tool_execution", Json::array({id, {{"ok", true}}}));
  EXPECT_EQ(completed["status"], "completed");
  // The duration varies from run to run, so the query tests its sign: a non-negative value prints
  // as 1 and a missing one would make the whole text NULL.
  EXPECT_EQ(text("SELECT status || ' ' || outcome_json || ' ' || (duration_ms >= 0) FROM tool_executions"),
            R"(completed {"ok":true} 1)");
}

// Only an execution still under way changes: a finished one keeps the
// outcome it ended with, and no event claims otherwise.
TEST_F(WaitTest, ToolExecutionStatusTable) {
  // A starting status and whether the three commands below accept it. They agree on this for the
  // six statuses listed.
  struct Row {
    std::string status;
    bool changes;
  };
  // "created" is refused along with the finished statuses, so the rule is a list of accepted
  // statuses, running and waiting, and not a list of ended ones.
  const std::vector<Row> rows = {{"running", true},   {"waiting", true}, {"completed", false},
                                 {"failed", false},   {"cancelled", false}, {"created", false}};
  run("r1", "running");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // A command with its input, the verb its refusal uses, and the status it leaves when accepted.
    struct Step {
      const char* command;
      Json input;
      const char* verb;
      std::string after;
    };
    for (const auto& step : std::vector<Step>{
             {"runtime_complete_tool_execution", Json::object(), "be completed", "completed"},
             {"runtime_fail_tool_execution", Json{{"errorText", "boom"}}, "be failed", "failed"},
             {"runtime_wait_tool_execution", wait_input(""), "wait", "waiting"}}) {
      // Six statuses times three commands give 18 pairs, and each gets a fresh execution; reusing
      // one would let the status left by the first command decide the second.
      std::string id = fmt::format("tool-{}", ++n);
      tool(id, "r1", row.status);
      Json input = step.input;
      // Sets the id for the three inputs alike, replacing the empty one given to wait_input.
      input["toolExecutionId"] = id;
      auto answer = call(step.command, input);
      if (row.changes) {
        EXPECT_TRUE(answer.result) << step.command << ": " << answer.error;
        EXPECT_EQ(text("SELECT status FROM tool_executions WHERE id = '" + id + "'"), step.after);
      } else {
        EXPECT_EQ(answer.error, fmt::format("tool execution {} cannot {} from status {}", id, step.verb, row.status));
        EXPECT_EQ(text("SELECT status FROM tool_executions WHERE id = '" + id + "'"), row.status);
        // The refusal must come before an event is written, or the log would tell of a change the
        // row does not show.
        EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE aggregate_id = '" + id + "'"), 0);
      }
    }
  }
}

TEST_F(WaitTest, ToolExecutionRefusals) {
  // The seeds serve one refusal or edge each: an ended run, a run whose empty thread means no
  // thread_id, a paused run, and an execution whose start time cannot be parsed.
  run("r-done", "cancelled");
  run("r-nothread", "running", "");
  run("r1", "paused");
  tool("tool-1", "r1", "running", "not a time");
  struct Case {
    const char* command;
    Json input;
    std::string expected;
  };
  // The first two cases hold two faults, which pins the order of the checks: runId before domain,
  // and domain before toolName. Spaces and a tab count as empty.
  const std::vector<Case> cases = {
      {"runtime_start_tool_execution", Json{{"runId", " "}, {"turn", 1}, {"domain", ""}, {"toolName", "t"}},
       "runId must not be empty"},
      {"runtime_start_tool_execution", Json{{"runId", "r1"}, {"turn", 1}, {"domain", " "}, {"toolName", ""}},
       "domain must not be empty"},
      {"runtime_start_tool_execution", Json{{"runId", "r1"}, {"turn", 1}, {"domain", "d"}, {"toolName", "\t"}},
       "toolName must not be empty"},
      {"runtime_start_tool_execution", Json{{"runId", "r-done"}, {"turn", 1}, {"domain", "d"}, {"toolName", "t"}},
       "run r-done is terminal and cannot start tool execution from status cancelled"},
      {"runtime_start_tool_execution", Json{{"runId", "r-nothread"}, {"turn", 1}, {"domain", "d"}, {"toolName", "t"}},
       "run r-nothread has no thread_id"},
      {"runtime_complete_tool_execution", Json{{"toolExecutionId", " "}}, "toolExecutionId must not be empty"},
      {"runtime_fail_tool_execution", Json{{"toolExecutionId", "tool-1"}, {"errorText", " "}},
       "errorText must not be empty"},
      {"runtime_wait_tool_execution", wait_input("  "), "toolExecutionId must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.input), c.expected) << c.input.dump();
  // Just the beginning is compared; what follows the id is left open.
  EXPECT_TRUE(error("runtime_complete_tool_execution", Json{{"toolExecutionId", "ghost"}})
                  .starts_with("failed to load runtime tool execution ghost: "));
  // The one row is the seeded tool-1, so none of the refused starts inserted an execution.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 1);
  // A start time that is no time gives no duration, not a failure.
  ok("runtime_fail_tool_execution", Json{{"toolExecutionId", "tool-1"}, {"errorText", "boom"}});
  // The failure is recorded with its text, and the duration is an explicit null instead of being
  // left out.
  EXPECT_EQ(text("SELECT payload_json FROM runtime_events WHERE type = 'tool.failed'"),
            R"({"durationMs":null,"errorText":"boom","runId":"r1"})");
  // Starting on a paused run leaves its status alone.
  ok("runtime_start_tool_execution", Json{{"runId", "r1"}, {"turn", 1}, {"domain", "d"}, {"toolName", "t"}});
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r1'"), "paused");
}

// A completed "get_tools" call keeps the bindings it loaded as a context
// item of the thread; nothing else does.
TEST_F(WaitTest, CompletedGetToolsKeepsItsBindings) {
  run("r1", "running");
  // The two spellings of the list are both present on purpose: the empty loadedTools must not hide
  // loaded_tools, and the number 7 among the names must be skipped, which leaves two bindings.
  Json loaded{{"loadedTools", Json::array()},
              {"loaded_tools", Json::array({"github.search", "fs.read", 7})},
              {"typeScript", "declare function search(q: string): string;"}};
  struct Row {
    std::string tool_name;
    Json outcome;
    bool kept;
  };
  // The first two rows show that a server prefix, joined by "__" or by a dot, and surrounding
  // spaces do not matter. The next two have the right name but no usable binding: no outcome at
  // all, or a list without a string. The last two fail on the name, since "get_tools" must end it.
  const std::vector<Row> rows = {
      {" srv__get_tools ", loaded, true},
      {"mcp.get_tools", loaded, true},
      {"get_tools", nullptr, false},
      {"get_tools", Json{{"loadedTools", Json::array({1})}}, false},
      {"list_tools", loaded, false},
      {"get_tools_v2", loaded, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool_name + " " + row.outcome.dump());
    std::string id = fmt::format("tool-{}", ++n);
    tool(id, "r1", "running");
    exec("UPDATE tool_executions SET tool_name = '" + row.tool_name + "' WHERE id = '" + id + "'");
    ok("runtime_complete_tool_execution", Json{{"toolExecutionId", id}, {"outcomeJson", row.outcome}});
    // Counted by source execution straight after its completion, so a context item from an earlier
    // row cannot satisfy this one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread_context_items WHERE source_tool_execution_id = '" + id + "'"),
              row.kept ? 1 : 0);
  }
  // The key sorts the binding names, fs.read before github.search, while the title keeps the order
  // in which they were loaded. Both kept rows loaded the same names, so they share this key.
  EXPECT_EQ(text("SELECT thread_id || ' ' || kind || ' ' || semantic_key || ' ' || title FROM thread_context_items"),
            "t1 mcp_binding_contract mcp_binding_contract:fs.read|github.search Loaded MCP bindings: github.search, "
            "fs.read");
  // Checks for part of the declaration, leaving the text around it free to change.
  EXPECT_NE(text("SELECT content FROM thread_context_items").find("declare function search"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
