#pragma once
// Normalisation of a converted Anthropic message list: same-role neighbours
// merged, repeated tool ids dropped, empty messages removed, and every
// tool_use answered by exactly one tool_result at the head of the next user
// message (a synthetic one when the history lost it).
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zarvo::providers::anthropic {

using MessageList = std::vector<json::Json>;

struct ToolUseRef {
  std::string id;
  std::string name;
  bool operator==(const ToolUseRef&) const = default;
};

void merge_same_role_messages(MessageList& messages);
void dedupe_tool_block_ids(MessageList& messages);
void drop_empty_messages(MessageList& messages);
std::vector<ToolUseRef> collect_tool_use_refs(const json::Json& message);
// Both repair passes, with their warning when anything changed.
void repair_tool_result_adjacency(MessageList& messages);

// The whole sequence, in its fixed order.
void normalize_anthropic_messages(MessageList& messages);

}  // namespace zarvo::providers::anthropic
