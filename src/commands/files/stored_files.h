#pragma once
// Files the application stored per conversation: removing a conversation's
// folders and finding a generated message image by its id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"

namespace zarvo::commands::files {

// Removes app/{attachments,message}/*/{conversation}; the number of entries
// those folders held directly.
TextResult<std::uint32_t> delete_conversation_attachments(const TextResult<std::filesystem::path>& app_data,
                                                          std::string_view conversation_id);

// "app/message/{date}/{conversation}/{file}" of the first file named
// "generated_{id}" or "generated_{id}.{extension}", none when there is none.
TextResult<std::optional<std::string>> find_generated_message_image_path(
    const TextResult<std::filesystem::path>& app_data, std::string_view image_id);

}  // namespace zarvo::commands::files
