#pragma once
// Context blocks kept per thread under a semantic key (unique within the
// thread), and the link from an app thread to an outside agent's thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

struct ThreadContextItemRecord {
  std::string id;  // new_runtime_id("ctx")
  std::string thread_id;
  std::string semantic_key;
  std::string kind;
  std::string title;
  std::string content;
  std::string content_hash;
  std::optional<std::string> source_run_id{};
  std::optional<std::string> source_output_item_id{};
  std::optional<std::string> source_tool_execution_id{};
  std::optional<std::string> catalog_hash{};
  std::string status;  // "active" for listed items
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> expires_at{};  // a now_rfc3339 time; none never expires
};

using NewThreadContextItem = ThreadContextItemRecord;

struct AgentSdkSessionRecord {
  std::string id;
  std::string sdk_id;  // "codex"
  std::string zarvo_thread_id;
  std::string external_thread_id;
  std::optional<std::string> model{};
  std::optional<std::string> cwd{};
  std::optional<json::Json> metadata;
  std::string created_at;
  std::string updated_at;
};

using NewAgentSdkSession = AgentSdkSessionRecord;

using database::Connection;
using database::DbResult;

// Writes the item of (thread, semantic key), keeping the first id and creation time.
DbResult<ThreadContextItemRecord> insert_thread_context_item(Connection& connection, const NewThreadContextItem& item);
DbResult<ThreadContextItemRecord> get_thread_context_item(Connection& connection, std::string_view thread_id,
                                                          std::string_view semantic_key);
// The thread's active items that have not expired by `now` (the stored times'
// own form, so that the comparison as text is a comparison of times).
DbResult<std::vector<ThreadContextItemRecord>> list_active_thread_context_items(Connection& connection,
                                                                                std::string_view thread_id,
                                                                                std::string_view now);

DbResult<std::optional<AgentSdkSessionRecord>> get_agent_sdk_session(Connection& connection, std::string_view sdk_id,
                                                                     std::string_view zarvo_thread_id);
// Keeps the first id and creation time of (sdk, thread).
DbResult<AgentSdkSessionRecord> upsert_agent_sdk_session(Connection& connection, const NewAgentSdkSession& session);

}  // namespace zarvo::runtime::store
