// The page's messages on arbitrary text (deep nesting included): every text
// gives a message or an error, and an error answered to a call is a script
// that carries it as quoted JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window/js_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = zarvo::window::parse_page_message(text);
  if (message) {
    if (message->kind != zarvo::window::PageMessageKind::Invoke &&
        !zarvo::window::valid_event_name(message->name)) {
      std::abort();
    }
    return 0;
  }
  if (message.error().id) {
    auto script = zarvo::window::answer_script(*message.error().id, std::unexpected(message.error().message));
    auto open = script.find(", false, ");
    if (open == std::string::npos || !script.ends_with(");")) std::abort();
    auto quoted = std::string_view(script).substr(open + 9, script.size() - open - 11);
    auto parsed = zarvo::json::parse(quoted);
    if (!parsed || *parsed != message.error().message) std::abort();
  }
  return 0;
}
