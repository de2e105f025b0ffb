// Bundle unpacking on arbitrary bytes: never crashes, and whatever it writes
// stays inside its folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/mcpb_unpack.h"

// Writes the input as an archive in a temp folder named by process id, unpacks it into the sibling
// folder out, then aborts if the parent holds any other name. The parent is reused between runs,
// so out is removed first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / ("zarvo-fuzz-mcpb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // atexit takes a plain function pointer, so the lambda cannot capture dir and builds the same
    // path again.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("zarvo-fuzz-mcpb-" + std::to_string(::getpid())),
                                  ec);
    });
    return dir;
  }();
  auto archive = root / "input.zip";
  auto out = root / "out";
  std::filesystem::remove_all(out);
  {
    // The inner scope closes the stream, flushing the bytes before unpack_mcpb gets the path.
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zarvo::mcp::UnpackLimits limits{64, 1 << 20, 1 << 20};
  (void)zarvo::mcp::unpack_mcpb(archive, out, limits);
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    auto name = entry.path().filename();
    if (name != "input.zip" && name != "out") std::abort();  // something escaped the folder
  }
  return 0;
}
