// The chat-completion chunk's plain read on arbitrary text, against the whole
// parse, both ways: whenever it gives a gist, the whole parse reads the text
// as an object that carries no error, no usage and no tool calls, and gives
// the very same gist; and whenever the whole parse reads a chunk of the plain
// shape, that chunk written out afresh is read plain, to the same gist. It
// never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "json/members.h"
#include "support/compat_chunk_shape.h"

namespace c = zarvo::providers::openai_compat;
using zarvo::json::find_member;
using zarvo::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = zarvo::json::parse(text);
  if (whole && zarvo::testing::plain_shaped_chunk(*whole)) {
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
