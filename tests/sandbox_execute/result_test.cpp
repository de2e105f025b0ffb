/*
 * Checks how a finished run is turned into a one-line message and a compact JSON result for the
 * caller. compose_sandbox_result_message picks a status from the flags and the two streams and
 * then appends notes on files, write-backs and truncation. build_sandbox_tool_result starts from
 * the full record and leaves out what the message or a call summary already says. The tests go
 * from simple inputs to combined ones, and some reuse one record that is changed step by step, so
 * the order of those steps matters.
 */
#include "sandbox/execute/result.h"

#include <gtest/gtest.h>

namespace zarvo::sandbox {
namespace {

// Fills only the members these tests depend on; path and modified_ms stay unset, which the tool
// result test relies on.
SandboxOutputFile out(std::string name) {
  SandboxOutputFile f;
  f.name = name;
  f.sandbox_path = "/output/" + name;
  f.mime_type = "text/plain";
  return f;
}

SandboxWriteBackRequestSummary wb(SandboxWriteBackStatus status) {
  SandboxWriteBackRequestSummary r;
  r.id = "wb_1";
  r.status = status;
  return r;
}

TEST(ResultMessage, StatusPartThenOutputsWriteBacksAndTruncation) {
  // The parameters are reordered here so that the rare flags can be left off: the real function
  // takes timed_out and cancelled before the streams. Truncation, files and write-backs are fixed
  // to none.
  auto msg = [](bool ok, std::string so, std::string se, bool timed_out = false, bool cancelled = false) {
    return compose_sandbox_result_message(ok, timed_out, cancelled, so, se, false, false, {}, {});
  };
  // A timeout outranks everything else, so neither the streams, the file nor the truncation flags
  // leave a trace in the message.
  EXPECT_EQ(compose_sandbox_result_message(false, true, false, "x", "y", true, true, {out("a")}, {}),
            "Sandbox execution timed out.");
  EXPECT_EQ(msg(true, "42\n", ""), "42");
  EXPECT_EQ(msg(true, "", ""), "Sandbox execution completed successfully.");
  // Valid JSON that carries no message is data and not prose, so the generic sentence is used and
  // the array is not quoted.
  EXPECT_EQ(msg(true, "[1,2]", ""), "Sandbox execution completed successfully.");
  EXPECT_EQ(msg(true, R"({"message":"  Done  "})", ""), "Done");
  // Plain text contributes its first line only, which keeps the message to one line.
  EXPECT_EQ(msg(true, "hello\nworld\n", ""), "hello");
  // Node prints the location, the source line and a caret before the error itself. The line that
  // names the error is chosen, not the first one.
  EXPECT_EQ(msg(false, "", "file:///x/work/main.mjs:3\n  foo()\n  ^^^\n\nReferenceError: foo is not defined\n    at main"),
            "Sandbox execution failed: ReferenceError: foo is not defined");
  // With no line of the "SomeError: text" kind, the first one that is neither a location nor a
  // stack frame is used.
  EXPECT_EQ(msg(false, "", "file:///w/main.mjs:1\n    at x (y)\nBoom happened\n"), "Sandbox execution failed: Boom happened");
  // A message the code gave itself as JSON is used as it stands, without the "Sandbox execution
  // failed" prefix.
  EXPECT_EQ(msg(false, "", R"({"_msg":"bad input"})"), "bad input");
  EXPECT_EQ(msg(false, "", ""), "Sandbox execution failed.");
  EXPECT_EQ(msg(false, "partial", "", false, true), "Sandbox execution cancelled.");
  // Three names are shown and the other 5 - 3 = 2 are counted. Only the two pending write-backs
  // are reported, not the skipped one, and a single truncated stream is enough for the last
  // sentence.
  EXPECT_EQ(compose_sandbox_result_message(true, false, false, "done", "", false, true,
                                           {out("a"), out("b"), out("c"), out("d"), out("e")},
                                           {wb(SandboxWriteBackStatus::Pending), wb(SandboxWriteBackStatus::Pending),
                                            wb(SandboxWriteBackStatus::Skipped)}),
            "done Output files: a, b, c, +2 more. Write-backs pending: 2. Output truncated.");
  // An applied write-back needs no decision any more, so it adds nothing to the message.
  EXPECT_EQ(compose_sandbox_result_message(true, false, false, "done", "", false, false, {out("a"), out("b")},
                                           {wb(SandboxWriteBackStatus::Applied)}),
            "done Output files: a, b.");
}

TEST(ResultMessage, RedactsTheExecutionRoot) {
  SandboxExecutionLayout layout;
  layout.root = "/data/sandbox/executions/abc";
  // Both occurrences are replaced, with and without a path after them. The match is
  // case-sensitive, since on Linux a path in other case is a different path.
  EXPECT_EQ(redact_sandbox_root(layout, "at /data/sandbox/executions/abc/work/x.js and /data/sandbox/executions/abc"),
            "at <sandbox-root>/work/x.js and <sandbox-root>");
  EXPECT_EQ(redact_sandbox_root(layout, "/DATA/sandbox/executions/abc"), "/DATA/sandbox/executions/abc");
}

TEST(ToolResult, MembersByCondition) {
  SandboxExecuteResult r;
  r.execution_id = "exec_1";
  r.ok = true;
  // The printed JSON holds only a status and the message, which the result already carries, so
  // repeating it would tell the reader nothing new. The byte count still shows that something was
  // printed.
  r.stdout_text = R"({"ok":true,"message":"Saved"})";
  r.stdout_bytes = r.stdout_text.size();
  r.message = "Saved";
  auto t = build_sandbox_tool_result(r);
  EXPECT_FALSE(t.contains("result"));
  EXPECT_FALSE(t.contains("stdout"));
  EXPECT_EQ(t["stdoutBytes"], r.stdout_bytes);
  EXPECT_FALSE(t.contains("executionId"));

  // Once the JSON holds data of its own, it is passed on as a parsed value under "result".
  r.stdout_text = R"({"rows":3})";
  EXPECT_EQ(build_sandbox_tool_result(r)["result"], json::Json::parse(R"({"rows":3})"));
  r.stdout_text = "hello";
  r.message = "hello";
  t = build_sandbox_tool_result(r);
  EXPECT_FALSE(t.contains("result") || t.contains("stdout"));
  // The message covers only the first line of this output, so the full text is kept, unlike the
  // single "hello" before it.
  r.stdout_text = "hello\nworld";
  EXPECT_EQ(build_sandbox_tool_result(r)["stdout"], "hello\nworld");
  // Printed JSON nested past what any reader here walks is kept as text: as a
  // value, every later comparison and write of the result would recurse that
  // deep.
  r.stdout_text = std::string(200, '[') + std::string(200, ']');
  t = build_sandbox_tool_result(r);
  EXPECT_FALSE(t.contains("result"));
  EXPECT_EQ(t["stdout"], r.stdout_text);

  r.ok = false;
  r.exit_code = 2;
  auto request = wb(SandboxWriteBackStatus::Pending);
  request.relative_path = "a.md";
  request.diff = "d";
  r.write_back_requests = {request};
  r.output_files = {out("a.txt")};
  // The time is set on purpose, to show that the tool result omits it even when it is known.
  r.output_files[0].modified_ms = 5;
  t = build_sandbox_tool_result(r);
  EXPECT_EQ(t["exitCode"], 2);
  // A plain success omitted this id; with a failure, a pending write-back and an output file it is
  // given, so the run can be referred to.
  EXPECT_EQ(t["executionId"], "exec_1");
  // The request keeps its own id beside the execution id.
  EXPECT_EQ(t["writeBackRequests"][0]["id"], "wb_1");
  EXPECT_EQ(t["writeBackRequests"][0]["status"], "pending");
  EXPECT_FALSE(t["writeBackRequests"][0].contains("reason"));
  EXPECT_FALSE(t["outputFiles"][0].contains("modifiedMs"));
  EXPECT_FALSE(t["outputFiles"][0].contains("path"));

  SandboxMcpCallSummary call;
  call.binding = "docs.search";
  call.ok = true;
  // The call's structured content equals what the code prints below, so the same rows would
  // otherwise appear twice in the result.
  call.result = json::Json::parse(R"({"structuredContent":{"rows":3}})");
  call.ui = SandboxMcpUiSummary{"ui://x", "s", "Embedded UI", "preview", "s", std::nullopt, json::Json()};
  r.mcp_calls = {call};
  r.stdout_text = R"({"rows":3})";
  t = build_sandbox_tool_result(r);
  EXPECT_FALSE(t.contains("result"));  // already in the call's summary
  EXPECT_EQ(t["mcpCalls"][0]["result"], json::Json::parse(R"({"structuredContent":{"rows":3}})"));
  EXPECT_TRUE(t["ui"]["toolInput"].is_null());
}

TEST(ToolResult, CompactsCallResults) {
  // Takes JSON text so that each case below shows input and expected output side by side.
  auto c = [](std::string text) { return compact_tool_result_value(json::Json::parse(text)); };
  // Blank text parts are dropped, and the remaining text replaces the list of content parts.
  EXPECT_EQ(c(R"({"content":[{"type":"text","text":"  "},{"type":"text","text":"Found 3"}]})"),
            json::Json::parse(R"({"text":"Found 3"})"));
  // The snake_case spelling is accepted as input, but the result uses the camelCase one.
  EXPECT_EQ(c(R"({"structured_content":{"a":1}})"), json::Json::parse(R"({"structuredContent":{"a":1}})"));
  // A null structuredContent and a content that is not a list give nothing to compact, so the
  // value comes back unchanged, as does one that is not an object.
  EXPECT_EQ(c(R"({"structuredContent":null,"content":"x"})"), json::Json::parse(R"({"structuredContent":null,"content":"x"})"));
  EXPECT_EQ(c("[1]"), json::Json::parse("[1]"));
}

}  // namespace
}  // namespace zarvo::sandbox
