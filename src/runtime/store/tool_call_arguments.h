#pragma once
// The arguments stored with a tool call. A spawn call is stored in one
// canonical form, one key for each value whatever spelling the model used,
// so that the page and a resumed run read the same record; every other call
// is stored as the model sent it.
#include <optional>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::store {

// `assistant` from the first of "assistant", "assistant_ref", "assistantId",
// "assistant_id", "assistantName"; `attachmentRefs` from the first of
// "attachmentRefs", "attachment_refs", "attachments"; the other spellings,
// the waiting choice and the delegation mode dropped; other keys kept.
// Anything but an object is copied unchanged.
json::Json canonical_spawn_agent_arguments(const json::Json& arguments);

// What is stored for a call of `tool_name` (the stored name): the canonical
// spawn form for "spawn_agent" and "zarvo_agent_spawn", else a copy; absent
// arguments stay absent.
std::optional<json::Json> persisted_tool_arguments(std::string_view tool_name,
                                                   const std::optional<json::Json>& arguments);

}  // namespace zarvo::runtime::store
