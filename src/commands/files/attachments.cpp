#include "commands/files/attachments.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "commands/files/atomic_write.h"
#include "util/base64.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// Progress lines go to the diagnostic stream: standard output carries the
// bridge's answers.
std::string_view as_text(const Bytes& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

TextResult<fs::path> create_folder(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}{}", prefix, ec.message()));
  return folder;
}

// Canonical folder, refused when it leaves the application data folder.
TextResult<fs::path> contained_folder(const fs::path& folder, const fs::path& app_data, std::string_view prefix) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}{}", prefix, ec.message()));
  if (!is_within_app_data(canonical, app_data)) return std::unexpected(std::string(ESCAPES_APP_DATA));
  return canonical;
}

}  // namespace

std::string final_component(std::string_view file_name) {
  std::size_t end = file_name.find_last_not_of("/\\");
  if (end == std::string_view::npos) return {};
  std::string_view trimmed = file_name.substr(0, end + 1);
  std::size_t cut = trimmed.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // A bare drive ("C:") names no file.
  if (cut == std::string_view::npos && last.size() == 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0])))
    return {};
  if (last == "." || last == "..") return {};
  return std::string(last);
}

std::string unique_attachment_name(std::string_view safe_name, std::string_view id) {
  std::size_t dot = safe_name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}_{}.bin", safe_name, id);
  std::string ext(safe_name.substr(dot + 1));
  std::string suffix = "." + ext;
  std::string_view stem = safe_name;
  while (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
  return fmt::format("{}_{}.{}", stem, id, ext);
}

std::string_view audio_extension(std::string_view mime_type) {
  if (mime_type == "audio/mp3" || mime_type == "audio/mpeg") return "mp3";
  if (mime_type == "audio/wav" || mime_type == "audio/x-wav") return "wav";
  if (mime_type == "audio/ogg") return "ogg";
  if (mime_type == "audio/webm") return "webm";
  return "audio";
}

TextResult<std::string> upload_file(const AppDataDir& app_data, std::string_view file_name,
                                    std::string_view upload_type, std::string_view base64_content) {
  console("Starting file upload: {} in {}", file_name, upload_type);
  if (file_name.find('\0') != std::string_view::npos || upload_type.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid input: null byte detected"));
  std::string name = final_component(file_name);
  if (name.empty()) return std::unexpected(std::string("Invalid filename"));
  if (upload_type.empty() || !is_plain_segment(upload_type)) return std::unexpected(std::string("Invalid upload type"));
  if (!app_data) {
    console("Failed to get app data dir: {}", app_data.error());
    return std::unexpected(app_data.error());
  }
  console("App data directory: {}", app_data->string());
  fs::path folder = *app_data / "app" / std::string(upload_type);
  console("Target directory: {}", folder.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    std::string text = "Failed to create directory: " + ec.message();
    console("{}", text);
    return std::unexpected(text);
  }
  fs::path file = folder / name;
  console("File will be written to: {}", file.string());
  auto bytes = util::base64_decode(base64_content);
  if (!bytes) {
    console("Failed to decode base64: {}", bytes.error());
    return std::unexpected(std::string("Failed to decode base64 content"));
  }
  console("Decoded content length: {} bytes", bytes->size());
  if (auto written = write_file_atomically(file, *bytes); !written) {
    std::string text = "Failed to write file: " + written.error();
    console("{}", text);
    return std::unexpected(text);
  }
  console("File written successfully");
  std::string path = fs::absolute(file, ec).string();
  if (ec) path = "unknown_path";
  console("Returning path: {}", path);
  return path;
}

TextResult<std::string> save_interpreter_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                                    std::string_view file_name, const Bytes& data) {
  if (file_name.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid filename: null byte detected"));
  std::string safe = final_component(file_name);
  if (safe.empty()) return std::unexpected(std::string("Invalid filename: could not extract safe name"));
  if (!is_plain_segment(safe)) return std::unexpected(std::string("Invalid filename: path traversal detected"));
  if (!is_plain_segment(conversation_uuid)) return std::unexpected(std::string("Invalid conversation UUID"));
  if (data.size() > INTERPRETER_LIMIT)
    return std::unexpected(
        fmt::format("File too large for interpreter: {} ({:.1f} MB, max {} MB)", safe, mib(data.size()), 50));
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  std::string date = local_date_text();
  auto folder = create_folder(*app_data / "app" / "attachments" / date / std::string(conversation_uuid),
                              "Failed to create attachments directory: ");
  if (!folder) return std::unexpected(folder.error());
  std::string stored = unique_attachment_name(safe, short_random_id());
  auto canonical = contained_folder(*folder, *app_data, "Failed to resolve attachments directory: ");
  if (!canonical) return std::unexpected(canonical.error());
  if (auto written = write_file_atomically(*canonical / stored, as_text(data)); !written)
    return std::unexpected("Failed to write attachment: " + written.error());
  std::string relative = fmt::format("app/attachments/{}/{}/{}", date, conversation_uuid, stored);
  console("[Attachments] Saved: {} ({} bytes)", relative, data.size());
  return relative;
}

TextResult<std::string> save_audio_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                              std::string_view audio_id, std::string_view source,
                                              const Bytes& data, std::string_view mime_type) {
  if (source != "tts" && source != "recording")
    return std::unexpected(fmt::format("Invalid audio source: {}", source));
  if (!is_plain_segment(conversation_uuid)) return std::unexpected(std::string("Invalid conversation UUID"));
  if (!is_plain_segment(audio_id)) return std::unexpected(std::string("Invalid audio ID"));
  if (data.size() > AUDIO_LIMIT)
    return std::unexpected(fmt::format("Audio file too large: {:.1f} MB (max {} MB)", mib(data.size()), 100));
  std::string_view ext = audio_extension(mime_type);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  std::string date = local_date_text();
  auto folder = create_folder(*app_data / "app" / "message" / date / std::string(conversation_uuid),
                              "Failed to create audio directory: ");
  if (!folder) return std::unexpected(folder.error());
  std::string stored = fmt::format("{}_{}.{}", audio_id, source, ext);
  auto canonical = contained_folder(*folder, *app_data, "Failed to resolve audio directory: ");
  if (!canonical) return std::unexpected(canonical.error());
  if (auto written = write_file_atomically(*canonical / stored, as_text(data)); !written)
    return std::unexpected("Failed to write audio file: " + written.error());
  std::string relative = fmt::format("app/message/{}/{}/{}", date, conversation_uuid, stored);
  console("[Audio] Saved {} audio: {} ({} bytes)", source, relative, data.size());
  return relative;
}

