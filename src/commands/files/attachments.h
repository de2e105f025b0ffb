#pragma once
// Uploads and conversation attachments stored below the application data
// folder, and reading them back. Each operation takes the folder as the
// resolver answered (its error included) and returns the page's result.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files/app_paths.h"

namespace zarvo::commands::files {

using AppDataDir = TextResult<std::filesystem::path>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t AUDIO_LIMIT = 104857600;
inline constexpr std::size_t INTERPRETER_LIMIT = 52428800;

// Absolute path of app/{uploadType}/{final component of fileName}.
TextResult<std::string> upload_file(const AppDataDir& app_data, std::string_view file_name,
                                    std::string_view upload_type, std::string_view base64_content);
// app/message/{date}/{conversation}/{audioId}_{source}.{ext}
TextResult<std::string> save_audio_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                              std::string_view audio_id, std::string_view source,
                                              const Bytes& data, std::string_view mime_type);
// app/attachments/{date}/{conversation}/{stem}_{id8}.{ext}
TextResult<std::string> save_interpreter_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                                    std::string_view file_name, const Bytes& data);
// Absolute path of app/interpreter/{date}/{stem}_{id8}.{ext}
TextResult<std::string> save_python_output_file(const AppDataDir& app_data, std::string_view name,
                                                std::string_view base64_content, std::string_view mime_type);
TextResult<void> save_text_file_content(const AppDataDir& app_data, std::string_view file_path,
                                        std::string_view content);

enum class AttachmentKind { Audio, Interpreter };
TextResult<Bytes> read_attachment(const AppDataDir& app_data, std::string_view relative_path, AttachmentKind kind);

// The final component of a caller's file name ("/" and "\" both separate);
// empty when there is none ("", ".", "..", only separators).
std::string final_component(std::string_view file_name);
// {stem}_{id}.{ext} by the stem/extension rule of stored attachments.
std::string unique_attachment_name(std::string_view safe_name, std::string_view id);
// Extension of a stored audio clip by its exact MIME type.
std::string_view audio_extension(std::string_view mime_type);

}  // namespace zarvo::commands::files
