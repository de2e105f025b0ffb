// The bridge's line reader: any bytes give either a request or an error answer,
// and either way one well-formed JSON answer line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  zarvo::json::Json id;
  auto request = zarvo::framework::parse_bridge_line(line, id);
  zarvo::framework::CommandResult result =
      request ? zarvo::framework::CommandResult(zarvo::framework::RawJson{"null"})
              : zarvo::framework::CommandResult(std::unexpected(request.error()));
  auto answer = zarvo::framework::bridge_answer(id, result);
  if (!zarvo::json::parse(answer)) std::abort();
  return 0;
}
