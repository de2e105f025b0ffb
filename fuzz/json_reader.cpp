// The quick JSON reader on arbitrary text: wherever it gives a value, the
// library's own reader gives the same one, kind for kind (an unsigned
// integer is not a signed one); and the bounded readers agree with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "json/quick_reader.h"
#include "support/same_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = zarvo::json::read_quickly(text, zarvo::json::kAnyValueCount);
  if (!quick) return 0;
  auto library = zarvo::json::Json::parse(text, nullptr, false);
  if (library.is_discarded() || !zarvo::testing::same_json(*quick, library)) std::abort();
  auto strict = zarvo::json::parse_strict(text);
  if (!strict || !zarvo::testing::same_json(*strict, library)) std::abort();
  return 0;
}