TextResult<std::string> save_python_output_file(const AppDataDir& app_data, std::string_view name,
                                                std::string_view base64_content, std::string_view mime_type) {
  console("[DEPRECATED] save_python_output_file called for {}. Use save_interpreter_attachment instead.", name);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto folder = create_folder(*app_data / "app" / "interpreter" / local_date_text(),
                              "Failed to create output directory: ");
  if (!folder) return std::unexpected(folder.error());
  std::size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // A NUL or a traversal name cannot reach the file system: the name is one
  // component, and "." or ".." would name the folder itself.
  if (last.find('\0') != std::string_view::npos) return std::unexpected(std::string("Invalid filename: null byte detected"));
  fs::path file = *folder / unique_attachment_name(last, short_random_id());
  auto bytes = util::base64_decode(base64_content);
  if (!bytes) return std::unexpected("Failed to decode base64 content: " + bytes.error());
  if (auto written = write_file_atomically(file, *bytes); !written)
    return std::unexpected("Failed to write file: " + written.error());
  std::error_code ec;
  std::string path = fs::absolute(file, ec).string();
  console("[Python] Saved output file: {} ({} bytes, {})", path, bytes->size(), mime_type);
  return path;
}

TextResult<void> save_text_file_content(const AppDataDir& app_data, std::string_view file_path,
                                        std::string_view content) {
  console("Saving text file content to: {}", file_path);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto relative = validate_relative_path(file_path);
  if (!relative) return std::unexpected(relative.error());
  fs::path target = *app_data / *relative;
  auto folder = create_folder(target.parent_path(), "Failed to create directory: ");
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(*folder, ec);
  if (ec) return std::unexpected("Failed to resolve directory: " + ec.message());
  if (!is_within_app_data(canonical, *app_data)) return std::unexpected(std::string(OUTSIDE_APP_DATA));
  console("Full path: {}", target.string());
  // Written in the canonical folder, so a link in the path cannot carry the
  // write elsewhere after the check.
  if (auto written = write_file_atomically(canonical / target.filename(), content); !written)
    return std::unexpected("Failed to write file: " + written.error());
  console("File saved successfully: {}", target.string());
  return {};
}

TextResult<Bytes> read_attachment(const AppDataDir& app_data, std::string_view relative_path, AttachmentKind kind) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  if (relative_path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid path: null byte detected"));
  fs::path joined = *app_data / fs::path(std::string(relative_path));
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected("Invalid path: " + ec.message());
  if (!is_within_app_data(canonical, *app_data)) return std::unexpected(std::string(OUTSIDE_APP_DATA));
  std::string_view prefix = kind == AttachmentKind::Audio ? "Failed to read audio file: " : "Failed to read attachment: ";
  std::ifstream in(canonical, std::ios::binary);
  if (!in || fs::is_directory(canonical)) return std::unexpected(fmt::format("{}{}", prefix, in ? "Is a directory" : std::strerror(errno)));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("{}{}", prefix, std::strerror(errno)));
  return bytes;
}

}  // namespace zarvo::commands::files
