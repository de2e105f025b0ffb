// Stored message content (any JSON an old database or a provider left) made
// into row blocks, attachments and text: never a crash, and every block and
// attachment is an object with a type or kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "runtime/projection/attachments.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/legacy_rows.h"
#include "runtime/projection/tool_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rp = zarvo::runtime::projection;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parts = rp::parse_legacy_content(text);
  const rp::WaitsByExecutionId waits;
  rp::ContentContext ctx;
  ctx.prefix = "m";
  ctx.content = &parts;
  ctx.waits = &waits;
  for (const auto& block : rp::build_blocks_from_content(ctx)) {
    if (!block.is_object() || !block.contains("type")) std::abort();
  }
  auto attachments = rp::extract_tool_output_parts(parts);
  rp::merge_legacy_attachments(attachments, std::string(text));
  for (const auto& a : attachments) {
    if (!a.is_object() || !a.contains("kind") || !a.contains("id")) std::abort();
  }
  (void)rp::extract_message_text(parts);
  return 0;
}
