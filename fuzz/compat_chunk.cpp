// The chat-completion chunk's plain read on arbitrary text: whenever it gives
// a gist, the whole parse reads the text as an object that carries no error,
// no usage and no tool calls, and gives the very same gist; it never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "json/members.h"

namespace c = zarvo::providers::openai_compat;
using zarvo::json::find_member;
using zarvo::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = c::read_plain_compat_chunk(text);
  if (!plain) return 0;
  auto whole = zarvo::json::parse(text);
  if (!whole || !whole->is_object() || find_member(*whole, "error")) std::abort();
  if (const Json* usage = find_member(*whole, "usage"); usage && !usage->is_null()) std::abort();
  if (const Json* choices = find_member(*whole, "choices"); choices && choices->is_array() && !choices->empty())
    if (const Json* delta = find_member((*choices)[0], "delta"))
      if (const Json* calls = find_member(*delta, "tool_calls"); calls && calls->is_array()) std::abort();
  if (!(*plain == c::compat_chunk_gist(*whole))) std::abort();
  return 0;
}
