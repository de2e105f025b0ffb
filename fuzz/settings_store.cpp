// The settings store reader: any text as each of the four store files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/runtime_assembly/settings_stores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarvo::api::parse_store_text<zarvo::api::AssistantStore>(text);
  (void)zarvo::api::parse_store_text<zarvo::api::SnippetStore>(text);
  (void)zarvo::api::parse_store_text<zarvo::api::PersistedUser>(text);
  (void)zarvo::api::parse_store_text<zarvo::api::CustomConnections>(text);
  return 0;
}
