/*
 * Chooses one place in the message list for a prompt-cache mark and writes it there. A forward
 * scan looks for the block that opens the turn-local context and remembers the last eligible
 * position before it. If that context exists, only the remembered position may be used; if it does
 * not, a backward scan takes the last user message instead. The choice is passed as a position
 * variant of indexes, so the list must not be reordered between choosing and marking.
 */
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_cache_breakpoint.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/provider_log.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// When a block has a string "text", that alone decides and "content" is not looked at. The second
// lookup finds the marker in blocks such as tool_result, whose content can be a plain string.
bool holds_marker(const Json& block) {
  if (!block.is_object()) return false;
  auto text = block.find("text");
  if (text != block.end() && text->is_string())
    return text->get_ref<const std::string&>().find(current_user_context_marker) != std::string::npos;
  auto content = block.find("content");
  return content != block.end() && content->is_string() &&
         content->get_ref<const std::string&>().find(current_user_context_marker) != std::string::npos;
}

bool not_blank(const std::string& text) { return !util::trim_unicode(text).empty(); }

std::string block_type_debug(const Json& block) {
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return "None";
  return "Some(" + json::quoted(type->get_ref<const std::string&>()) + ")";
}

}  // namespace

// A string "text" must hold more than whitespace, whatever the block's type. A block of type
// "text" without such a string is refused, while others, such as an image or tool_use block, pass.
// Values that are neither null nor objects pass here too, but add_message_cache_control turns them
// down, having nowhere to put the key.
bool is_cache_eligible_block(const Json& block) {
  if (block.is_null()) return false;
  if (!block.is_object()) return true;
  auto text = block.find("text");
  if (text != block.end() && text->is_string()) return not_blank(text->get_ref<const std::string&>());
  auto type = block.find("type");
  return !(type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "text");
}

bool add_message_cache_control(std::vector<Json>& messages, const CacheBreakpointPosition& position,
                               std::string_view label) {
  if (const auto* at = std::get_if<breakpoint::Block>(&position)) {
    // The checks all come before the first write, and the index is tested before it is used, so a
    // stale position returns false and leaves the messages as they were.
    if (at->message >= messages.size() || !messages[at->message].is_object()) return false;
    auto content = messages[at->message].find("content");
    if (content == messages[at->message].end() || !content->is_array() || content->size() <= at->block) return false;
    Json& block = (*content)[at->block];
    if (!block.is_object() || !is_cache_eligible_block(block)) return false;
    block[std::string(cache_control_key)] = ephemeral_cache_control();
    log_provider(DevLogLevel::Debug,
                 fmt::format("[Anthropic Mapper] Added cache_control to {} (msg_idx={}, block_idx={}, block_type={})",
                             label, at->message, at->block, block_type_debug(block)));
    return true;
  }
  if (const auto* at = std::get_if<breakpoint::StringContent>(&position)) {
    if (at->message >= messages.size() || !messages[at->message].is_object()) return false;
    auto content = messages[at->message].find("content");
    if (content == messages[at->message].end() || !content->is_string()) return false;
    // A plain string cannot carry cache_control, so it is rewritten as a list of one text block:
    // "Hi" becomes [{"type": "text", "text": "Hi", "cache_control": ...}]. The text is copied into
    // the block before the content is overwritten.
    Json block{{"type", "text"}, {"text", content->get<std::string>()}};
    block[std::string(cache_control_key)] = ephemeral_cache_control();
    *content = Json::array({std::move(block)});
    log_provider(DevLogLevel::Debug, fmt::format("[Anthropic Mapper] Added cache_control to {} (msg_idx={}, string content)",
                                                 label, at->message));
    return true;
  }
  // Only the None position gets here.
  return false;
}

void place_message_cache_breakpoint(std::vector<Json>& messages) {
  CacheBreakpointPosition last_eligible = breakpoint::None{};
  bool found = false;
  // The scan ends at the first marker, since found also stops the outer loop. Later markers and
  // everything after the first have no influence.
  for (std::size_t m = 0; m < messages.size() && !found; ++m) {
    if (!messages[m].is_object()) continue;
    auto content = messages[m].find("content");
    if (content == messages[m].end()) continue;
    if (content->is_array()) {
      for (std::size_t b = 0; b < content->size(); ++b) {
        const Json& block = (*content)[b];
        // The marker is tested before eligibility, so the context block can never become the
        // remembered position. With "A" in message 0, "B" in message 1 and the marker in message
        // 2, the mark goes on "B".
        if (holds_marker(block)) {
          found = true;
          break;
        }
        if (is_cache_eligible_block(block)) last_eligible = breakpoint::Block{m, b};
      }
    } else if (content->is_string()) {
      const auto& text = content->get_ref<const std::string&>();
      if (text.find(current_user_context_marker) != std::string::npos) {
        found = true;
      } else if (not_blank(text)) {
        last_eligible = breakpoint::StringContent{m};
      }
    }
  }

  // This branch returns even when no mark was placed. Falling through to the scan below could mark
  // the last user message, which may hold the context that changes every turn, and a cache entry
  // written there would not be reused.
  if (found) {
    // The history before the turn-local context is what repeats across turns.
    if (std::holds_alternative<breakpoint::None>(last_eligible)) {
      log_provider(DevLogLevel::Debug,
                   "[Anthropic Mapper] Current-user context is the first message block; relying on tools/system "
                   "cache breakpoints");
    } else if (!add_message_cache_control(messages, last_eligible, "stable history before current user context")) {
      log_provider(DevLogLevel::Debug,
                   "[Anthropic Mapper] Could not add cache_control before current-user context; skipping message "
                   "cache breakpoint to avoid caching turn-local context");
    }
    return;
  }

  // The index is decremented inside the test, so the unsigned counter stops after 0 without
  // wrapping into the body.
  for (std::size_t m = messages.size(); m-- > 0;) {
    if (!messages[m].is_object()) continue;
    auto role = messages[m].find("role");
    if (role == messages[m].end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    auto content = messages[m].find("content");
    // Only the last user message is considered. If it has no content or no eligible block, the
    // function ends without a mark and does not try an earlier one.
    if (content == messages[m].end()) return;
    if (content->is_array()) {
      for (std::size_t b = content->size(); b-- > 0;) {
        if (is_cache_eligible_block((*content)[b])) {
          add_message_cache_control(messages, breakpoint::Block{m, b}, "last user message");
          return;
        }
      }
    } else if (content->is_string() && not_blank(content->get_ref<const std::string&>())) {
      add_message_cache_control(messages, breakpoint::StringContent{m}, "last user message");
    }
    return;
  }
}

}  // namespace zarvo::providers::anthropic
