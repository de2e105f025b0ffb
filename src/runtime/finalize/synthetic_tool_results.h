#pragma once
// Tool results for the assistant's tool calls whose executions ended without
// one (a cancelled or failed run, an expired wait), in the caller's
// transaction.
#include <expected>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "runtime/store/tool_executions.h"
#include "runtime/streaming/output_item_creation.h"

namespace zarvo::runtime::finalize {

// The ids of the tool-result output items created, in creation order.
std::expected<std::vector<std::string>, std::string> create_synthetic_tool_results(
    database::Connection& connection, std::string_view run_id, const std::vector<store::ToolExecutionRecord>& executions,
    std::string_view message, std::string_view now, const streaming::EventContext& context);

}  // namespace zarvo::runtime::finalize
