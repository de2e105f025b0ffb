#include "commands/files/text_extract.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "commands/files/external_files.h"
#include "util/file_access.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t TEXT_PIECE_BYTES = 1 << 20;

// The checked path, relative to the data folder, of a text file the page or
// an agent names.
TextResult<fs::path> app_text_path(const TextResult<fs::path>& app_data, std::string_view file_path) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto relative = validate_relative_path(file_path);
  if (!relative) return std::unexpected(relative.error());
  fs::path joined = *app_data / *relative;
  console("Full path (before canonicalize): {}", joined.string());
  std::error_code ec;
  fs::path path = fs::canonical(joined, ec);
  if (!ec) {
    if (!is_within_app_data(path, *app_data)) return std::unexpected(std::string(OUTSIDE_APP_DATA));
  } else {
    std::error_code exists_ec;
    if (!fs::exists(fs::symlink_status(joined, exists_ec)))
      return std::unexpected(fmt::format("Invalid path: {} (file may not exist)", ec.message()));
    // A dangling link: reading it fails below with the system's cause.
    console("Canonicalize failed but file exists, using direct path: {}", joined.string());
    path = joined;
  }
  console("Full path (resolved): {}", path.string());
  return std::move(*relative);
}

constexpr char NOT_UTF8[] = "Failed to read file: stream did not contain valid UTF-8";

// The text of the file, read in pieces from the data folder's root without
// following a link anywhere on the way, and only as a regular file: a pipe
// or device never stalls us. A whole read stops at `max_bytes`: past it the
// file is refused, before the first read when its size already says so. A
// preview asks for a `prefix` of at most `max_bytes` and reads nothing
// after it: a character the prefix cuts is dropped, and what follows is
// neither read nor checked.
TextResult<std::string> read_app_text(const TextResult<fs::path>& app_data, std::string_view file_path,
                                      std::uint64_t max_bytes, std::optional<std::uint64_t> prefix = std::nullopt) {
  auto relative = app_text_path(app_data, file_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto file = util::open_regular_file_beneath(*app_data, *relative);
  if (!file) return std::unexpected(fmt::format("Failed to read file: {}", file.error().text));
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(fmt::format("Failed to read file: {}", file_too_large_text(size, max_bytes)));
  };
  if (!prefix && static_cast<std::uint64_t>(file->info.st_size) > max_bytes) return too_large(file->info.st_size);
  const std::uint64_t wanted = prefix ? std::min(*prefix, max_bytes) : max_bytes;
  std::string kept, unfinished;
  std::uint64_t total = 0;
  for (;;) {
    // A preview asks for no more than its prefix still lacks; a whole read
    // goes on in pieces, and a file grown past the bound is caught below.
    const std::uint64_t ask = prefix ? std::min(TEXT_PIECE_BYTES, wanted - total) : TEXT_PIECE_BYTES;
    if (ask == 0) return kept;  // the prefix is complete; a character it cut is dropped
    auto piece = util::read_chunk(file->fd.get(), ask);
    if (!piece) return std::unexpected(fmt::format("Failed to read file: {}", piece.error().text));
    if (piece->empty()) break;
    total += piece->size();
    if (total > max_bytes) return too_large(total);  // it grew after the size was taken
    // A character cut between two pieces is checked with the next one.
    std::string text = std::move(unfinished) + std::move(*piece);
    auto tail = util::utf8_unfinished_tail(text);
    if (!tail) return std::unexpected(std::string(NOT_UTF8));
    unfinished = text.substr(text.size() - *tail);
    text.resize(text.size() - *tail);
    kept += text;
  }
  if (!unfinished.empty()) return std::unexpected(std::string(NOT_UTF8));
  return kept;
}

}  // namespace

TextResult<std::string> get_text_file_content(const TextResult<fs::path>& app_data, std::string_view file_path) {
  console("Reading text file content from: {}", file_path);
  return read_app_text(app_data, file_path, EXTERNAL_FILE_READ_LIMIT);
}

TextResult<void> agent_app_file_check(const TextResult<fs::path>& app_data, std::string_view file_path) {
  auto relative = validate_relative_path(file_path);
  if (!relative) return std::unexpected(relative.error());
  if (*relative->begin() != "app") return std::unexpected(std::string(OUTSIDE_APP_DATA));
  if (app_data) {
    // Links inside "app/" must not lead back to the settings beside it.
    std::error_code ec;
    fs::path canonical = fs::canonical(*app_data / *relative, ec);
    if (!ec && !is_within_app_data(canonical, *app_data / "app")) return std::unexpected(std::string(OUTSIDE_APP_DATA));
  }
  return {};
}

TextResult<std::string> agent_get_text_file_content(const TextResult<fs::path>& app_data, std::string_view file_path) {
  if (auto ok = agent_app_file_check(app_data, file_path); !ok) return std::unexpected(std::move(ok.error()));
  return get_text_file_content(app_data, file_path);
}

TextResult<std::string> get_text_file_preview(const TextResult<fs::path>& app_data, std::string_view file_path,
                                              std::uint64_t max_length) {
  console("Getting text preview for: {}", file_path);
  // No more is read than is shown, and never more than a whole text may
  // take: the bytes shown and the start of the character after them, so
  // that the cut falls on a character's start.
  const std::uint64_t shown = std::min(max_length, EXTERNAL_FILE_READ_LIMIT);
  auto text = read_app_text(app_data, file_path, EXTERNAL_FILE_READ_LIMIT + 4, shown + 4);
  if (!text || text->size() <= shown) return text;
  std::size_t cut = static_cast<std::size_t>(shown);
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
  return *text + "...";
}

TextResult<std::string> extract_pdf_text_at(const fs::path& path, const PdfReadOptions& options) {
  console("Extracting text from PDF at path: {}", path.string());
  return read_pdf_text_file(path, options);
}

TextResult<std::string> agent_extract_pdf_text(const TextResult<fs::path>& app_data, std::string_view file_path,
                                               const PdfReadOptions& options) {
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  auto relative = validate_relative_path(file_path);
  if (!relative) return std::unexpected(relative.error());
  if (*relative->begin() != "app") return std::unexpected(std::string(OUTSIDE_APP_DATA));
  auto bytes = util::read_regular_file_beneath(*app_data, *relative, PDF_MAX_BYTES);
  if (!bytes) return std::unexpected("Failed to load PDF: " + bytes.error().text);
  return read_pdf_text_bytes(std::move(*bytes), options);
}

}  // namespace zarvo::commands::files
