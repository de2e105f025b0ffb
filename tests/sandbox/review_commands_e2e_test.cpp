/*
 * Drives the sandbox commands through a running bridge process and checks both their answers and
 * the files on disk. The first test plants an audit record with two proposed file updates, applies
 * one and rejects the other. The second walks the catalogue commands from a missing
 * assistants.json to one with a single assistant and no MCP servers. Each test gets its own
 * temporary folders and process from the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/linked_folders/folder_records.h"
#include "sandbox/execute/audit/audit_store.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox {
namespace {

using json::Json;

class SandboxCommandsE2E : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home.path() / "data" / ZARVO_APP_IDENTIFIER; }
  // A command answers with a member "ok" or "error". An answer of the wrong kind is recorded with
  // its full text, and null goes back so that the test can continue.
  Json ok(const std::string& cmd, const Json& args) {
    auto answer = zarvo.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  std::string error(const std::string& cmd, const Json& args) {
    auto answer = zarvo.call(cmd, args);
    EXPECT_TRUE(answer.contains("error")) << cmd << ": " << answer.dump();
    return answer.value("error", std::string());
  }

  // The order of these members matters: the process is given home's path, so home must be
  // constructed first, and destruction runs in reverse, so the process goes before its folder.
  testing::TempDir home;
  testing::TempDir files;
  testing::BridgeProcess zarvo{home.path()};
};

PersistedSandboxWriteBackRequest update(std::string id, std::string path, std::string old_text, std::string text) {
  PersistedSandboxWriteBackRequest r;
  r.id = std::move(id);
  r.folder_id = "v1";
  r.mount_name = "vault";
  // Copied, not moved, because the next line still needs path.
  r.relative_path = path;
  r.sandbox_path = "/mnt/vault/" + path;
  r.operation = SandboxWriteBackOperation::Update;
  r.is_text = true;
  r.mime_type = "text/markdown";
  // The hash has to be taken before old_text is moved away on the next line.
  r.original_hash = commands::linked_folders::linked_file_content_hash(old_text);
  r.original_text = std::move(old_text);
  r.proposed_text = std::move(text);
  // Measured on the record, since text has been moved from by now.
  r.size_bytes = r.proposed_text->size();
  return r;
}

TEST_F(SandboxCommandsE2E, ReviewsWriteBacksThroughTheCommands) {
  std::filesystem::create_directories(files.path() / "vault");
  // The contents equal the old texts passed to update below, byte for byte, so the recorded hashes
  // match the files on disk.
  std::ofstream(files.path() / "vault" / "plan.md") << "call the bank\n";
  std::ofstream(files.path() / "vault" / "todo.md") << "one\n";
  ok("linked_folder_create", {{"id", "v1"}, {"name", "Vault"}, {"rootPath", (files.path() / "vault").string()},
                              {"folderType", "custom"}, {"allowWrite", true}, {"extensions", Json::array({"md"})},
                              {"ignoreGlobs", Json::array()}, {"maxFileSize", 1000000}});
  SandboxAuditRecord record;
  record.execution_id = "exec_1";
  record.write_back_requests = {update("wb_1", "plan.md", "call the bank\n", "phone the bank\n"),
                                update("wb_2", "todo.md", "one\n", "two\n")};
  // Written straight into the process's data folder, so the commands find exec_1 without any
  // sandbox run.
  ASSERT_TRUE(write_sandbox_audit_record(data_dir(), record));

  auto content = ok("sandbox_get_write_back_request_content_command",
                    {{"input", {{"executionId", "exec_1"}, {"requestId", "wb_1"}}}});
  EXPECT_EQ(content["baseText"], "call the bank\n");
  EXPECT_EQ(content["proposedText"], "phone the bank\n");

  // Naming one request applies that one alone: plan.md changes and wb_2 stays pending.
  auto applied = ok("sandbox_apply_write_back_requests_command",
                    {{"input", {{"executionId", "exec_1"}, {"requestIds", {"wb_1"}}}}});
  EXPECT_EQ(applied["requests"][0]["status"], "applied");
  EXPECT_EQ(applied["requests"][1]["status"], "pending");
  EXPECT_EQ(testing::read_file(files.path() / "vault" / "plan.md"), "phone the bank\n");

  // The input is positional here and holds just the execution id. With no request ids given, the
  // pending wb_2 is rejected and its file keeps the old text.
  auto rejected = ok("sandbox_reject_write_back_requests_command", {{"input", Json::array({"exec_1"})}});
  EXPECT_EQ(rejected["requests"][1]["status"], "rejected");
  EXPECT_EQ(testing::read_file(files.path() / "vault" / "todo.md"), "one\n");

  EXPECT_EQ(error("sandbox_apply_write_back_requests_command", {{"input", Json::array()}}),
            "invalid args `input` for command `sandbox_apply_write_back_requests_command`: invalid length 0, "
            "expected struct SandboxApplyWriteBackInput with 3 elements");
  // An id that could climb out of a folder is refused for its form, with another error than the
  // well-formed but unknown exec_2 below.
  EXPECT_EQ(error("sandbox_reject_write_back_requests_command", {{"input", {{"executionId", "../x"}}}}),
            "sandbox execution id is invalid");
  EXPECT_EQ(error("sandbox_get_write_back_request_content_command",
                  {{"input", {{"executionId", "exec_2"}, {"requestId", "wb_1"}}}})
                .rfind("Failed to read sandbox audit `exec_2`: ", 0),
            0u);
}

TEST_F(SandboxCommandsE2E, CatalogueCommandsWithoutMcpServers) {
  EXPECT_EQ(ok("sandbox_build_mcp_code_mode_catalog", Json::object()),
            Json({{"servers", Json::array()}, {"tools", Json::array()}}));
  EXPECT_EQ(error("sandbox_search_tools", {{"input", {{"assistantId", "  "}}}}),
            "assistantId is required for sandbox code-mode tools");
  // The file does not exist yet, so this check must come before the write below. A result of 0
  // from rfind makes it a prefix test, which leaves the system's part of the message open.
  EXPECT_EQ(error("sandbox_get_tools", {{"input", {{"assistantId", "a1"}, {"names", Json::array()}}}})
                .rfind("Failed to read assistants.json: ", 0),
            0u);
  // An ofstream creates no folders, so the data folder has to exist by now.
  std::ofstream(data_dir() / "assistants.json")
      << R"({"state":{"a1":{"uuid":"a1","name":"A","model":"m","prompt":"p","mcpSettings":[]}}})";
  auto found = ok("sandbox_search_tools", {{"input", {{"assistantId", "a1"}}}});
  EXPECT_EQ(found["totalToolMatches"], 0);
  EXPECT_EQ(found["hint"]["nextToolArgs"]["assistantId"], "a1");
  // The id is trimmed before the look-up, so " a1 " finds the assistant, and the unknown binding
  // is reported as missing instead of failing the command.
  auto loaded = ok("sandbox_get_tools", {{"input", {{"assistantId", " a1 "}, {"names", {"Files.read"}}}}});
  EXPECT_EQ(loaded["missing"], Json::array({"Files.read"}));
  EXPECT_EQ(error("sandbox_get_tools", {{"input", {{"assistantId", "zz"}, {"names", Json::array()}}}}),
            "Assistant not found for sandbox code mode: zz");
}

}  // namespace
}  // namespace zarvo::sandbox
