/*
 * Pins the JSON forms of the sandbox records: what their readers accept, which errors they give
 * and the exact text that is written. Inputs are parsed to a JSON value and then read into a
 * struct; the written side goes from struct to text and is compared as a string, so member order
 * and spacing matter. Several records can be read from an object or from an array whose values are
 * matched by position. No sandbox is run and no file is touched.
 */
#include <gtest/gtest.h>

#include "json/record.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/execute/execution_records.h"

namespace zarvo::sandbox {
namespace {

// The members are deliberately not in the written order and the text is loosely laid out, so the
// expected output can only come from the writer's own order and not from copying the input.
const char* POLICY = R"({"limits":{"memoryMb":512,"timeoutMs":0,"maxStdoutBytes":1,"maxStderrBytes":2,"maxOutputBytes":3},
  "commands":{"allowlist":[],"enabled":false},"packages":{"allowlist":[{"version":"1.2.3","name":"mathlib"}],"enabled":true},
  "network":{"allowedHosts":[],"mode":"open"},"filesystem":{"writeBacks":"approval_required",
  "mounts":[{"mode":"read_only","mountName":"docs","folderId":"f1"}],"defaultAccess":"none"},
  "codeMode":{"directMcpToolsHidden":true,"enabled":false},"osHardening":"best_effort","runtime":"node_sidecar","enabled":true})";

