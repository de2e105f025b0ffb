/*
 * Marks one position in an already mapped message array with an ephemeral cache_control, so the
 * stable part of the prompt can be cached without the context that changes each turn. A forward
 * scan remembers the last usable position ahead of the context marker; if no marker turns up, a
 * backward scan picks the last user message. Both scans pass their indexes to
 * add_message_cache_control, which makes the edit. Arrays for models that is_anthropic_model
 * rejects stay as they are.
 */
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_cache_breakpoint.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_quirks.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "util/text.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// The closing bracket is left off so that a tag with attributes matches too.
constexpr std::string_view context_marker = "<current_user_context";

const std::string* element_text(const Json& element) {
  if (const std::string* t = find_string(element, "text")) return t;
  return find_string(element, "content");
}

bool mentions_context(const std::string* text) { return text && text->find(context_marker) != std::string::npos; }

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

}  // namespace

// All checks come before the first write, so a false result means the messages are unchanged. The
// target's indexes must come from this same array with nothing inserted or removed since.
bool add_message_cache_control(Json& messages, const CacheBreakpointTarget& target, std::string_view label) {
  if (!messages.is_array() || target.message >= messages.size()) return false;
  Json& message = messages[target.message];
  Json* content = message.is_object() && message.contains("content") ? &message["content"] : nullptr;
  if (!content) return false;
  if (target.block) {
    if (!content->is_array() || *target.block >= content->size() || !(*content)[*target.block].is_object()) return false;
    Json& element = (*content)[*target.block];
    element["cache_control"] = ephemeral();
    const std::string* type = find_string(element, "type");
    log_provider(DevLogLevel::Debug,
                 fmt::format("[OpenRouter Mapper] Added cache_control to {} (msg_idx={}, block_idx={}, block_type={})",
                             label, target.message, *target.block, type ? *type : std::string("none")));
    return true;
  }
  // A plain string has no place for cache_control, so it becomes a one-element block array: "Hi"
  // turns into a text block with text "Hi" plus the cache_control member.
  if (!content->is_string()) return false;
  std::string text = content->get<std::string>();
  *content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}, {"cache_control", ephemeral()}}});
  log_provider(DevLogLevel::Debug, fmt::format("[OpenRouter Mapper] Added cache_control to {} (msg_idx={}, string content)",
                                               label, target.message));
  return true;
}

void place_message_cache_breakpoint(Json& messages, std::string_view model_id) {
  if (!is_anthropic_model(model_id) || !messages.is_array()) return;
  std::optional<CacheBreakpointTarget> candidate;
  bool found = false;
  // With a system string at 0 and a user message at 1 whose blocks are a question and then the
  // context, the candidate moves from message 0 to message 1, block 0, and the scan stops at block
  // 1.
  for (std::size_t m = 0; m < messages.size() && !found; ++m) {
    const Json* content = find_member(messages[m], "content");
    if (!content) continue;
    if (content->is_string()) {
      const auto& s = content->get_ref<const std::string&>();
      if (s.find(context_marker) != std::string::npos) found = true;
      else if (!util::trim_unicode(s).empty()) candidate = CacheBreakpointTarget{m, std::nullopt};
    } else if (content->is_array()) {
      for (std::size_t b = 0; b < content->size(); ++b) {
        const Json& element = (*content)[b];
        if (mentions_context(element_text(element))) {
          found = true;
          break;
        }
        if (!element.is_null()) candidate = CacheBreakpointTarget{m, b};
      }
    }
  }
  if (found) {
    if (!candidate) {
      log_provider(DevLogLevel::Debug, "[OpenRouter Mapper] Current-user context is the first message block; relying on "
                                       "tools/system cache breakpoints");
    } else if (!add_message_cache_control(messages, *candidate, "stable history before current user context")) {
      log_provider(DevLogLevel::Debug,
                   "[OpenRouter Mapper] Could not add cache_control before current-user context; skipping message "
                   "cache breakpoint to avoid caching turn-local context");
    }
    // Returning even when nothing was marked keeps the fallback below from caching a user message
    // that holds the context.
    return;
  }
  // The index is unsigned, so it is tested before it is decremented; the loop ends after message 0
  // without wrapping.
  for (std::size_t m = messages.size(); m-- > 0;) {
    const std::string* role = find_string(messages[m], "role");
    if (!role || *role != "user") continue;
    const Json* content = find_member(messages[m], "content");
    if (!content) return;
    if (content->is_array()) {
      for (std::size_t b = content->size(); b-- > 0;)
        if (!(*content)[b].is_null()) {
          (void)add_message_cache_control(messages, {m, b}, "last user message");
          return;
        }
      return;
    }
    if (content->is_string() && !util::trim_unicode(content->get_ref<const std::string&>()).empty())
      (void)add_message_cache_control(messages, {m, std::nullopt}, "last user message");
    return;
  }
}

}  // namespace zarvo::providers::openrouter
