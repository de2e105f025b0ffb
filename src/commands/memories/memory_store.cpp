/*
 * Runs the SQL for reading, writing and text-searching memories. Each public function opens its
 * own connection through with_connection, and the helpers' database errors become text at that
 * level, mostly with a prefix naming the operation. A write executes its statement first and then
 * refreshes the vector index on the same connection, because the index reads the row back from the
 * table. Rows are mapped by column position, so each SELECT and its reader must change together.
 */
#include "commands/memories/memory_store.h"

#include <cctype>

#include <fmt/format.h>

#include "commands/memories/vector_index.h"
#include "database/sqlite.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::commands::memories {

namespace {

// read_memory_row depends on this column order, positions 0 to 7. The embedding is left out, so
// records read this way carry none.
constexpr const char* PLAIN_COLUMNS =
    "SELECT uuid, name, content, memory_type, category, assistant_uuid, created_at, updated_at FROM memories";
// Both insert_memory and write_imported_memory bind their values in this column order.
constexpr const char* INSERT_SQL =
    "INSERT INTO memories (uuid, name, content, embedding, memory_type, category, assistant_uuid, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::uint32_t DEFAULT_TEXT_SEARCH_LIMIT = 50;

std::string prefixed(const char* prefix, const database::DbError& error) { return prefix + error.text(); }

// Opens the connection and runs `fn(connection)`; a failed open is the
// connection error's own text.
template <class F>
auto with_connection(F&& fn) -> decltype(fn(std::declval<database::Connection&>())) {
  // The connection lives in this frame, so fn must finish with it before returning and must not
  // hand out statements or references tied to it.
  auto connection = database::open_app_db_connection();
  if (!connection) return std::unexpected(connection.error().text());
  return fn(*connection);
}

// Maps a row of PLAIN_COLUMNS. The first column that fails to convert ends the read with its
// error, so no half-filled record gets out.
database::DbResult<MemoryRecord> read_memory_row(const database::Statement& row) {
  MemoryRecord r;
  std::string* texts[] = {&r.id, &r.name, &r.content, &r.memory_type, &r.category};
  for (int i = 0; i < 5; ++i) {
    auto text = row.get<std::string>(i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  // Read as an optional because a memory may belong to no assistant.
  auto assistant = row.get<std::optional<std::string>>(5);
  auto created = row.get<std::string>(6);
  auto updated = row.get<std::string>(7);
  if (!assistant) return std::unexpected(assistant.error());
  if (!created) return std::unexpected(created.error());
  if (!updated) return std::unexpected(updated.error());
  r.assistant_uuid = std::move(*assistant);
  r.created_at = std::move(*created);
  r.updated_at = std::move(*updated);
  return r;
}

// A missing id is an error here, not an empty result, since query_row reports the absence of a row
// as a failure.
database::DbResult<MemoryRecord> fetch_row(database::Connection& db, const std::string& id) {
  return db.query_row(std::string(PLAIN_COLUMNS) + " WHERE uuid = ?", read_memory_row, id);
}

// Runs the statement and collects its rows with `map`.
template <class F>
database::DbResult<std::vector<MemoryRecord>> collect(database::Statement& statement, F map) {
  // All or nothing: a failed step or a row that cannot be mapped discards the rows gathered so far
  // and returns the error.
  std::vector<MemoryRecord> out;
  while (true) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) return out;
    auto record = map(statement);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

// Whether the index's tokenizer keeps every character of the word (ASCII
// letters and digits, and the non-ASCII characters it treats as letters).
bool all_token_chars(std::string_view word) {
  // The unsigned type matters: bytes of non-ASCII characters stay at 0x80 or above and skip
  // isalnum, which is undefined for negative values. "café" passes, while "C++" fails at its first
  // plus sign.
  for (unsigned char c : word) {
    if (c < 0x80 && !std::isalnum(c)) return false;
  }
  return true;
}

// The FTS5 syntax treats every character outside a quoted string as an
// operator or a token, so each word goes in as a string with its own quotes
// doubled. "*" after it keeps the prefix search, but only for a word the
// tokenizer keeps whole: "C++" is the token "c", which as a prefix would match
// every word starting with c.
std::string quoted_term(std::string_view word) {
  // "hello" becomes "hello"* and "C++" becomes "C++" in quotes without the star.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (all_token_chars(word)) out += '*';
  return out;
}

}  // namespace

// Cleans the query byte by byte, splits it at whitespace and joins the words as quoted terms. For
// example, What's C++/CLI? a loses the apostrophe and question mark, the slash becomes a space and
// the lone a is dropped, which gives "Whats"* OR "C++" OR "CLI"*.
std::string memory_match_expression(const std::string& query) {
  std::string_view trimmed = util::trim_unicode(query);
  // These are strings and not single chars because the last two entries are two bytes long and
  // must be matched and removed as a whole.
  static constexpr std::string_view REMOVED[] = {"?", "!", ".", ",", ";", ":", "\"", "'", "(", ")",
                                                 "[", "]", "{", "}", "\xC2\xBF", "\xC2\xA1"};
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  // The body moves i itself, by the length of a removed entry or by one byte, so the loop header
  // has no increment.
  for (std::size_t i = 0; i < trimmed.size();) {
    bool removed = false;
    for (std::string_view r : REMOVED) {
      // substr clips at the end of the text, so a two-byte entry compared at the last byte simply
      // differs and nothing is read past the end.
      if (trimmed.substr(i, r.size()) == r) {
        i += r.size();
        removed = true;
        break;
      }
    }
    if (removed) continue;
    char c = trimmed[i++];
    // The query parser ends its text at a NUL and would see a term
    // unclosed; a NUL is no part of any word, so it parts words as a space does.
    cleaned += (c == '/' || c == '-' || c == '\0') ? ' ' : c;
  }
  std::string expression;
  for (std::string_view word : util::split_unicode_whitespace(cleaned)) {
    // The length is in bytes: "a" is dropped, but a single non-ASCII letter takes at least two
    // bytes in UTF-8 and stays.
    if (word.size() < 2) continue;
    if (!expression.empty()) expression += " OR ";
    expression += quoted_term(word);
  }
  return expression;
}

// An unknown id gives an error that starts with "Failed to fetch memory: ", the same prefix as for
// a database failure.
TextResult<MemoryRecord> fetch_memory(const std::string& id) {
  return with_connection([&](database::Connection& db) -> TextResult<MemoryRecord> {
    auto record = fetch_row(db, id);
    if (!record) return std::unexpected(prefixed("Failed to fetch memory: ", record.error()));
    return std::move(*record);
  });
}

// Builds the full record first, then binds and returns that same record, so the caller gets the
// generated id, the times and the filled-in defaults without a second read.
TextResult<MemoryRecord> insert_memory(const NewMemory& memory) {
  return with_connection([&](database::Connection& db) -> TextResult<MemoryRecord> {
    // Taken once so that created_at and updated_at of a new memory are equal.
    std::string now = util::now_rfc3339();
    MemoryRecord r{util::new_uuid_v4(),
                   memory.name,
                   memory.content,
                   memory.embedding,
                   memory.memory_type.value_or(DEFAULT_MEMORY_TYPE),
                   memory.category.value_or(DEFAULT_CATEGORY),
                   memory.assistant_uuid,
                   now,
                   now};
    auto done = db.execute(INSERT_SQL, r.id, r.name, r.content, r.embedding, r.memory_type, r.category,
                           r.assistant_uuid, r.created_at, r.updated_at);
    if (!done) return std::unexpected(prefixed("Failed to create memory: ", done.error()));
    // Must follow the insert, since refresh looks the row up by its id. It returns nothing, so
    // trouble in the index does not turn a stored memory into a failed call.
    memory_vector_index().refresh(db, r.id);
    return r;
  });
}

// Replaces all the editable fields of one memory, so the caller must pass the values it wants to
// keep as well. The statement's text depends on keep_embedding and required_owner, and the binding
// below follows the same two choices.
TextResult<MemoryRecord> update_memory_row(const MemoryUpdate& u) {
  return with_connection([&](database::Connection& db) -> TextResult<MemoryRecord> {
    std::string now = util::now_rfc3339();
    std::string sql = u.keep_embedding ? "UPDATE memories SET name = ?, content = ?, updated_at = ?, "
                                         "memory_type = ?, category = ?, assistant_uuid = ? WHERE uuid = ?"
                                       : "UPDATE memories SET name = ?, content = ?, embedding = ?, updated_at = ?, "
                                         "memory_type = ?, category = ?, assistant_uuid = ? WHERE uuid = ?";
    // Appended last, so its placeholder comes after the one for the uuid.
    if (u.required_owner) sql += " AND assistant_uuid = ?";
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(prefixed("Failed to update memory: ", statement.error()));
    // The lambda gathers bind and run failures in one place, where they get a single prefix. The
    // index moves only on an actual bind, so skipped values leave no gap: the uuid is parameter 8
    // when the embedding is written and 7 when it is kept, and the owner follows it.
    auto changed = [&]() -> database::DbResult<std::int64_t> {
      int index = 1;
      auto bind = [&](const auto& value) { return statement->bind(index++, value); };
      database::DbResult<void> bound = bind(u.name);
      if (bound) bound = bind(u.content);
      // With keep_embedding false, an absent embedding is bound too and replaces the stored one.
      if (bound && !u.keep_embedding) bound = bind(u.embedding);
      if (bound) bound = bind(now);
      if (bound) bound = bind(u.memory_type);
      if (bound) bound = bind(u.category);
      if (bound) bound = bind(u.assistant_uuid);
      if (bound) bound = bind(u.id);
      if (bound && u.required_owner) bound = bind(*u.required_owner);
      if (!bound) return std::unexpected(bound.error());
      if (auto done = statement->run(); !done) return std::unexpected(done.error());
      // Read straight after the update, because it reports on the connection's latest change.
      return db.changes();
    }();
    if (!changed) return std::unexpected(prefixed("Failed to update memory: ", changed.error()));
    // SQLite counts matched rows even when the new values equal the old, so zero means that no row
    // met the WHERE clause: either the id is unknown or the owner differs. Both give the same
    // text.
    if (*changed == 0) return std::unexpected("No memory found with id: " + u.id);
    memory_vector_index().refresh(db, u.id);
    // The row is read again because the update does not know created_at. The result carries no
    // embedding, even when one was just written.
    auto record = fetch_row(db, u.id);
    if (!record) return std::unexpected(prefixed("Failed to fetch updated memory: ", record.error()));
    return std::move(*record);
  });
}

TextResult<void> delete_memory_row(const std::string& id, const std::optional<std::string>& required_owner) {
  return with_connection([&](database::Connection& db) -> TextResult<void> {
    // A memory without an assistant never matches the owner condition, since in SQL a comparison
    // with NULL is not true.
    auto changed = required_owner
                       ? db.execute("DELETE FROM memories WHERE uuid = ? AND assistant_uuid = ?", id, *required_owner)
                       : db.execute("DELETE FROM memories WHERE uuid = ?", id);
    if (!changed) return std::unexpected(prefixed("Failed to delete memory: ", changed.error()));
    if (*changed == 0) return std::unexpected("No memory found with id: " + id);
    // The row is gone by now, so refresh finds nothing and drops the memory from the index.
    memory_vector_index().refresh(db, id);
    return {};
  });
}

TextResult<bool> memory_exists(const std::string& uuid) {
  return with_connection([&](database::Connection& db) -> TextResult<bool> {
    auto statement = db.prepare("SELECT COUNT(*) FROM memories WHERE uuid = ?");
    if (!statement) return std::unexpected(prefixed("Failed to prepare check statement: ", statement.error()));
    auto count = [&]() -> database::DbResult<std::int64_t> {
      if (auto b = statement->bind(1, uuid); !b) return std::unexpected(b.error());
      // COUNT(*) yields exactly one row even when nothing matches, so a successful step can be
      // read without checking for Done.
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      return statement->get<std::int64_t>(0);
    }();
    if (!count) return std::unexpected(prefixed("Failed to check existing memory: ", count.error()));
    return *count > 0;
  });
}

// Stores a memory under the uuid and times it came with. `exists` is the caller's earlier finding
// and is not checked again here. Only exists and overwrite together choose the update; the other
// combinations insert.
TextResult<MemoryRecord> write_imported_memory(const ImportMemoryData& item, const EmbeddingVector& vector,
                                               bool exists, bool overwrite) {
  return with_connection([&](database::Connection& db) -> TextResult<MemoryRecord> {
    Bytes blob = encode_embedding_blob(vector);
    if (exists && overwrite) {
      // created_at is not in the SET list, so the row keeps the creation time it already had.
      auto done = db.execute(
          "UPDATE memories SET name = ?, content = ?, embedding = ?, memory_type = ?, category = ?, "
          "assistant_uuid = ?, updated_at = ? WHERE uuid = ?",
          item.name, item.content, blob, item.memory_type, item.category, item.assistant_uuid, item.updated_at,
          item.uuid);
      if (!done) return std::unexpected(prefixed("Failed to update memory: ", done.error()));
    } else {
      auto done = db.execute(INSERT_SQL, item.uuid, item.name, item.content, blob, item.memory_type, item.category,
                             item.assistant_uuid, item.created_at, item.updated_at);
      if (!done) return std::unexpected(prefixed("Failed to import memory: ", done.error()));
    }
    memory_vector_index().refresh(db, item.uuid);
    // The blob is moved only here, after the statement that bound it has run.
    return MemoryRecord{item.uuid,     item.name,           item.content,       std::move(blob),
                        item.memory_type, item.category, item.assistant_uuid, item.created_at,
                        item.updated_at};
  });
}

TextResult<std::vector<MemoryRecord>> list_memories(const std::optional<MemoryFilter>& filter) {
  return with_connection([&](database::Connection& db) -> TextResult<std::vector<MemoryRecord>> {
    // Without conditions the clause is empty and the statement lists the whole table. There is no
    // ORDER BY, so callers must not rely on the order.
    FilterClause clause = build_memory_filter_clause(filter);
    auto statement = db.prepare(std::string(PLAIN_COLUMNS) + " " + clause.where);
    if (!statement) return std::unexpected(statement.error().text());
    for (std::size_t i = 0; i < clause.values.size(); ++i) {
      // SQLite numbers parameters from 1, while the values count from 0.
      if (auto b = statement->bind(static_cast<int>(i + 1), clause.values[i]); !b) {
        return std::unexpected(b.error().text());
      }
    }
    auto rows = collect(*statement, read_memory_row);
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
  });
}

// Finds memories through the full-text table, best match first, and narrows them with the filter.
// The expression is built before a connection is opened, so a query with no usable word costs no
// database work.
TextResult<std::vector<MemoryRecord>> search_memories_text(const SearchFilter& filter) {
  std::string expression = memory_match_expression(filter.query);
  // A query without a word of two bytes matches nothing.
  if (expression.empty()) return std::vector<MemoryRecord>{};
  auto run = [&](database::Connection& db) -> database::DbResult<std::vector<MemoryRecord>> {
    std::vector<std::string> values;
    std::string conditions;
    // Adds a condition and its value together, which keeps placeholders and values in the same
    // order. Only fixed text enters the SQL; the values are bound.
    auto add = [&](const char* condition, const std::optional<std::string>& value) {
      if (!value) return;
      conditions += " AND ";
      conditions += condition;
      values.push_back(*value);
    };
    add("m.memory_type = ?", filter.memory_type);
    add("m.category = ?", filter.category);
    add("m.assistant_uuid = ?", filter.assistant_uuid);
    // The bounds compare as text. A bare day as date_to leaves out times on that same day, since a
    // longer text sorts after its own prefix.
    add("m.created_at >= ?", filter.date_from);
    add("m.created_at <= ?", filter.date_to);
    // The two tables are joined by rowid. FTS5's rank is smaller for better matches, so ascending
    // order puts the best first and LIMIT cuts off the weakest.
    auto statement = db.prepare(
        "SELECT m.rowid, m.uuid, m.name, m.content, m.embedding, m.memory_type, m.category, m.assistant_uuid, "
        "m.created_at, m.updated_at FROM memories m JOIN memories_fts fts ON m.rowid = fts.rowid "
        "WHERE memories_fts MATCH ?" +
        conditions + " ORDER BY rank LIMIT ?");
    if (!statement) return std::unexpected(statement.error());
    // The order is expression, filter values, limit. With a category and an assistant set, the
    // expression is 1, the category 2, the assistant 3 and the limit 4.
    int index = 1;
    if (auto b = statement->bind(index++, expression); !b) return std::unexpected(b.error());
    for (const auto& value : values) {
      if (auto b = statement->bind(index++, value); !b) return std::unexpected(b.error());
    }
    if (auto b = statement->bind(index, filter.limit.value_or(DEFAULT_TEXT_SEARCH_LIMIT)); !b) {
      return std::unexpected(b.error());
    }
    // read_memory_row does not fit here: rowid at position 0 shifts the columns by one, and the
    // embedding sits at 4. These records therefore do carry the stored blob.
    return collect(*statement, [](const database::Statement& row) -> database::DbResult<MemoryRecord> {
      MemoryRecord r;
      std::string* texts[] = {&r.id, &r.name, &r.content};
      for (int i = 0; i < 3; ++i) {
        auto text = row.get<std::string>(1 + i);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
      }
      auto blob = row.get<std::optional<Bytes>>(4);
      if (!blob) return std::unexpected(blob.error());
      r.embedding = std::move(*blob);
      std::string* rest[] = {&r.memory_type, &r.category};
      for (int i = 0; i < 2; ++i) {
        auto text = row.get<std::string>(5 + i);
        if (!text) return std::unexpected(text.error());
        *rest[i] = std::move(*text);
      }
      auto assistant = row.get<std::optional<std::string>>(7);
      auto created = row.get<std::string>(8);
      auto updated = row.get<std::string>(9);
      if (!assistant) return std::unexpected(assistant.error());
      if (!created) return std::unexpected(created.error());
      if (!updated) return std::unexpected(updated.error());
      r.assistant_uuid = std::move(*assistant);
      r.created_at = std::move(*created);
      r.updated_at = std::move(*updated);
      return r;
    });
  };
  return with_connection([&](database::Connection& db) -> TextResult<std::vector<MemoryRecord>> {
    auto rows = run(db);
    if (!rows) return std::unexpected(prefixed("Failed to search memories: ", rows.error()));
    return std::move(*rows);
  });
}

}  // namespace zarvo::commands::memories