// The array form holds the values by position; everything after the code may
// be left off its end.
TEST(ExecuteInput, ArrayFormByPosition) {
  // Three values are the least that works, because the code is third and is required. The null
  // leaves the conversation id unset, and everything after the code takes its default.
  auto three = json::read<SandboxExecuteInput>(json::Json::parse(R"(["a1", null, "return 7"])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->assistant_id, "a1");
  EXPECT_FALSE(three->conversation_id);
  EXPECT_EQ(three->code, "return 7");
  EXPECT_FALSE(three->mode);
  EXPECT_TRUE(three->loaded_tools.empty());
  // Ten of the 14 values: env is the eighth, raw_script the ninth and execution_id the tenth. A
  // new member placed before these would shift them and silently change what existing arrays mean.
  auto ten = json::read<SandboxExecuteInput>(
      json::Json::parse(R"(["a1", "c1", "1", "t", "bash", "/work", "in", {"K": "v"}, true, "exec_9"])"));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->execution_id, "exec_9");
  EXPECT_EQ(ten->raw_script, true);
  EXPECT_EQ(ten->env.at("K"), "v");
  // Three ways to fail: the array ends before the code, a position holds the wrong type, or a
  // fifteenth value follows the 14 known ones. In the last case the first 14 values are all
  // acceptable, so only the length can be at fault.
  const std::pair<const char*, std::string> refused[] = {
      {R"(["a1", null])", "invalid length 2, expected struct SandboxExecuteInput with 14 elements"},
      {R"(["a1", null, 7])", "invalid type: integer `7`, expected a string"},
      {R"([null, null, "1", null, null, null, null, {}, null, null, [], [], null, null, 1])",
       "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& [text, error] : refused) {
    auto read = json::read<SandboxExecuteInput>(json::Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

TEST(WrittenForms, PolicyJsonKeepsItsMemberOrder) {
  auto policy = api::read_sandbox_policy(json::Json::parse(POLICY));
  ASSERT_TRUE(policy) << policy.error();
  // The comparison covers the whole text, including the two-space indent, empty lists written as
  // [] and a zero timeout written out and not dropped.
  EXPECT_EQ(api::sandbox_policy_to_text(*policy), R"({
  "enabled": true,
  "runtime": "node_sidecar",
  "osHardening": "best_effort",
  "codeMode": {
    "enabled": false,
    "directMcpToolsHidden": true
  },
  "filesystem": {
    "defaultAccess": "none",
    "mounts": [
      {
        "folderId": "f1",
        "mountName": "docs",
        "mode": "read_only"
      }
    ],
    "writeBacks": "approval_required"
  },
  "network": {
    "mode": "open",
    "allowedHosts": []
  },
  "packages": {
    "enabled": true,
    "allowlist": [
      {
        "name": "mathlib",
        "version": "1.2.3"
      }
    ]
  },
  "commands": {
    "enabled": false,
    "allowlist": []
  },
  "limits": {
    "timeoutMs": 0,
    "maxStdoutBytes": 1,
    "maxStderrBytes": 2,
    "maxOutputBytes": 3,
    "memoryMb": 512
  }
})");
}

TEST(WrittenForms, Result) {
  PersistedSandboxWriteBackRequest request;
  request.id = "wb_1";
  // Both texts are set so that the search for proposedText below means something: the summary
  // carries the request into the result without its proposed text.
  request.original_text = "old";
  request.proposed_text = "new";
  SandboxExecuteResult result;
  result.execution_id = result.audit_id = "e";
  result.write_back_requests = {summarize_write_back_request(request)};
  const auto compact = json::write_text(result);
  // An exit code that was not set is written as null and not left out, so a reader finds the
  // member in either case.
  EXPECT_TRUE(compact.starts_with(R"({"auditId":"e","cancelled":false,"executionId":"e","exitCode":null,)")) << compact;
  EXPECT_EQ(compact.find("proposedText"), std::string::npos);
  // Nothing in this test sets the policy summary, so these are its defaults. Its members also keep
  // an order of their own that is not alphabetical.
  EXPECT_NE(compact.find(R"("policySummary":{"commandsEnabled":false,"commandAllowlist":[],"networkMode":"mcp_only","allowedHosts":[],"osHardeningMode":"best_effort","packageAllowlist":[],"packagesEnabled":false,"writeBacks":"approval_required"})"),
            std::string::npos);
}

TEST(WrittenForms, ReadersOfTheSmallRecords) {
  // The reader takes the snake_case spelling bytes_base64 and ignores a member it does not know,
  // here "extra".
  auto input = json::read<SandboxInputFile>(json::Json::parse(R"({"bytes_base64":"aGk=","name":"n","extra":[1]})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->bytes_base64, "aGk=");
  // Same record by position: the name is third, and a null leaves an optional member such as
  // content unset.
  auto positional = json::read<SandboxInputFile>(json::Json::parse(R"(["b",null,"n",null])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->name, "n");
  EXPECT_FALSE(positional->content);
  EXPECT_EQ(json::read<SandboxOutputFile>(json::Json::parse(R"({"mimeType":"x","sandboxPath":"/output/a"})")).error(),
            "missing field `name`");
  // The size is unsigned, so -1 has to be refused and must not wrap around to a huge number.
  EXPECT_FALSE(json::read<SandboxOutputFile>(
      json::Json::parse(R"({"mimeType":"x","name":"a","sandboxPath":"/output/a","sizeBytes":-1})")));
  SandboxOutputFile file{"text/plain", std::nullopt, "a", std::nullopt, "/output/a", 1};
  // The two unset optionals are written differently: modifiedMs appears as null, while path is
  // left out altogether. Reading the text back must still give an equal record.
  EXPECT_EQ(json::write_text(file), R"({"mimeType":"text/plain","modifiedMs":null,"name":"a","sandboxPath":"/output/a","sizeBytes":1})");
  EXPECT_EQ(*json::read<SandboxOutputFile>(json::Json::parse(json::write_text(file))), file);
  // The lists are absent here and read as empty, but the mode words are matched by exact case, so
  // "Open" in the last check fails.
  auto summary = json::read<SandboxPolicySummary>(json::Json::parse(
      R"({"commandsEnabled":false,"networkMode":"open","osHardeningMode":"off","packagesEnabled":false,"writeBacks":"disabled"})"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->allowed_hosts.empty());
  EXPECT_FALSE(json::read<SandboxPolicySummary>(json::Json::parse(
      R"({"commandsEnabled":false,"networkMode":"Open","osHardeningMode":"off","packagesEnabled":false,"writeBacks":"disabled"})")));
}

}  // namespace
}  // namespace zarvo::sandbox
