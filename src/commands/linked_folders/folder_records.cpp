/*
 * Turns database rows into folder and file records and supplies the text, path and file helpers
 * used with them. Rows pass through mappers that fill members by position, so a SELECT must name
 * its columns in the mapper's order. The reads without a connection argument open one and hand
 * over to those that take one, and database errors leave as plain text. For file names, path_text
 * makes a printable form, and disk_path finds the file again from it with the help of
 * escaped_byte_at.
 */
#include "commands/linked_folders/folder_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "json/json.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::commands::linked_folders {

namespace {

// T is deduced from the member, so changing a member's type also changes which get<T> reads its
// column. On failure `out` keeps its old value.
template <class T>
database::DbResult<void> read_into(const database::Statement& row, int index, T& out) {
  auto value = row.get<T>(index);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace

// Reads columns 0..N-1 into the members in order; the first failure stops.
template <class... M>
database::DbResult<void> read_columns(const database::Statement& row, M&... members) {
  // A default std::expected<void> means success; without that the first column would never be
  // read.
  database::DbResult<void> ok;
  // The comma fold below runs left to right, so i++ gives column 0 to the first member, 1 to the
  // second and so on. Once `ok` holds an error, the remaining members are passed over and keep
  // their defaults.
  int i = 0;
  ((ok = ok ? read_into(row, i++, members) : ok), ...);
  return ok;
}

// The arguments must follow FOLDER_COLUMNS exactly. Names are not compared: swapping two text
// columns such as name and root_path in only one of the lists would fill the wrong members without
// an error.
database::DbResult<LinkedFolderRecord> folder_from_row(const database::Statement& row) {
  LinkedFolderRecord r;
  auto ok = read_columns(row, r.id, r.name, r.description, r.root_path, r.folder_type, r.allow_write, r.extensions,
                         r.ignore_globs, r.max_file_size, r.file_count, r.total_size, r.indexed_count,
                         r.last_indexed_at, r.assigned_to, r.created_at, r.updated_at);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// The same contract with the twelve names of FILE_COLUMNS; is_indexed, for example, is column 9
// counted from 0.
database::DbResult<LinkedFolderFileRecord> file_from_row(const database::Statement& row) {
  LinkedFolderFileRecord r;
  auto ok = read_columns(row, r.id, r.folder_id, r.relative_path, r.file_name, r.extension, r.size, r.mtime_ms,
                         r.content_hash, r.content_preview, r.is_indexed, r.created_at, r.updated_at);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

TextResult<std::optional<LinkedFolderRecord>> linked_folder_get(database::Connection& db, const std::string& id) {
  auto row = db.query_row(fmt::format("SELECT {} FROM linked_folders WHERE id = ?1", FOLDER_COLUMNS),
                          folder_from_row, id);
  if (!row) {
    // query_row reports a missing row as an error, so that one kind becomes a success holding an
    // empty optional. Other kinds stay errors, which lets callers tell an unknown id from a failed
    // query.
    if (row.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<LinkedFolderRecord>{};
    return std::unexpected(row.error().text());
  }
  return std::optional<LinkedFolderRecord>(std::move(*row));
}

TextResult<std::vector<LinkedFolderRecord>> linked_folder_list(database::Connection& db) {
  auto statement = db.prepare(fmt::format("SELECT {} FROM linked_folders ORDER BY created_at DESC", FOLDER_COLUMNS));
  if (!statement) return std::unexpected(statement.error().text());
  std::vector<LinkedFolderRecord> out;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) break;
    auto folder = folder_from_row(*statement);
    // An unreadable row fails the whole list rather than dropping one folder unnoticed.
    if (!folder) return std::unexpected(folder.error().text());
    out.push_back(std::move(*folder));
  }
  return out;
}

// The record owns its strings, so it stays usable after `db` ends with this call.
TextResult<std::optional<LinkedFolderRecord>> linked_folder_get(const std::string& id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  return linked_folder_get(*db, id);
}

TextResult<std::vector<LinkedFolderRecord>> linked_folder_list() {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  return linked_folder_list(*db);
}

TextResult<LinkedFolderRecord> require_linked_folder(const std::string& id) {
  auto folder = linked_folder_get(id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Two layers are opened here: the expected says whether the query worked, the optional inside it
  // whether a row was found. Both failures leave as error text, so a caller tests only once.
  if (!*folder) return std::unexpected(linked_folder_not_found_text(id));
  return std::move(**folder);
}

std::string linked_folder_not_found_text(const std::string& id) { return "Linked folder not found: " + id; }

// Sixteen digits keep 64 bits of the digest. Another length would make hashes stored earlier
// differ from new ones of the same content.
std::string linked_file_content_hash(std::string_view bytes) { return util::blake3_hex(bytes).substr(0, 16); }

std::int64_t mtime_ms_of(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  // Nanoseconds are cut down, not rounded: 1700000000 s and 250999999 ns give 1700000000250.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

std::int64_t file_mtime_ms(const std::filesystem::path& path) {
  struct stat info {};
  // Failure and a file dated exactly at the epoch both give 0, so 0 cannot be taken as proof that
  // the file exists.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return mtime_ms_of(info);
}

std::vector<std::string> parse_string_list(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    // One entry of another type voids the whole list: ["md", 3] gives no entries, not just "md".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string to_json_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before each item but the first, so one item has none and an empty list gives
  // "[]".
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

// The lines are views into `text`, which must outlive them. Blank lines are kept, so index + 1 is
// the line number. For "a\r\nb\n" the first break is at 2 and the "\r" at 1 is cut, giving "a";
// then "b" follows, and start reaches 5, the size, which ends the loop.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text without a closing line break is taken as it stands, including a "\r" at its end.
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // "notes.tar.gz" gives "gz" and ".gitignore" gives nothing. Letter case is kept, so "A.MD" gives
  // "MD".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(file_name.substr(dot + 1));
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (util::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = util::utf8_sequence_length(lead);
    // A whole valid sequence is copied together; otherwise only its first byte is escaped and the
    // next is judged afresh. In "caf" + byte E9 + ".md", E9 announces three bytes but "." cannot
    // continue it, so the text becomes "caf\xE9.md" with the escape spelled out.
    if (lead >= 0x80 && i + length <= bytes.size() && util::is_valid_utf8(std::string_view(bytes).substr(i, length))) {
      out.append(bytes, i, length);
      i += length;
    } else if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
    } else {
      out += fmt::format("\\x{:02X}", lead);
      ++i;
    }
  }
  return out;
}

std::optional<char> escaped_byte_at(std::string_view text, std::size_t at) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // `at` may be at most text.size(), since substr throws beyond that. An escape needs four
  // characters, so `at` + 3 must still be inside. For "\xE9" the digits are 14 and 9, giving 14 *
  // 16 + 9 = 233; lower-case digits are not accepted.
  if (text.substr(at, 2) != "\\x" || at + 3 >= text.size()) return std::nullopt;
  const int high = hex(text[at + 2]);
  const int low = hex(text[at + 3]);
  // Only what the escaping writes: a byte that cannot stand in UTF-8 text
  // as it is, never a separator or a NUL.
  if (high < 8 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

std::filesystem::path disk_path(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path joined = root / std::filesystem::path(relative);
  if (relative.find("\\x") == std::string_view::npos) return joined;
  struct stat info {};
  // lstat looks at the name itself, so a link whose target is gone still counts as present and its
  // name is not decoded.
  if (::lstat(joined.c_str(), &info) == 0) return joined;  // a name that holds "\x" itself
  std::string bytes;
  bytes.reserve(relative.size());
  for (std::size_t i = 0; i < relative.size(); ++i) {
    if (auto byte = escaped_byte_at(relative, i)) {
      bytes += *byte;
      // With the loop's own ++i this passes the four characters of the escape. Decoded bytes are
      // 0x80 or above, so decoding adds no "/" and the path keeps its components.
      i += 3;
      continue;
    }
    bytes += relative[i];
  }
  return root / std::filesystem::path(bytes);
}

TextResult<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto bytes = util::read_regular_file(path, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

// Counts characters, not bytes: the first 2 of "héllo" take 3 bytes, so no character is cut in
// half.
std::string char_prefix(std::string_view text, std::size_t count) {
  return std::string(util::utf8_char_slice(text, 0, count));
}

}  // namespace zarvo::commands::linked_folders
