// The record layer on arbitrary text: reading never crashes, and what it reads
// writes back to text that reads again to the same record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace {
struct Entry {
  std::string name;
  std::optional<std::int32_t> count;
  std::vector<double> values;
  zarvo::json::Json extra;
  std::optional<std::vector<std::string>> tags;
};
}  // namespace

template <>
struct zarvo::json::Record<Entry> {
  static constexpr auto layout =
      record<Entry>("Entry", field("name", &Entry::name), field("count", &Entry::count),
                    field("values", &Entry::values).defaulted(), field("extra", &Entry::extra),
                    field("tags", &Entry::tags).omit_none());
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zarvo::json::parse_strict(text);
  if (!parsed) return 0;
  auto entry = zarvo::json::read<Entry>(*parsed);
  if (!entry) return 0;
  auto written = zarvo::json::write_text(*entry);
  auto again = zarvo::json::parse_strict(written);
  if (!again) std::abort();
  auto reread = zarvo::json::read<Entry>(*again);
  if (!reread || zarvo::json::write_text(*reread) != written) std::abort();
  return 0;
}
