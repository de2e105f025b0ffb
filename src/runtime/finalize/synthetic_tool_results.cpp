/*
 * Answers tool calls that were left without a result. It walks the run's output items, keeps the
 * set of call ids still open, and writes one error result for each open call that a given
 * execution names. Each new row is inserted and then announced with a created event, all on the
 * caller's connection. The first failure returns at once and leaves the earlier inserts in place,
 * so the caller must roll its transaction back on an error.
 */
#include "runtime/finalize/synthetic_tool_results.h"

#include <fmt/format.h>

#include <set>

#include "runtime/store/output_items.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::finalize {

namespace {

// The first key holding a string wins, and a value of another type does not end the search:
// {"tool_call_id": null, "id": "c1"} gives c1.
std::optional<std::string> call_id_of(const json::Json& element) {
  for (const char* key : {"tool_call_id", "toolCallId", "id"}) {
    auto it = element.find(key);
    if (it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool type_is(const json::Json& element, std::string_view a, std::string_view b) {
  auto it = element.find("type");
  return it != element.end() && it->is_string() && (*it == a || *it == b);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> create_synthetic_tool_results(
    database::Connection& connection, std::string_view run_id, const std::vector<store::ToolExecutionRecord>& executions,
    std::string_view message, std::string_view now, const streaming::EventContext& context) {
  std::vector<std::string> created;
  if (executions.empty()) return created;
  auto items = store::list_output_items_for_run(connection, run_id);
  if (!items) {
    return std::unexpected(fmt::format("failed to load output items for run {}: {}", run_id, items.error().text()));
  }
  // The calls no result follows, read in order: a service that numbers its
  // calls afresh in each answer reuses an id an earlier, answered call had.
  std::set<std::string> open;
  // With a reused id, the order call c1, result c1, call c1 takes the set from {c1} to empty and
  // back to {c1}, so the last call still gets a result.
  for (const auto& item : *items) {
    const bool array = item.content && item.content->is_array();
    // Calls are added before the same item's results are removed, so an assistant item that holds
    // both a call and its result leaves nothing open.
    if (item.role == "assistant" && array) {
      for (const auto& element : *item.content) {
        if (!element.is_object() || !type_is(element, "tool_call", "toolCall")) continue;
        if (auto id = call_id_of(element)) open.insert(*id);
      }
    }
    // A tool item's own call id closes the call without a look at its content; a tool item without
    // one is scanned for result elements like the other items.
    if (item.role == "tool" && item.call_id) {
      open.erase(*item.call_id);
    } else if (array) {
      for (const auto& element : *item.content) {
        if (!element.is_object() || !type_is(element, "tool_result", "toolResult")) continue;
        if (auto id = call_id_of(element)) open.erase(*id);
      }
    }
  }
  if (open.empty()) return created;
  const json::Json error = {{"error", message}};
  for (const auto& execution : executions) {
    if (!execution.call_id || !open.contains(*execution.call_id)) continue;
    const json::Json content = json::Json::array({json::Json{{"isError", true},
                                                             {"output", error},
                                                             {"toolName", execution.tool_name},
                                                             {"tool_call_id", *execution.call_id},
                                                             {"type", "toolResult"}}});
    auto sequence = store::next_output_item_sequence(connection, run_id);
    if (!sequence) {
      return std::unexpected(fmt::format("failed to allocate synthetic tool result sequence: {}", sequence.error().text()));
    }
    store::NewOutputItem row;
    row.id = store::new_runtime_id("out");
    row.run_id = std::string(run_id);
    row.sequence = *sequence;
    row.role = "tool";
    row.call_id = execution.call_id;
    row.name = execution.tool_name;
    row.content = content;
    row.output_text = json::dump(error);
    row.provider_payload = json::Json{{"content", content}, {"role", "tool"}};
    row.created_at = std::string(now);
    auto inserted = store::insert_message_output_item(connection, row);
    if (!inserted) {
      return std::unexpected(
          fmt::format("failed to create synthetic tool result output item: {}", inserted.error().text()));
    }
    if (auto event = streaming::append_output_item_created_event(connection, row, context, now); !event) {
      return std::unexpected(fmt::format("failed to append synthetic output_item.created event: {}", event.error()));
    }
    // Two executions can name the same call; closing it here lets only the first of them write a
    // result.
    open.erase(*execution.call_id);
    created.push_back(row.id);
  }
  return created;
}

}  // namespace zarvo::runtime::finalize
