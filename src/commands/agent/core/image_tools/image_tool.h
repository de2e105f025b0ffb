#pragma once
// zarvo_image_generate (also called zarvo_image_create_or_edit): images made
// from a prompt, or edited from earlier images of the thread, through the
// image generation service, saved under the data folder's "app/message".
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/image_tools/edit_references.h"

namespace zarvo::commands::agent::core::image_tools {

// Earlier images are edited only from host paths `allowed` admits; without
// a filter none is.
NativeToolResult run_image_tool(NativeToolInvocation& call, const HostPathFilter& allowed = nullptr);

// The bytes of one image the service answered (a data URL, an http(s)
// address or bare base64) and the MIME hint that came with them; none when
// they cannot be had.
struct ImageBytes {
  std::string bytes;
  std::string hint;
};
std::optional<ImageBytes> image_bytes(const std::string& entry);

// The image type of `bytes` by their signature, else the hint's "image/"
// type, else "image/png".
std::string detect_image_mime_type(std::string_view bytes, std::string_view hint);

}  // namespace zarvo::commands::agent::core::image_tools
