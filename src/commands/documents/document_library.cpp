/*
 * Stores, finds and changes the rows of the documents table. Full records are selected with the
 * one column list and decoded by read_document, whether they come from a lookup, a listing or a
 * search. Searching asks the full-text index first and scans with LIKE only when that finds
 * nothing. Most functions work on the caller's connection, but the last two open their own. A
 * missing row is QueryReturnedNoRows inside the helpers, and each public lookup decides whether
 * that means an empty answer or an error.
 */
#include "commands/documents/document_library.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/documents/row_update.h"
#include "database/fts_rank.h"
#include "database/sqlite.h"
#include "util/time.h"
#include "util/console.h"

namespace zarvo::commands::documents {

namespace {

// Twenty columns whose order is shared by three places: the reads in read_document and, in
// create_document, the placeholders ?1 to ?20 and the values bound to them. A new column has to go
// into all of them at the same position.
constexpr const char* COLUMNS =
    "id, name, original_name, mime_type, path, size, token_count, character_count, content_preview, ai_description, "
    "assigned_to, folder_id, created_at, updated_at, source_type, source_directory, last_scanned_at, is_available, "
    "content_hash, source_mtime";
// Bounds both ways of searching, the ranked matches and the LIKE scan.
constexpr int SEARCH_LIMIT = 50;

// The type of the record's field picks the type read from the column. On failure the field is left
// alone, `error` is set and false is returned, which stops the && chain in read_document.
template <class T>
bool read_into(const database::Statement& row, int index, T& out, database::DbError& error) {
  auto value = row.get<T>(index);
  if (!value) {
    error = value.error();
    return false;
  }
  out = std::move(*value);
  return true;
}

database::DbResult<DocumentRecord> read_document(const database::Statement& row) {
  DocumentRecord d;
  database::DbError e;
  int i = 0;
  // && runs from left to right, so `i` steps through the columns in order and reading stops at the
  // first failure, whose error is then in `e`. The fields must therefore be listed exactly as in
  // COLUMNS.
  bool ok = read_into(row, i++, d.id, e) && read_into(row, i++, d.name, e) &&
            read_into(row, i++, d.original_name, e) && read_into(row, i++, d.mime_type, e) &&
            read_into(row, i++, d.path, e) && read_into(row, i++, d.size, e) &&
            read_into(row, i++, d.token_count, e) && read_into(row, i++, d.character_count, e) &&
            read_into(row, i++, d.content_preview, e) && read_into(row, i++, d.ai_description, e) &&
            read_into(row, i++, d.assigned_to, e) && read_into(row, i++, d.folder_id, e) &&
            read_into(row, i++, d.created_at, e) && read_into(row, i++, d.updated_at, e) &&
            read_into(row, i++, d.source_type, e) && read_into(row, i++, d.source_directory, e) &&
            read_into(row, i++, d.last_scanned_at, e) && read_into(row, i++, d.is_available, e) &&
            read_into(row, i++, d.content_hash, e) && read_into(row, i++, d.source_mtime, e);
  if (!ok) return std::unexpected(e);
  return d;
}

template <class... A>
database::DbResult<std::vector<DocumentRecord>> read_documents(database::Connection& db, const std::string& sql,
                                                               const A&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // The values fill ?1, ?2 and so on in order. The statement must select COLUMNS, because each row
  // goes to read_document; an error on a later row drops the rows already collected.
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  std::vector<DocumentRecord> out;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) return out;
    auto record = read_document(*statement);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

// An element of the assigned_to array equal to the id ?1, not a piece of the
// text: a substring match would find "a1" in "a10", and the empty id in all.
constexpr const char* ASSIGNED_TO_ASSISTANT =
    "CASE WHEN json_valid(d.assigned_to) THEN EXISTS (SELECT 1 FROM json_each(d.assigned_to) e WHERE e.type = "
    "'text' AND e.value = ?1) ELSE 0 END";

database::DbResult<DocumentRecord> read_by_id(database::Connection& db, const std::string& id) {
  return db.query_row(fmt::format("SELECT {} FROM documents WHERE id = ?1", COLUMNS), read_document, id);
}

// Separates "there is no such row" from a lookup that failed, which callers must not mistake for a
// free or unknown id.
bool is_no_rows(const database::DbError& error) {
  return error.kind == database::DbError::Kind::QueryReturnedNoRows;
}

void print_line(std::string_view line) { util::print_console_line(line); }

// The whole query as one FTS5 string, its own quotes doubled, whose last word
// may be a prefix.
std::string phrase_prefix(const std::string& query) {
  // The text `say "hi` becomes `"say ""hi"*`. Inside the quotes, words such as OR and NEAR and
  // signs such as * or : lose their meaning as FTS5 syntax and are searched as text.
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    // The query parser ends its text at a NUL and would see the phrase
    // unclosed; a NUL is no part of any word, so it parts words as a space does.
    out += c == '\0' ? ' ' : c;
  }
  return out + "\"*";
}

// The best documents for the full-text `expression`, in the index's rank
// order (equal ranks in table order). A match whose document row is gone (an
// index out of step with its table) is passed over, as a join would drop it.
database::DbResult<std::vector<DocumentRecord>> ranked_matches(database::Connection& db,
                                                               const std::string& expression) {
  auto ranking = database::FtsRanking::run(db, "documents_fts", expression);
  if (!ranking) return std::unexpected(ranking.error());
  // Prepared once and reused for each match. Fetching the rows one at a time in the order of the
  // ranking keeps that order without a sort.
  auto by_rowid = db.prepare(fmt::format("SELECT {} FROM documents WHERE rowid = ?1", COLUMNS));
  if (!by_rowid) return std::unexpected(by_rowid.error());
  std::vector<DocumentRecord> out;
  // The limit counts documents collected, not matches read. If 3 of the first 53 matches have no
  // row, the other 50 are still returned.
  while (out.size() < static_cast<std::size_t>(SEARCH_LIMIT)) {
    auto match = ranking->next();
    if (!match) break;
    // The previous round left the statement stepped, and SQLite accepts a new binding only after a
    // reset.
    by_rowid->reset();
    if (auto bound = by_rowid->bind_all(match->rowid); !bound) return std::unexpected(bound.error());
    auto step = by_rowid->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) continue;
    auto record = read_document(*by_rowid);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

TextResult<DocumentRecord> create_document(database::Connection& db, const CreateDocumentArgs& a) {
  auto existing = db.query_row("SELECT id FROM documents WHERE id = ?1",
                               [](const database::Statement& row) { return row.get<std::string>(0); }, a.id);
  if (existing) return std::unexpected(std::string("Document with this ID already exists"));
  // A failed lookup ends the call; the insert is reached only when the id is known to be unused.
  if (!is_no_rows(existing.error())) return std::unexpected(existing.error().text());
  std::string now = util::now_rfc3339();
  // Filled by position in the order of the record's fields. What the caller does not supply is set
  // here: no ai_description, both times equal to `now`, source_type "uploaded", is_available 1,
  // and no source directory, scan time, content hash or modification time.
  DocumentRecord d{a.id,          a.name,          a.original_name, a.mime_type,    a.path,
                   a.size,        a.token_count,   a.character_count, a.content_preview, std::nullopt,
                   a.assigned_to, a.folder_id,     now,             now,            "uploaded",
                   std::nullopt,  std::nullopt,    1,               std::nullopt,   std::nullopt};
  auto inserted = db.execute(
      fmt::format("INSERT INTO documents ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                  "?15, ?16, ?17, ?18, ?19, ?20)",
                  COLUMNS),
      d.id, d.name, d.original_name, d.mime_type, d.path, d.size, d.token_count, d.character_count, d.content_preview,
      d.ai_description, d.assigned_to, d.folder_id, d.created_at, d.updated_at, d.source_type, d.source_directory,
      d.last_scanned_at, d.is_available, d.content_hash, d.source_mtime);
  if (!inserted) return std::unexpected(inserted.error().text());
  // These are the values that were bound, not a row read back from the table.
  return d;
}

TextResult<std::vector<DocumentRecord>> get_all_documents(database::Connection& db) {
  // Newest first, by comparing created_at as text. RFC 3339 texts sort by time only while they
  // share one offset and precision, so the way times are written must stay uniform.
  return database::to_text_result(
      read_documents(db, fmt::format("SELECT {} FROM documents ORDER BY created_at DESC", COLUMNS)));
}

TextResult<std::optional<DocumentRecord>> get_document_by_id(database::Connection& db, const std::string& id) {
  auto record = read_by_id(db, id);
  if (record) return std::optional(std::move(*record));
  if (is_no_rows(record.error())) return std::optional<DocumentRecord>();
  return std::unexpected(record.error().text());
}

TextResult<DocumentRecord> update_document(database::Connection& db, const DocumentUpdate& u) {
  // Apart from the id, only the presence of each field is printed, which keeps names and preview
  // text out of this line.
  print_line(fmt::format("📄 [update_document] id={} name={} assignedTo={} tokenCount={} folderId={} preview={}", u.id,
                         u.name.has_value(), u.assigned_to.has_value(), u.token_count.has_value(),
                         u.folder_id.has_value(), u.content_preview.has_value()));
  RowUpdate update("documents", util::now_rfc3339());
  update.set("name", u.name);
  update.set("assigned_to", u.assigned_to);
  // The count is handed over as decimal text, so 1200 goes as "1200"; SQLite makes it an integer
  // again if the column has numeric affinity. An absent count stays an empty optional.
  update.set("token_count", u.token_count ? std::optional(std::to_string(*u.token_count)) : std::nullopt);
  update.set("content_preview", u.content_preview);
  update.set("folder_id", u.folder_id);
  print_line(fmt::format("📄 [update_document] {} ({} values)", update.sql(), update.values().size()));
  auto changed = update.run(db, u.id);
  if (!changed) return std::unexpected(changed.error());
  print_line(fmt::format("📄 [update_document] changed rows: {}", *changed));
  // Reading the row again returns the fields that were not part of the update as well. An id that
  // matches no row ends in an error here, if not before.
  auto record = read_by_id(db, u.id);
  if (!record) return std::unexpected(record.error().text());
  print_line(fmt::format("📄 [update_document] returned id={} assigned_to={}", record->id, record->assigned_to));
  return std::move(*record);
}

TextResult<void> update_document_description(database::Connection& db, const std::string& id,
                                             const std::string& description) {
  // An id without a row updates nothing and still counts as success, unlike in update_document,
  // which reads the row back.
  auto done = db.execute("UPDATE documents SET ai_description = ?1, updated_at = ?2 WHERE id = ?3", description,
                         util::now_rfc3339(), id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> delete_document(database::Connection& db, const std::string& id) {
  // Deleting an id that is not there succeeds too, so a repeated call does no harm.
  auto done = db.execute("DELETE FROM documents WHERE id = ?1", id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<std::vector<DocumentRecord>> search_documents(database::Connection& db, const std::string& query) {
  // The words must stand next to each other in this order, and the last may be unfinished: "annual
  // rep" finds "annual report" but not "report annual". An error from the index is returned and
  // does not lead to the LIKE scan.
  auto full_text = ranked_matches(db, phrase_prefix(query));
  if (!full_text) return std::unexpected(full_text.error().text());
  std::vector<DocumentRecord> found = std::move(*full_text);
  if (found.empty()) {
    print_line("No FTS results found, falling back to LIKE search");
    // One bound pattern serves all three columns through ?1. LIKE also finds text inside a word,
    // as "port" in "report", and these results come newest first rather than by rank. An empty
    // query that gets this far gives "%%", which matches every name that is not NULL.
    auto like = read_documents(db,
                               fmt::format("SELECT {} FROM documents WHERE name LIKE ?1 OR original_name LIKE ?1 OR "
                                           "(content_preview IS NOT NULL AND content_preview LIKE ?1) ORDER BY "
                                           "created_at DESC LIMIT {}",
                                           COLUMNS, SEARCH_LIMIT),
                               "%" + query + "%");
    if (!like) return std::unexpected(like.error().text());
    found = std::move(*like);
  }
  print_line(fmt::format("Search completed: found {} documents for query '{}'", found.size(), query));
  return found;
}

TextResult<std::vector<std::string>> get_database_tables(database::Connection& db) {
  // sqlite_master lists virtual tables and the tables behind a full-text index with type 'table'
  // as well, so the answer holds more than the tables with application rows.
  auto statement = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  if (!statement) return std::unexpected(statement.error().text());
  std::vector<std::string> names;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) return names;
    auto name = statement->get<std::string>(0);
    if (!name) return std::unexpected(name.error().text());
    names.push_back(std::move(*name));
  }
}

TextResult<std::vector<DocumentRecord>> get_visible_documents(database::Connection& db,
                                                             const std::optional<std::string>& assistant_id) {
  // No assistant id means no filter. An empty string is still an id and takes the filtered path
  // below.
  if (!assistant_id) return get_all_documents(db);
  // The condition refers to `d.assigned_to` and ?1, so a query using it must name the table `d`
  // and bind the assistant id first. A document whose assigned_to is NULL or not valid JSON falls
  // to the ELSE branch and is left out; the CASE also keeps json_each from raising an error on
  // malformed text.
  return database::to_text_result(read_documents(
      db, fmt::format("SELECT {} FROM documents d WHERE {} ORDER BY created_at DESC", COLUMNS, ASSIGNED_TO_ASSISTANT),
      *assistant_id));
}

// For callers that hold no connection. A missing document is an error here, where
// get_document_by_id returns an empty optional.
TextResult<DocumentRecord> find_document_for_tool(const std::string& id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto record = read_by_id(*db, id);
  if (!record) return std::unexpected("Document not found: " + record.error().text());
  return std::move(*record);
}

// Gives pairs of id and name, in that order. The query has no ORDER BY, so callers cannot rely on
// the sequence.
TextResult<std::vector<std::pair<std::string, std::string>>> list_assistant_documents(
    const std::string& assistant_id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // Declared after `db`, so it is destroyed before the connection it belongs to; the two must stay
  // in this order.
  auto statement = db->prepare(fmt::format("SELECT d.id, d.name FROM documents d WHERE {}", ASSIGNED_TO_ASSISTANT));
  if (!statement) return std::unexpected(statement.error().text());
  if (auto b = statement->bind(1, assistant_id); !b) return std::unexpected(b.error().text());
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) return out;
    auto id = statement->get<std::string>(0);
    auto name = statement->get<std::string>(1);
    if (!id) return std::unexpected(id.error().text());
    if (!name) return std::unexpected(name.error().text());
    out.emplace_back(std::move(*id), std::move(*name));
  }
}

}  // namespace zarvo::commands::documents
