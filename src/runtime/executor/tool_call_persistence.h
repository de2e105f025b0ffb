#pragma once
// Persisting a model turn that ended in tool calls: the run's turn advances,
// the assistant message becomes (or finishes) an output item, and each call
// becomes a tool execution in status "created", all in one transaction.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/content_part.h"
#include "runtime/executor/tool_approval.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/runs.h"
#include "runtime/streaming/streaming_blocks.h"

namespace zarvo::runtime::executor {

// What happens to the output item that streaming created for this attempt.
struct ToolCallStreamingDisposition {
  // Abandoned: the item is deleted and a new one created; retained: the item
  // is finished in place.
  bool abandoned = false;
  std::optional<std::string> item_id;
  // Retained: the turn's streamed text and thinking blocks, stored with the
  // calls so that the text the page saw before the calls stays in the item.
  std::vector<streaming::StreamingBlock> blocks{};
};

struct ProviderMessage {
  std::string role = "assistant";
  std::vector<providers::ContentPart> content;
};

// "native" for the built-in server, "system" for an unknown one, else "mcp".
std::string_view tool_execution_domain(std::string_view server_id);

// The row of a tool call the model is still streaming, so that the page can
// show it before the turn ends; a later preview or the turn's persistence
// updates the same row. An error text on failure.
std::optional<std::string> upsert_streaming_tool_preview(const store::RunRecord& run, std::string_view call_id,
                                                         std::string_view tool_name, std::string_view server_id,
                                                         const std::optional<json::Json>& args);

// Gives the run as re-read inside the transaction.
std::expected<store::RunRecord, std::string> persist_provider_tool_calls(const scheduler::ClaimedJob& job,
                                                                        const ProviderMessage& message,
                                                                        const ToolCallStreamingDisposition& disposition,
                                                                        const ToolServerLookup& servers);

}  // namespace zarvo::runtime::executor
