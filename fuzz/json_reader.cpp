// The quick JSON reader on arbitrary text: wherever it gives a value, the
// library's own reader gives the same one, kind for kind (an unsigned
// integer is not a signed one); and the bounded readers agree with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "json/quick_reader.h"

namespace {

bool same(const zarvo::json::Json& a, const zarvo::json::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !same(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = zarvo::json::read_quickly(text, zarvo::json::kAnyValueCount);
  if (!quick) return 0;
  auto library = zarvo::json::Json::parse(text, nullptr, false);
  if (library.is_discarded() || !same(*quick, library)) std::abort();
  auto strict = zarvo::json::parse_strict(text);
  if (!strict || !same(*strict, library)) std::abort();
  return 0;
}
