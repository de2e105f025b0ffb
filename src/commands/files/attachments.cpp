/*
 * Saves uploads, interpreter files, audio and text below the application data folder and reads
 * attachments back. Each save settles a folder path and a file name, then hands both to
 * write_in_app_data, which opens the folders from the root down and writes relative to the opened
 * folder. Interpreter and audio saves return a path relative to the data folder, a form
 * read_attachment takes; uploads and Python output return an absolute one. Nothing is remembered
 * between calls, and failures come back as text for the caller.
 */
#include "commands/files/attachments.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "commands/files/atomic_write.h"
#include "util/base64.h"
#include "util/file_access.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// Progress lines go to the diagnostic stream: standard output carries the
// bridge's answers.
std::string_view as_text(const Bytes& data) {
  // A view of the vector's own bytes, without a copy: it is valid only while the vector lives and
  // is not resized.
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The folder `folders` below the data folder, made as needed and opened
// level by level without following a link: code run in the sandbox or a
// tool server can plant links here, and a predictable name must not become a
// way to write to their targets.
TextResult<util::Fd> open_app_data_folder(const fs::path& app_data, const fs::path& folders,
                                          std::string_view folder_prefix) {
  // The result of creating the root is not looked at: if the folder is still missing, opening it
  // next fails and supplies the text.
  std::error_code ec;
  fs::create_directories(app_data, ec);
  auto root = util::open_directory(app_data);
  if (!root) return std::unexpected(fmt::format("{}{}", folder_prefix, root.error().text));
  auto folder = util::open_dirs_beneath(std::move(*root), util::path_components(folders), true);
  if (!folder) {
    int error = folder.error().error;
    // ELOOP is how an open that refuses links reports one. The text goes out without the prefix
    // because save_text_file_content compares it for equality.
    if (error == ELOOP) return std::unexpected(std::string(ESCAPES_APP_DATA));
    return std::unexpected(fmt::format("{}{}", folder_prefix, std::strerror(error)));
  }
  return std::move(*folder);
}

// Writes `name` there; a link or special file under the name is refused.
TextResult<void> write_in_app_data(const fs::path& app_data, const fs::path& folders, const std::string& name,
                                   std::string_view bytes, std::string_view folder_prefix,
                                   std::string_view write_prefix) {
  auto folder = open_app_data_folder(app_data, folders, folder_prefix);
  if (!folder) return std::unexpected(folder.error());
  // The name is taken relative to the opened folder, not looked up again by its full path, so
  // renaming a parent folder in between cannot redirect the write.
  auto written = util::write_file_in(folder->get(), name, bytes);
  if (!written) return std::unexpected(fmt::format("{}{}", write_prefix, written.error().text));
  return {};
}

}  // namespace

// Takes both separators on any platform, since a name may come from another system:
// "C:\docs\a.txt" gives "a.txt" and "docs/" gives "docs". An empty result means no usable name, as
// for "", "//", ".." or "C:", and the callers turn it into an error.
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

// Puts the id before the extension so the file type survives: "plot.png" with id "1a2b3c4d"
// becomes "plot_1a2b3c4d.png", and "data.tar.gz" becomes "data.tar_1a2b3c4d.gz". A name without a
// dot gets ".bin".
std::string unique_attachment_name(std::string_view safe_name, std::string_view id) {
  std::size_t dot = safe_name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}_{}.bin", safe_name, id);
  std::string ext(safe_name.substr(dot + 1));
  std::string suffix = "." + ext;
  // Repeated extensions come off together, so "a.txt.txt" ends as "a_<id>.txt". The suffix has at
  // least its dot, so each pass shortens the stem and the loop ends. For ".env" the stem becomes
  // empty and the name "_<id>.env".
  std::string_view stem = safe_name;
  while (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
  return fmt::format("{}_{}.{}", stem, id, ext);
}

