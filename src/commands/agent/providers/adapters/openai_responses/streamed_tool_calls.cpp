#include "commands/agent/providers/adapters/openai_responses/streamed_tool_calls.h"

namespace zarvo::providers::openai_responses {

StreamedToolCall* StreamedToolCalls::find(std::string_view item_id) {
  auto it = index_.find(item_id);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool StreamedToolCalls::insert(std::string item_id, StreamedToolCall call) {
  auto [it, fresh] = index_.try_emplace(item_id, entries_.size());
  if (!fresh) return false;
  entries_.emplace_back(std::move(item_id), std::move(call));
  return true;
}

void StreamedToolCalls::insert_or_replace(std::string item_id, StreamedToolCall call) {
  if (auto* known = find(item_id)) {
    *known = std::move(call);
    return;
  }
  insert(std::move(item_id), std::move(call));
}

}  // namespace zarvo::providers::openai_responses
