/*
 * Reads the result of a sandbox tool call for file changes that still need the user's yes, and
 * builds the wait that asks for it. extract_write_back_requests decides whether there is anything
 * to wait for, and its PendingWriteBacks is what build_sandbox_write_back_wait turns into the
 * texts and JSON of the review. The functions share no state and write nothing themselves.
 */
#include "runtime/executor/sandbox_write_back.h"

#include <fmt/format.h>

#include "json/members.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

// A missing member, one that is no string and one that is blank all read as absent, so callers
// need one test only.
std::optional<std::string> trimmed_text(const json::Json& object, const char* key) {
  const std::string* text = json::find_string(object, key);
  if (!text) return std::nullopt;
  auto trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool is_sandbox_execution_tool(std::string_view tool_name) {
  return tool_name == "execute" || tool_name == "zarvo_bash" || tool_name == "zarvo_node_sandbox_execute";
}

// A request with a blank id is left out even when pending. Of [{id: " a ", status: "pending"},
// {id: "b", status: "approved"}] only "a" remains.
std::vector<std::string> collect_pending_write_back_ids(const json::Json& requests) {
  std::vector<std::string> ids;
  if (!requests.is_array()) return ids;
  for (const auto& request : requests) {
    if (!request.is_object() || request.value("status", json::Json()) != "pending") continue;
    if (auto id = trimmed_text(request, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

std::optional<std::string> sandbox_result_execution_id(const json::Json& result) {
  if (!result.is_object()) return std::nullopt;
  // A blank "executionId" does not end the search; "id" is still tried.
  if (auto id = trimmed_text(result, "executionId")) return id;
  return trimmed_text(result, "id");
}

std::optional<PendingWriteBacks> extract_write_back_requests(const json::Json& result) {
  auto execution_id = sandbox_result_execution_id(result);
  if (!execution_id) return std::nullopt;
  auto requests = result.find("writeBackRequests");
  if (requests == result.end() || !requests->is_array()) return std::nullopt;
  auto ids = collect_pending_write_back_ids(*requests);
  // With no pending id there is nothing to approve, so the run must not be made to wait.
  if (ids.empty()) return std::nullopt;
  return PendingWriteBacks{std::move(*execution_id), std::move(ids), *requests};
}

SandboxWriteBackWait build_sandbox_write_back_wait(const PendingWriteBacks& pending, const json::Json& result,
                                                   std::string_view tool_name, const json::Json& args) {
  const std::size_t n = pending.request_ids.size();
  SandboxWriteBackWait wait;
  wait.description = fmt::format("Review {} sandbox write-back request(s)", n);
  wait.target_ref = pending.execution_id;
  wait.outcome = result;
  // Only an object takes the two extra members, and a "message" of its own is replaced. A result
  // of another type is kept as it came.
  if (wait.outcome.is_object()) {
    wait.outcome["message"] = fmt::format(
        "Sandbox finished. {} write-back request(s) are waiting for user approval before linked-folder files are "
        "changed.",
        n);
    wait.outcome["writeBackReview"] = {{"status", "pending_user_approval"}, {"pending", n}};
  }
  // "requestIds" names just the pending requests, while "writeBackRequests" carries the whole
  // array, so the two may differ in length.
  wait.request_payload = {
      {"title", "Review sandbox file changes"},
      {"message", fmt::format("The sandbox produced {} linked-folder change(s). Approve to write them back to your "
                              "files, or reject to discard them.",
                              n)},
      {"toolName", tool_name},
      {"serverId", "zarvo"},
      {"args", args.is_null() ? json::Json::object() : args},
      {"approvalType", SANDBOX_WRITE_BACK_APPROVAL},
      {"executionId", pending.execution_id},
      {"requestIds", pending.request_ids},
      {"writeBackRequests", pending.write_back_requests},
  };
  return wait;
}

}  // namespace zarvo::runtime::executor