// The type is compared whole and by case, so one with parameters, such as "audio/ogg;
// codecs=opus", gets the general "audio". The views returned point to literals and stay valid.
std::string_view audio_extension(std::string_view mime_type) {
  if (mime_type == "audio/mp3" || mime_type == "audio/mpeg") return "mp3";
  if (mime_type == "audio/wav" || mime_type == "audio/x-wav") return "wav";
  if (mime_type == "audio/ogg") return "ogg";
  if (mime_type == "audio/webm") return "webm";
  return "audio";
}

// Keeps the caller's file name without adding an id, so a second upload of the same name and type
// goes to the same path. Names are checked before the data folder is needed, and the content is
// decoded before anything is written.
TextResult<std::string> upload_file(const AppDataDir& app_data, std::string_view file_name,
                                    std::string_view upload_type, std::string_view base64_content) {
  console("Starting file upload: {} in {}", file_name, upload_type);
  // Checked first because system calls take paths as C strings and would stop at the NUL, naming a
  // different file than the one checked.
  if (file_name.find('\0') != std::string_view::npos || upload_type.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid input: null byte detected"));
  std::string name = final_component(file_name);
  if (name.empty()) return std::unexpected(std::string("Invalid filename"));
  // The type becomes a single folder below "app", so it may hold no separator; an empty one would
  // put the file into "app" itself.
  if (upload_type.empty() || !is_plain_segment(upload_type)) return std::unexpected(std::string("Invalid upload type"));
  if (!app_data) {
    console("Failed to get app data dir: {}", app_data.error());
    return std::unexpected(app_data.error());
  }
  console("App data directory: {}", app_data->string());
  fs::path folder = *app_data / "app" / std::string(upload_type);
  console("Target directory: {}", folder.string());
  fs::path file = folder / name;
  console("File will be written to: {}", file.string());
  auto bytes = util::base64_decode(base64_content);
  if (!bytes) {
    console("Failed to decode base64: {}", bytes.error());
    // The folder is made all the same, as before the content was looked at.
    (void)open_app_data_folder(*app_data, fs::path("app") / std::string(upload_type), {});
    return std::unexpected(std::string("Failed to decode base64 content"));
  }
  console("Decoded content length: {} bytes", bytes->size());
  if (auto written = write_in_app_data(*app_data, fs::path("app") / std::string(upload_type), name,
                                       std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                       "Failed to create directory: ", "Failed to write file: ");
      !written) {
    console("{}", written.error());
    return std::unexpected(written.error());
  }
  console("File written successfully");
  std::error_code ec;
  std::string path = fs::absolute(file, ec).string();
  // The file is already written at this point, so a path that cannot be made absolute yields a
  // placeholder and not an error.
  if (ec) path = "unknown_path";
  console("Returning path: {}", path);
  return path;
}

// Every check comes before the write, so a refused call creates no folder. The size test lets a
// file of exactly the limit through.
TextResult<std::string> save_interpreter_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                                    std::string_view file_name, const Bytes& data) {
  if (file_name.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid filename: null byte detected"));
  std::string safe = final_component(file_name);
  if (safe.empty()) return std::unexpected(std::string("Invalid filename: could not extract safe name"));
  // Separators are already gone here, so this catches ".." within the name: "a..b.txt" is refused
  // as well.
  if (!is_plain_segment(safe)) return std::unexpected(std::string("Invalid filename: path traversal detected"));
  if (!is_plain_segment(conversation_uuid)) return std::unexpected(std::string("Invalid conversation UUID"));
  // The 50 in the message is a literal of its own, so it must change together with
  // INTERPRETER_LIMIT.
  if (data.size() > INTERPRETER_LIMIT)
    return std::unexpected(
        fmt::format("File too large for interpreter: {} ({:.1f} MB, max {} MB)", safe, mib(data.size()), 50));
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  // Read once and used for both the folder and the returned path. Asking for the date again after
  // the write could name the next day's folder if midnight passed in between.
  std::string date = local_date_text();
  std::string stored = unique_attachment_name(safe, short_random_id());
  if (auto written = write_in_app_data(*app_data, fs::path("app") / "attachments" / date / std::string(conversation_uuid),
                                       stored, as_text(data), "Failed to create attachments directory: ",
                                       "Failed to write attachment: ");
      !written)
    return std::unexpected(written.error());
  // Must mirror the folder and name given to write_in_app_data above, as a later read finds the
  // file by this text.
  std::string relative = fmt::format("app/attachments/{}/{}/{}", date, conversation_uuid, stored);
  console("[Attachments] Saved: {} ({} bytes)", relative, data.size());
  return relative;
}

// The stored name comes from the caller's id and the source, with no random part: id "42" from
// "tts" as "audio/mpeg" is "42_tts.mp3". Saving the same three again on one day in one
// conversation therefore goes to the same path.
TextResult<std::string> save_audio_attachment(const AppDataDir& app_data, std::string_view conversation_uuid,
                                              std::string_view audio_id, std::string_view source,
                                              const Bytes& data, std::string_view mime_type) {
  // The source becomes part of the file name, so it is held to these two words instead of being
  // checked as a path segment.
  if (source != "tts" && source != "recording")
    return std::unexpected(fmt::format("Invalid audio source: {}", source));
  if (!is_plain_segment(conversation_uuid)) return std::unexpected(std::string("Invalid conversation UUID"));
  if (!is_plain_segment(audio_id)) return std::unexpected(std::string("Invalid audio ID"));
  // As with interpreter files, the 100 shown is a literal beside AUDIO_LIMIT and has to follow it.
  if (data.size() > AUDIO_LIMIT)
    return std::unexpected(fmt::format("Audio file too large: {:.1f} MB (max {} MB)", mib(data.size()), 100));
  std::string_view ext = audio_extension(mime_type);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  std::string date = local_date_text();
  std::string stored = fmt::format("{}_{}.{}", audio_id, source, ext);
  if (auto written = write_in_app_data(*app_data, fs::path("app") / "message" / date / std::string(conversation_uuid),
                                       stored, as_text(data), "Failed to create audio directory: ",
                                       "Failed to write audio file: ");
      !written)
    return std::unexpected(written.error());
  std::string relative = fmt::format("app/message/{}/{}/{}", date, conversation_uuid, stored);
  console("[Audio] Saved {} audio: {} ({} bytes)", source, relative, data.size());
  return relative;
}

// Differs from save_interpreter_attachment in taking base64, filing by date without a conversation
// folder and returning an absolute path. The MIME type is only logged; the extension comes from
// the name.
TextResult<std::string> save_python_output_file(const AppDataDir& app_data, std::string_view name,
                                                std::string_view base64_content, std::string_view mime_type) {
  console("[DEPRECATED] save_python_output_file called for {}. Use save_interpreter_attachment instead.", name);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  std::string date = local_date_text();
  // Folders in the name are dropped, not refused: "out/plot.png" is stored as "plot_<id>.png".
  // Trailing separators are not trimmed, so "out/" leaves an empty part and gives "_<id>.bin".
  std::size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // A NUL or a traversal name cannot reach the file system: the name is one
  // component, and "." or ".." would name the folder itself.
  if (last.find('\0') != std::string_view::npos) return std::unexpected(std::string("Invalid filename: null byte detected"));
  // Even ".." turns into a plain name here: its extension is empty, both dots come off as
  // suffixes, and "_<id>." remains.
  std::string stored = unique_attachment_name(last, short_random_id());
  fs::path file = *app_data / "app" / "interpreter" / date / stored;
  auto bytes = util::base64_decode(base64_content);
  if (!bytes) return std::unexpected("Failed to decode base64 content: " + bytes.error());
  if (auto written = write_in_app_data(*app_data, fs::path("app") / "interpreter" / date, stored,
                                       std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                       "Failed to create output directory: ", "Failed to write file: ");
      !written)
    return std::unexpected(written.error());
  std::error_code ec;
  std::string path = fs::absolute(file, ec).string();
  console("[Python] Saved output file: {} ({} bytes, {})", path, bytes->size(), mime_type);
  return path;
}

// Writes to a place the caller picks below the data folder, under the exact name given. The
// checked path is split for the write: "notes/a.txt" gives folder "notes" and name "a.txt".
TextResult<void> save_text_file_content(const AppDataDir& app_data, std::string_view file_path,
                                        std::string_view content) {
  console("Saving text file content to: {}", file_path);
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto relative = validate_relative_path(file_path);
  if (!relative) return std::unexpected(relative.error());
  fs::path target = *app_data / *relative;
  console("Full path: {}", target.string());
  if (auto written = write_in_app_data(*app_data, relative->parent_path(), relative->filename().string(), content,
                                       "Failed to create directory: ", "Failed to write file: ");
      !written) {
    // A link met on the way is reported in this command's own words. The match is on the whole
    // text, so a prefix added in open_app_data_folder would stop it from working.
    if (written.error() == ESCAPES_APP_DATA) return std::unexpected(std::string(OUTSIDE_APP_DATA));
    return std::unexpected(written.error());
  }
  console("File saved successfully: {}", target.string());
  return {};
}

// Works in two stages: the canonical path decides whether the file lies in the data folder, then
// the file is opened anew beneath the root and read from that descriptor. A file that does not
// exist already fails at the first stage with "Invalid path".
TextResult<Bytes> read_attachment(const AppDataDir& app_data, std::string_view relative_path, AttachmentKind kind) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  if (relative_path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Invalid path: null byte detected"));
  // Joining an absolute path discards the data folder on the left, so the result can lie anywhere
  // until the containment test below has passed.
  fs::path joined = *app_data / fs::path(std::string(relative_path));
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected("Invalid path: " + ec.message());
  if (!is_within_app_data(canonical, *app_data)) return std::unexpected(std::string(OUTSIDE_APP_DATA));
  std::string_view prefix = kind == AttachmentKind::Audio ? "Failed to read audio file: " : "Failed to read attachment: ";
  // Opened again from the data folder's root without following links: the
  // check above cannot stop a link swapped in after it, nor a pipe.
  fs::path below = joined.lexically_normal().lexically_relative(app_data->lexically_normal());
  // This relation is pure text: "app/x/../a.bin" becomes "app/a.bin", while a path that climbs out
  // begins with "..". It is empty when the two paths cannot be related, as with one absolute and
  // one relative.
  if (below.empty() || *below.begin() == "..") return std::unexpected(std::string(OUTSIDE_APP_DATA));
  auto file = util::open_regular_file_beneath(*app_data, below);
  if (!file) return std::unexpected(fmt::format("{}{}", prefix, file.error().text));
  // No larger than the matching save allows: the answer to the page is
  // several times the file's size.
  const std::uint64_t limit = kind == AttachmentKind::Audio ? AUDIO_LIMIT : INTERPRETER_LIMIT;
  // The size belongs to the opened file, not to a second lookup by name, so a file exchanged
  // meanwhile cannot supply a wrong figure. Testing it here refuses a large file before any of it
  // is read.
  const auto size = static_cast<std::uint64_t>(file->info.st_size);
  if (size > limit) return std::unexpected(fmt::format("{}{}", prefix, file_too_large_text(size, limit)));
  // The file can grow after its size was taken, so the read is bounded as well and reports when
  // there was more. The real size is then unknown, and the message uses limit + 1, the least it
  // can be.
  bool truncated = false;
  auto read = util::read_up_to(file->fd.get(), limit, &truncated, size);
  if (!read) return std::unexpected(fmt::format("{}{}", prefix, read.error().text));
  if (truncated) return std::unexpected(fmt::format("{}{}", prefix, file_too_large_text(limit + 1, limit)));
  Bytes bytes(read->begin(), read->end());
  return bytes;
}

}  // namespace zarvo::commands::files
