#pragma once
// Sandbox code does not change linked-folder files itself: its result lists
// write-back requests, and a run whose sandbox call left some pending waits
// for the user's review. These are the readings of that result and the wait
// it asks for; the pause itself is the executor's tool-wait pause.
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view SANDBOX_WRITE_BACK_APPROVAL = "sandbox_write_back_review";
inline constexpr std::string_view NO_PENDING_WRITE_BACKS = "sandbox write-back wait requested without pending write-backs";

struct PendingWriteBacks {
  std::string execution_id;           // trimmed
  std::vector<std::string> request_ids;  // pending ones, trimmed, in order
  json::Json write_back_requests;     // the whole array, pending or not
};

// The tools that run code in the sandbox: "execute", "zarvo_bash" and
// "zarvo_node_sandbox_execute".
bool is_sandbox_execution_tool(std::string_view tool_name);

// The pending ids among the requests: "status" exactly "pending" and a
// non-blank text "id".
std::vector<std::string> collect_pending_write_back_ids(const json::Json& requests);
// The execution a sandbox tool result names: its "executionId", else its
// request "id" (results carry one or both), trimmed; nothing when blank.
std::optional<std::string> sandbox_result_execution_id(const json::Json& result);
// Nothing unless the result names its execution and has pending requests.
std::optional<PendingWriteBacks> extract_write_back_requests(const json::Json& result);

struct SandboxWriteBackWait {
  std::string description;  // "Review {n} sandbox write-back request(s)"
  std::string target_ref;   // the sandbox execution id
  json::Json outcome;       // stored on the waiting tool execution
  json::Json request_payload;
};

SandboxWriteBackWait build_sandbox_write_back_wait(const PendingWriteBacks& pending, const json::Json& result,
                                                   std::string_view tool_name, const json::Json& args);

}  // namespace zarvo::runtime::executor
