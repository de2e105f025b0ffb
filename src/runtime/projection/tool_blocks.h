#pragma once
// Blocks of a message row: tool interactions (from tool executions and from
// tool-call parts of stored content) and the blocks of content parts (text,
// plan, thinking, web search, stored tool blocks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {

using json::Json;
using store::RunRecord;
using store::RunWaitRecord;
using store::ToolExecutionRecord;

class CallPairing;
using WaitsByExecutionId = std::unordered_map<std::string, const RunWaitRecord*>;

// A reply request shown by its wait row instead of a tool block.
bool is_hidden_tool_call(std::string_view tool_name, const RunWaitRecord* wait);

std::string_view map_tool_block_status(std::string_view execution_status, const RunWaitRecord* wait);
std::string_view tool_kind_for_domain(std::string_view domain);
Json build_tool_confirmation(const RunWaitRecord& wait);
Json build_tool_wait_object(const RunWaitRecord& wait);
std::optional<std::string> resolve_child_run_id(const ToolExecutionRecord& execution, const RunWaitRecord* wait);

Json build_tool_block_from_execution(const ToolExecutionRecord& execution, const RunRecord* run,
                                     const RunWaitRecord* wait);

// What the caller knows about one item's content.
struct ContentContext {
  std::string_view prefix;
  const Json* content = nullptr;
  const RunRecord* run = nullptr;
  bool active = false;
  std::optional<std::string> created_at;
  std::optional<std::int64_t> sequence;
  // What the item's tool call parts show (none: each call alone, under the
  // id its call id gives it).
  const CallPairing* calls = nullptr;
  const WaitsByExecutionId* waits = nullptr;
  // When set, the call id of every tool call part is added to it.
  std::vector<std::string>* calls_looked_up = nullptr;
};

std::vector<Json> build_blocks_from_content(const ContentContext& context);
// A content part that calls a tool, and the id of its call.
bool is_tool_call_part(const Json& part);
std::optional<std::string> tool_call_part_id(const Json& part);
std::optional<Json> build_block_from_part(const Json& part, std::int64_t part_index, std::int64_t text_index,
                                          const ContentContext& context);
Json normalize_plan_items(const Json& items, std::string_view block_id);

// Services of neighbouring areas that the blocks show.
// One-line summary of a tool result: the error text, else the outcome's
// message, first non-blank line cut to 200 characters.
std::optional<std::string> extract_tool_result_text(const std::optional<std::string>& error_text,
                                                    const std::optional<Json>& outcome);
// The MCP UI resource an execution's outcome names, if any.
std::optional<Json> extract_mcp_ui_summary(const ToolExecutionRecord& execution);

}  // namespace zarvo::runtime::projection
