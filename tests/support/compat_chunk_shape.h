#pragma once
// What a parsed chat-completion chunk must be for the plain read to give its
// gist: the oracle the chunk tests and the chunk fuzz target both check the
// plain read against.
#include <algorithm>
#include <cstddef>

#include "json/json.h"
#include "json/members.h"

namespace zarvo::testing {

// Containers nested in `value`, itself counted.
inline std::size_t json_depth(const json::Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, json_depth(item));
  return deepest + 1;
}

// A parsed chunk that holds nothing the stream acts on beyond the gist, each
// member of the gist of the kind it is meant to be, nested no deeper than the
// plain read goes.
inline bool plain_shaped_chunk(const json::Json& chunk) {
  using json::find_member;
  auto absent_or = [](const json::Json* member, auto kind) { return !member || member->is_null() || kind(*member); };
  auto is_string = [](const json::Json& v) { return v.is_string(); };
  auto never = [](const json::Json&) { return false; };
  if (!chunk.is_object() || find_member(chunk, "error") || json_depth(chunk) > 32) return false;
  if (!absent_or(find_member(chunk, "usage"), never)) return false;
  const json::Json* choices = find_member(chunk, "choices");
  if (!choices || choices->empty()) return !choices || choices->is_array();
  if (!choices->is_array() || !(*choices)[0].is_object()) return false;
  const json::Json& choice = (*choices)[0];
  if (!absent_or(find_member(choice, "finish_reason"), is_string)) return false;
  const json::Json* delta = find_member(choice, "delta");
  if (!delta) return true;
  return delta->is_object() && absent_or(find_member(*delta, "content"), is_string) &&
         absent_or(find_member(*delta, "refusal"), is_string) && absent_or(find_member(*delta, "tool_calls"), never);
}

}  // namespace zarvo::testing
