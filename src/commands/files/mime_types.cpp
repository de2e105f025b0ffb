/*
 * Works out a MIME type from a path's extension, from a file's first bytes, or from both, and
 * picks a file name for an attachment. The extension route cuts the extension off the path and
 * looks it up in one process-wide table, built on first use and not changed afterwards. The
 * content route first checks the path against the application data folder, tries that same lookup,
 * and opens the file only when the lookup finds nothing. The functions that work on the path text
 * alone never touch the disk.
 */
#include "commands/files/mime_types.h"

#include <algorithm>
#include <unordered_map>

#include "util/file_access.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// Rows the page relies on, ahead of the system list.
constexpr MimeRow kBindingRows[] = {
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"py", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"cpp", "text/plain"},
    {"ini", "text/plain"},
    {"cfg", "text/plain"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"json", "application/json"},
    {"xml", "text/xml"},
    {"yml", "text/x-yaml"},
    {"yaml", "text/x-yaml"},
    {"toml", "text/x-toml"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"jsx", "text/javascript"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"zip", "application/zip"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
};

const std::unordered_map<std::string_view, std::string_view>& table() {
  // Built once, on the first call; later calls share it. It holds views, not copies, so the text
  // of the rows must outlive it.
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const auto& row : kBindingRows) out.emplace(row.extension, row.type);
    // For "ts" the row above wins over whatever the system list says, because emplace leaves an
    // existing key alone.
    for (const auto& row : system_mime_rows()) out.emplace(row.extension, row.type);  // first one stays
    return out;
  }();
  return map;
}

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  std::string lower(extension);
  // Only ASCII letters are folded, whatever the locale: "PNG" finds "png", and other bytes are
  // compared as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table().find(lower);
  if (it == table().end()) return std::nullopt;
  // The view points at the row's text, not at `lower`, so it stays valid after the return.
  return it->second;
}

std::optional<std::string> path_extension(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  std::size_t dot = name.rfind('.');
  // A dot in first place starts a hidden file's name: ".bashrc" has no extension, "a.tar.gz" has
  // "gz", and "a." has an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string_view sniff_mime_type(std::string_view window) {
  window = window.substr(0, SNIFF_WINDOW);
  if (!util::is_valid_utf8(window)) return "application/octet-stream";
  if (window.starts_with("%PDF-")) return "application/pdf";
  if (window.starts_with("# ") || window.starts_with("## ")) return "text/markdown";
  // The order of the tests decides: four commas anywhere in the window settle it before the JSON
  // test, so "[1,2,3,4,5]" is text/csv and "[1,2]" is application/json.
  if (std::count(window.begin(), window.end(), ',') >= 4) return "text/csv";
  if (window.starts_with('{') || window.starts_with('[')) return "application/json";
  if (window.starts_with("<?xml")) return "application/xml";
  return "text/plain";
}

TextResult<std::string> get_mime_type_from_content(const TextResult<fs::path>& app_data, std::string_view file_path) {
  auto checked = canonical_file_in_app_data(app_data, file_path);
  if (!checked) return std::unexpected(checked.error());
  const fs::path& canonical = *checked;
  console("Getting mime type for file: {}", file_path);
  // The extension comes from the path as given, not from the canonical one, and a known one
  // answers without opening the file.
  if (auto ext = path_extension(file_path))
    if (auto type = mime_type_for_extension(*ext)) return std::string(*type);
  // The checked canonical file is read without following a link, so a swapped
  // one cannot redirect it, and only when regular (a pipe would never answer);
  // a short file is judged on the bytes it has.
  auto file = util::open_regular_file(canonical, false);
  if (!file) return std::unexpected(file.error().text);
  auto window = util::read_chunk(file->fd.get(), SNIFF_WINDOW);
  if (!window) return std::unexpected(window.error().text);
  return std::string(sniff_mime_type(*window));
}

std::string guess_mime_from_path(std::string_view path) {
  if (auto extension = path_extension(path)) {
    if (auto type = mime_type_for_extension(*extension)) return std::string(*type);
  }
  return "application/octet-stream";
}

std::optional<std::string> path_file_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  auto last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // What is left may name no file: "C:\" is stripped to "C:", and "/" to nothing.
  if (last.empty() || last == ".." || last == "." || (last.size() == 2 && last[1] == ':')) return std::nullopt;
  return std::string(last);
}

std::string derive_attachment_file_name(std::string_view path, std::string_view prefix, std::string_view mime_type) {
  // The MIME type and the prefix matter only when the path yields no name: "/" with prefix "image"
  // and "image/jpeg" gives "image.jpg", and an unlisted type ends in ".bin".
  if (auto name = path_file_name(path)) return *name;
  std::string_view extension = "bin";
  if (mime_type.find("png") != std::string_view::npos) extension = "png";
  else if (mime_type.find("jpeg") != std::string_view::npos || mime_type.find("jpg") != std::string_view::npos)
    extension = "jpg";
  else if (mime_type.find("webp") != std::string_view::npos) extension = "webp";
  else if (mime_type.find("gif") != std::string_view::npos) extension = "gif";
  return std::string(prefix) + "." + std::string(extension);
}

}  // namespace zarvo::commands::files
