#pragma once
// The one prompt-cache breakpoint placed inside the messages: on the last
// cacheable block before the turn-local user context, or else on the last
// cacheable block of the last user message.
#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/agent/providers/prompt_cache_fingerprint.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

// Opens the turn-local context block; everything from it on changes per turn.

namespace breakpoint {
struct None {};
struct StringContent { std::size_t message; };
struct Block { std::size_t message; std::size_t block; };
}  // namespace breakpoint
using CacheBreakpointPosition = std::variant<breakpoint::None, breakpoint::StringContent, breakpoint::Block>;

bool is_cache_eligible_block(const json::Json& block);
// Sets the breakpoint at `position` and logs it; false when the position does
// not hold an eligible block (nothing changed then).
bool add_message_cache_control(std::vector<json::Json>& messages, const CacheBreakpointPosition& position,
                               std::string_view label);
void place_message_cache_breakpoint(std::vector<json::Json>& messages);

}  // namespace zarvo::providers::anthropic
