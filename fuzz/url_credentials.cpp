// The masking of credentials inside URLs on arbitrary text, as the developer
// log and the settings export apply it to whatever they keep. Text holding
// no URL is never changed, and a second pass over masked text finds no
// credential the first pass left: it may only fold a mask into a longer one
// (a ")" the first pass took as part of a value), never mask a shorter text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/url_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string once = zarvo::util::masked_url_credentials(text);
  if (text.find("://") == std::string::npos && once != text) std::abort();
  if (zarvo::util::masked_url_credentials(once).size() > once.size()) std::abort();
  return 0;
}
