/*
 * Wraps stretches of model reasoning in fenced blocks written straight into the page's text
 * stream. The open flag pairs each opening fence with one closing fence, so a repeated open or
 * close sends nothing. Pushing text does not consult that flag, so the caller opens the block
 * first.
 */
#include "commands/agent/providers/adapters/openai_responses/reasoning_fence.h"

#include <cctype>

#include "commands/agent/providers/stream_emitter.h"

namespace zarvo::providers::openai_responses {

std::expected<void, std::string> ReasoningFence::open(const framework::AppHandle& app, std::string_view request_id) {
  if (open_) return {};
  open_ = true;
  if (!block_id_) {
    std::string id = "reasoning-";
    // Other characters are dropped because a '|' or newline would break the header line: "a|b 1"
    // gives "reasoning-ab1".
    for (char c : request_id)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') id.push_back(c);
    block_id_ = std::move(id);
  }
  return emit_text_chunk(app, request_id, "\n\n```block:reasoning|Thinking|" + *block_id_ + "\n");
}

std::expected<void, std::string> ReasoningFence::push(const framework::AppHandle& app, std::string_view request_id,
                                                      std::string_view text) {
  if (text.empty()) return {};
  return emit_text_chunk(app, request_id, text);
}

std::expected<void, std::string> ReasoningFence::close(const framework::AppHandle& app, std::string_view request_id) {
  if (!open_) return {};
  open_ = false;
  return emit_text_chunk(app, request_id, "\n```\n\n");
}

}  // namespace zarvo::providers::openai_responses
