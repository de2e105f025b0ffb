// Token counting on arbitrary bytes: UTF-8 text always counts (never more
// tokens than bytes, as every token covers at least one byte or is a
// special marker), and anything else is refused rather than misread.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/ai/bpe_encoding.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto* encoding = zarvo::commands::ai::shared_encoding(zarvo::commands::ai::EncodingName::O200kBase).value();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto count = encoding->count_tokens(text);
  if (zarvo::util::is_valid_utf8(text)) {
    if (!count || *count > text.size()) std::abort();
    if (text.empty() != (*count == 0)) std::abort();
  }
  return 0;
}
