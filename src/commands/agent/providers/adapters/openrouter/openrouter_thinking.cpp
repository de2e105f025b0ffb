#include "commands/agent/providers/adapters/openrouter/openrouter_thinking.h"

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/stream_emitter.h"
#include "util/text.h"

namespace zarvo::providers::openrouter {

using json::Json;

std::expected<void, std::string> emit_thinking_texts(ThinkingBlock& block, const framework::AppHandle& app,
                                                     std::string_view request_id, const std::vector<std::string>& texts,
                                                     const StreamEventCallback& on_event) {
  if (block.closed) return {};
  bool any = false;
  for (const auto& t : texts) any = any || !util::trim_unicode(t).empty();
  if (!any) return {};
  if (!block.open) {
    if (auto sent = emit_text_chunk(app, request_id, thinking_open_fence); !sent) return sent;
    block.text += thinking_open_fence;
    block.open = true;
    if (on_event) {
      block.thinking_id = "thinking-" + std::string(request_id);
      (*on_event)(stream_event::ThinkingStart{*block.thinking_id, "Thinking"});
    }
  }
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (auto sent = emit_text_chunk(app, request_id, t); !sent) return sent;
    block.text += t;
    if (on_event && block.thinking_id) (*on_event)(stream_event::ThinkingDelta{*block.thinking_id, t});
  }
  return {};
}

std::expected<void, std::string> close_thinking_block(ThinkingBlock& block, const framework::AppHandle& app,
                                                      std::string_view request_id, const StreamEventCallback& on_event) {
  if (!block.open) return {};
  if (auto sent = emit_text_chunk(app, request_id, thinking_close_fence); !sent) return sent;
  block.text += thinking_close_fence;
  block.open = false;
  block.closed = true;
  if (on_event && block.thinking_id) (*on_event)(stream_event::ThinkingEnd{*block.thinking_id});
  block.thinking_id.reset();
  return {};
}

void collect_reasoning_texts(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
    return;
  }
  if (value.is_array()) {
    for (const auto& e : value) collect_reasoning_texts(e, out);
    return;
  }
  if (!value.is_object() || value.empty()) return;
  bool appended = false;
  for (std::string_view key : {"reasoning_content", "text", "summary", "content", "line"})
    if (const std::string* s = find_string(value, key); s && !s->empty()) {
      out.push_back(*s);
      appended = true;
    }
  if (const std::string* type = find_string(value, "type");
      type && (type->ends_with("encrypted") || type->ends_with("metadata")) && !value.contains("text"))
    return;
  if (appended) return;
  for (std::string_view key : {"reasoning", "details", "delta", "value", "reasoning_detail"})
    if (const Json* m = find_member(value, key)) collect_reasoning_texts(*m, out);
  if (value.contains("reasoning")) return;
  if (const Json* d = find_member(value, "reasoning_details")) collect_reasoning_texts(*d, out);
  else if (const Json* d2 = find_member(value, "reasoningDetails")) collect_reasoning_texts(*d2, out);
}

}  // namespace zarvo::providers::openrouter
