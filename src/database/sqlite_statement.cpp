/*
 * Binds, steps and reads prepared statements, and keeps finished ones for reuse. A Statement holds
 * its sqlite3_stmt until release, which hands it to the cache shared with its connection or,
 * without a cache, finalises it. Bind and step report SQLite's error as a DbResult, and the typed
 * column readers pass through check_column before they touch a value.
 */
#include "database/sqlite_statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace zarvo::database {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

namespace {

// More idle statements than any connection's working set: past it the cache
// starts afresh, so text built per call cannot grow it without bound.
constexpr std::size_t MAX_IDLE_STATEMENTS = 256;

}  // namespace

// The statement leaves the map while it is in use, so two holders never share one. A second take
// of the same text meanwhile gets null unless another copy is idle, and once both copies come back
// the multimap keeps both.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto found = idle_.find(std::string(sql));
  if (found == idle_.end()) return nullptr;
  auto* stmt = found->second;
  idle_.erase(found);
  return stmt;
}

// A Statement may outlive its Connection, since it shares ownership of the cache. After close
// nothing would finalise an idle entry in time, so a late return is finalised here.
void StatementCache::give_back(sqlite3_stmt* stmt) {
  if (closed_) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);  // its result is the last step's, already reported
  // Texts bound by bind_all_lent are still the caller's memory, so the pointers must be dropped
  // before the statement goes idle.
  sqlite3_clear_bindings(stmt);
  // With 256 already idle, all of them are finalised and this one is then stored alone, leaving a
  // size of 1.
  if (idle_.size() >= MAX_IDLE_STATEMENTS) finalize_idle();
  idle_.emplace(sqlite3_sql(stmt), stmt);
}

// Safe to repeat: the cache's own destructor calls it again and finds the map empty.
void StatementCache::close() {
  finalize_idle();
  closed_ = true;
}

void StatementCache::finalize_idle() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_) cache_->give_back(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement must go back while cache_ still points to the cache it came from.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

DbError Statement::last_error() const {
  return DbError::sqlite(sqlite3_extended_errcode(db_), std::string(sqlite3_errmsg(db_)));
}

namespace {
DbResult<void> bind_rc(int rc, sqlite3* db) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db))));
}
}  // namespace

DbResult<void> Statement::bind(int index, std::nullptr_t) { return bind_rc(sqlite3_bind_null(stmt_, index), db_); }

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return bind_rc(sqlite3_bind_int64(stmt_, index, value), db_);
}

DbResult<void> Statement::bind(int index, double value) {
  return bind_rc(sqlite3_bind_double(stmt_, index, value), db_);
}

// With SQLITE_TRANSIENT SQLite copies the text during the call. With SQLITE_STATIC it keeps the
// pointer, so the text must stay alive and unchanged until the binding is replaced or cleared.
DbResult<void> Statement::bind(int index, std::string_view text) {
  return bind_rc(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), lend_texts_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                     SQLITE_UTF8),
                 db_);
}

DbResult<void> Statement::bind(int index, Blob blob) {
  // A zero-length blob must still be a BLOB, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  // Blobs are copied even under bind_all_lent, which lends only texts.
  return bind_rc(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT), db_);
}

DbResult<int> Statement::parameter_index(std::string_view name) const {
  std::string zname(name);
  int index = sqlite3_bind_parameter_index(stmt_, zname.c_str());
  // Parameters count from 1, so 0 can only mean that the name is not in the statement.
  if (index == 0) return std::unexpected(DbError::local(DbError::Kind::InvalidParameterName, zname));
  return index;
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

DbResult<StepResult> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return std::unexpected(last_error());
}

DbResult<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (*r == StepResult::Done) return {};
  }
}

// The code returned here repeats the failure of the last step, which step has already reported, so
// it is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// Checks the index before the type, because SQLite gives no error of its own for a column out of
// range. Reading a NULL in column 2 as an integer, for example, fails with InvalidColumnType and a
// text that begins "Null at index: 2". Only column_double passes allow_integer.
DbResult<void> Statement::check_column(int index, ColumnType wanted, bool allow_integer) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(DbError::local(DbError::Kind::InvalidColumnIndex, std::to_string(index)));
  }
  ColumnType actual = column_type(index);
  if (actual == wanted || (allow_integer && actual == ColumnType::Integer)) return {};
  return std::unexpected(DbError::local(
      DbError::Kind::InvalidColumnType,
      fmt::format("{} at index: {}, name: {}", column_type_name(actual), index, column_name(index))));
}

DbResult<std::int64_t> Statement::column_int64(int index) const {
  if (auto ok = check_column(index, ColumnType::Integer); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, index);
}

DbResult<double> Statement::column_double(int index) const {
  if (auto ok = check_column(index, ColumnType::Real, true); !ok) return std::unexpected(ok.error());
  return sqlite3_column_double(stmt_, index);
}

DbResult<std::string> Statement::column_text(int index) const {
  if (auto ok = check_column(index, ColumnType::Text); !ok) return std::unexpected(ok.error());
  // The text is fetched before its size: fetching may convert the value to UTF-8, and the size
  // must be that of the converted bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

DbResult<std::string_view> Statement::column_text_view(int index) const {
  // The range test comes first so that a bad index falls through to check_column and is reported,
  // instead of passing for a NULL and reading as "".
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::string_view();
  if (auto ok = check_column(index, ColumnType::Text); !ok) return std::unexpected(ok.error());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

DbResult<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (auto ok = check_column(index, ColumnType::Blob); !ok) return std::unexpected(ok.error());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a zero-length blob, which is a valid empty value here; a NULL
  // column was already refused above.
  if (data == nullptr || size == 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace zarvo::database
