// A model's reply to a compression pass: reducing it to one JSON object and
// the failure text with its diagnostics. No reply may crash them, a found
// object's bounds must lie inside the reply, and a success is an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "runtime/compression/compression_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = zarvo::runtime::compression;
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto scan = rc::scan_json_object_bounds(reply);
  if (const auto* complete = std::get_if<rc::ScanComplete>(&scan)) {
    if (complete->end_byte > reply.size() || complete->start_byte >= complete->end_byte ||
        reply[complete->start_byte] != '{' || reply[complete->end_byte - 1] != '}') {
      std::abort();
    }
  }
  (void)rc::json_object_scan_text(scan);
  auto object = rc::extract_json_object(reply);
  if (!object) {
    (void)rc::describe_json_extraction_failure(object.error(), reply);
    return 0;
  }
  if (!object->is_object()) std::abort();
  return 0;
}
