// The chat-completion chunk's plain read on arbitrary text, against the whole
// parse, both ways: whenever it gives a gist, the whole parse reads the text
// as an object that carries no error, no usage and no tool calls, and gives
// the very same gist; and whenever the whole parse reads a chunk of the plain
// shape, that chunk written out afresh is read plain, to the same gist. It
// never crashes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "json/members.h"

namespace c = zarvo::providers::openai_compat;
using zarvo::json::find_member;
using zarvo::json::Json;

namespace {

std::size_t depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth(item));
  return deepest + 1;
}

// Nothing the stream acts on beyond the gist, each member of the gist of its
// own kind, nested no deeper than the plain read goes.
bool plain_shaped(const Json& chunk) {
  auto absent_or = [](const Json* member, auto kind) { return !member || member->is_null() || kind(*member); };
  auto is_string = [](const Json& v) { return v.is_string(); };
  auto never = [](const Json&) { return false; };
  if (!chunk.is_object() || find_member(chunk, "error") || depth(chunk) > 32) return false;
  if (!absent_or(find_member(chunk, "usage"), never)) return false;
  const Json* choices = find_member(chunk, "choices");
  if (!choices || choices->empty()) return !choices || choices->is_array();
  if (!choices->is_array() || !(*choices)[0].is_object()) return false;
  const Json& choice = (*choices)[0];
  if (!absent_or(find_member(choice, "finish_reason"), is_string)) return false;
  const Json* delta = find_member(choice, "delta");
  if (!delta) return true;
  return delta->is_object() && absent_or(find_member(*delta, "content"), is_string) &&
         absent_or(find_member(*delta, "refusal"), is_string) && absent_or(find_member(*delta, "tool_calls"), never);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = zarvo::json::parse(text);
  if (whole && plain_shaped(*whole)) {
    auto rewritten = c::read_plain_compat_chunk(zarvo::json::dump(*whole));
    if (!rewritten || !(*rewritten == c::compat_chunk_gist(*whole))) std::abort();
  }
  auto plain = c::read_plain_compat_chunk(text);
  if (!plain) return 0;
  if (!whole || !whole->is_object() || find_member(*whole, "error")) std::abort();
  if (const Json* usage = find_member(*whole, "usage"); usage && !usage->is_null()) std::abort();
  if (const Json* choices = find_member(*whole, "choices"); choices && choices->is_array() && !choices->empty())
    if (const Json* delta = find_member((*choices)[0], "delta"))
      if (const Json* calls = find_member(*delta, "tool_calls"); calls && calls->is_array()) std::abort();
  if (!(*plain == c::compat_chunk_gist(*whole))) std::abort();
  return 0;
}
