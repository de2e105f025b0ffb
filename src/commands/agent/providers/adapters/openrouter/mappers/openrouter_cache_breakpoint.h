#pragma once
// One prompt-cache breakpoint on the chat messages of an Anthropic model:
// the last block before the turn-local user context, else the last user
// message.
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace zarvo::providers::openrouter {

struct CacheBreakpointTarget {
  std::size_t message = 0;
  std::optional<std::size_t> block;  // none: the message's string content
};

void place_message_cache_breakpoint(json::Json& messages, std::string_view model_id);
bool add_message_cache_control(json::Json& messages, const CacheBreakpointTarget& target, std::string_view label);

}  // namespace zarvo::providers::openrouter
