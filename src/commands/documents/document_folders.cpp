/*
 * Reads and writes the rows of document_folders and takes care of what lies in a folder when it is
 * deleted. Whole rows are selected with one fixed column list and decoded by read_folder, so
 * single lookups, listings and updates give the same record. Database errors travel as DbError
 * inside the helpers and become text where the public functions return. Deleting is the one
 * operation of several steps: it collects the subtree, rehomes or deletes the contents, then
 * removes the folders, all under one transaction.
 */
#include "commands/documents/document_folders.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/documents/row_update.h"
#include "database/sqlite.h"
#include "util/time.h"
#include "util/console.h"

namespace zarvo::commands::documents {

namespace {

// The column order is tied to the indexes 0 to 6 in read_folder. The text must end at the table
// name, because callers append their WHERE or ORDER BY to it.
constexpr const char* FOLDER_COLUMNS =
    "SELECT id, name, description, parent_id, color, created_at, updated_at FROM document_folders";

database::DbResult<DocumentFolderRecord> read_folder(const database::Statement& row) {
  DocumentFolderRecord f;
  auto id = row.get<std::string>(0);
  auto name = row.get<std::string>(1);
  auto description = row.get<std::optional<std::string>>(2);
  auto parent = row.get<std::optional<std::string>>(3);
  auto color = row.get<std::optional<std::string>>(4);
  auto created = row.get<std::string>(5);
  auto updated = row.get<std::string>(6);
  // Each entry points at a column's error, or is null when that column was read. The entries
  // follow the column order, so the error returned is that of the first failing column.
  for (const database::DbError* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                     description ? nullptr : &description.error(), parent ? nullptr : &parent.error(),
                                     color ? nullptr : &color.error(), created ? nullptr : &created.error(),
                                     updated ? nullptr : &updated.error()}) {
    if (e) return std::unexpected(*e);
  }
  // The values are matched to the record's fields by position. Most are strings, so two swapped
  // ones would still compile and only show up as wrong data.
  return DocumentFolderRecord{std::move(*id),    std::move(*name),    std::move(*description), std::move(*parent),
                              std::move(*color), std::move(*created), std::move(*updated)};
}

// A missing row arrives as the error QueryReturnedNoRows. get_folder_by_id turns that into an
// empty optional, update_folder into a failure.
database::DbResult<DocumentFolderRecord> read_by_id(database::Connection& db, const std::string& id) {
  return db.query_row(std::string(FOLDER_COLUMNS) + " WHERE id = ?1", read_folder, id);
}

void print_line(std::string_view line) { util::print_console_line(line); }

std::string opt_text(const std::optional<std::string>& value) { return value ? *value : "None"; }

}  // namespace

TextResult<DocumentFolderRecord> create_folder(database::Connection& db, const CreateFolderArgs& a) {
  auto existing = db.query_row("SELECT id FROM document_folders WHERE id = ?1",
                               [](const database::Statement& row) { return row.get<std::string>(0); }, a.id);
  if (existing) return std::unexpected(std::string("Folder with this ID already exists"));
  // Only "no rows" proves that the id is free. Any other error means the lookup itself failed, so
  // the insert is not tried.
  if (existing.error().kind != database::DbError::Kind::QueryReturnedNoRows) {
    return std::unexpected(existing.error().text());
  }
  std::string now = util::now_rfc3339();
  // One timestamp serves both fields, so a new folder has created_at equal to updated_at. The same
  // record is bound to the insert and returned, without reading the row back.
  DocumentFolderRecord f{a.id, a.name, a.description, a.parent_id, a.color, now, now};
  auto done = db.execute(
      "INSERT INTO document_folders (id, name, description, parent_id, color, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      f.id, f.name, f.description, f.parent_id, f.color, f.created_at, f.updated_at);
  if (!done) return std::unexpected(done.error().text());
  return f;
}

TextResult<std::vector<DocumentFolderRecord>> list_folders(database::Connection& db, bool tree) {
  auto statement = db.prepare(std::string(FOLDER_COLUMNS) +
                              (tree ? " ORDER BY parent_id IS NULL DESC, name ASC" : " ORDER BY name ASC"));
  if (!statement) return std::unexpected(statement.error().text());
  std::vector<DocumentFolderRecord> out;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == database::StepResult::Done) return out;
    auto folder = read_folder(*statement);
    if (!folder) return std::unexpected(folder.error().text());
    out.push_back(std::move(*folder));
  }
}

TextResult<std::optional<DocumentFolderRecord>> get_folder_by_id(database::Connection& db, const std::string& id) {
  auto folder = read_by_id(db, id);
  if (folder) return std::optional(std::move(*folder));
  // An unknown id is a normal answer here, a success holding an empty optional, so callers can
  // tell it from a database failure.
  if (folder.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<DocumentFolderRecord>();
  return std::unexpected(folder.error().text());
}

TextResult<DocumentFolderRecord> update_folder(database::Connection& db, const FolderUpdate& u) {
  print_line("📁 [update_folder] called");
  print_line("📁 [update_folder] id: " + u.id);
  print_line("📁 [update_folder] name: " + opt_text(u.name));
  print_line("📁 [update_folder] description: " + opt_text(u.description));
  print_line("📁 [update_folder] parentId: " + opt_text(u.parent_id));
  print_line(fmt::format("📁 [update_folder] clearParent: {}", u.clear_parent));
  print_line("📁 [update_folder] color: " + opt_text(u.color));
  RowUpdate update("document_folders", util::now_rfc3339());
  update.set("name", u.name);
  update.set("description", u.description);
  // The flag is tested first, so with clear_parent and a parent_id of "p1" the column becomes NULL
  // and "p1" is ignored.
  if (u.clear_parent) update.set_null("parent_id");
  else update.set("parent_id", u.parent_id);
  update.set("color", u.color);
  // Printed before the statement runs, so the console shows it even when the update fails.
  print_line("📁 [update_folder] SQL: " + update.sql());
  print_line(fmt::format("📁 [update_folder] values: {}", update.values()));
  auto changed = update.run(db, u.id);
  if (!changed) return std::unexpected(changed.error());
  print_line(fmt::format("📁 [update_folder] rows changed: {}", *changed));
  // The row is read again so that the caller gets what is now stored, including the fields that
  // were not sent. An id without a row fails here at the latest.
  auto folder = read_by_id(db, u.id);
  if (!folder) return std::unexpected(folder.error().text());
  print_line("📁 [update_folder] returning folder");
  print_line("📁 [update_folder] id: " + folder->id);
  print_line("📁 [update_folder] name: " + folder->name);
  return std::move(*folder);
}

TextResult<std::vector<std::string>> collect_folder_subtree(database::Connection& db, const std::string& id) {
  // The folder is looked up first because the list below starts with `id` itself: without this
  // check an unknown id would come back as a subtree of one folder.
  auto root = db.query_row("SELECT id FROM document_folders WHERE id = ?1",
                           [](const database::Statement& row) { return row.get<std::string>(0); }, id);
  if (!root) {
    if (root.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::vector<std::string>{};
    return std::unexpected("Failed to look up folder: " + root.error().text());
  }
  auto children = db.prepare("SELECT id FROM document_folders WHERE parent_id = ?1");
  if (!children) return std::unexpected("Failed to prepare child folder query: " + children.error().text());
  // `list` is both the queue of folders still to visit and the result. If A holds B and C, and B
  // holds D, it grows to A, B, C, D.
  std::vector<std::string> list{id};
  std::unordered_set<std::string> seen{id};
  // The loop goes by index and asks for the size each time, because the body appends to `list`; an
  // iterator could dangle when the vector reallocates.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // SQLite refuses to bind a value to a statement that has been stepped and not reset, so this
    // must come before the bind.
    children->reset();
    if (auto b = children->bind(1, list[i]); !b) return std::unexpected("Failed to read child folders: " + b.error().text());
    while (true) {
      auto step = children->step();
      if (!step) return std::unexpected("Failed to read child folders: " + step.error().text());
      if (*step == database::StepResult::Done) break;
      auto child = children->get<std::string>(0);
      if (!child) return std::unexpected("Failed to read child folder: " + child.error().text());
      // A folder is queued only the first time it is seen. If A and B name each other as parent, a
      // walk from A adds B, then finds A again and skips it, so the loop ends. The insert copies
      // the id before it is moved into the list.
      if (seen.insert(*child).second) list.push_back(std::move(*child));
    }
  }
  // A folder is always appended after the one it was found under, so reversing puts the deepest
  // first: A, B, C, D becomes D, C, B, A.
  std::reverse(list.begin(), list.end());
  return list;
}

TextResult<void> delete_folder(database::Connection& db, const std::string& id, bool delete_documents) {
  // A failure carries a text and a DbError. The text is filled when a step has its own message;
  // when it is empty, the DbError's text is reported. The transaction lives inside the lambda, so
  // each early return ends it without a commit.
  auto attempt = [&]() -> std::expected<void, std::pair<std::string, database::DbError>> {
    // IMMEDIATE: the subtree is read and then written; a deferred read
    // transaction could not become a writer beside another writer in WAL mode
    // and would fail at once with SQLITE_BUSY.
    auto transaction = database::Transaction::begin(db, database::TransactionMode::Immediate);
    if (!transaction) return std::unexpected(std::pair{std::string(), transaction.error()});
    auto subtree = collect_folder_subtree(db, id);
    // The subtree walk reports text only, and each of its messages has a fixed prefix, so it is
    // never empty and the blank DbError beside it is not read.
    if (!subtree) return std::unexpected(std::pair{subtree.error(), database::DbError{}});
    if (subtree->empty()) return {};  // the guard rolls back
    std::string now = util::now_rfc3339();
    // The contents of the whole subtree are dealt with before the first folder row goes.
    for (const std::string& folder : *subtree) {
      auto documents = delete_documents ? db.execute("DELETE FROM documents WHERE folder_id = ?1", folder)
                                        : db.execute("UPDATE documents SET folder_id = NULL WHERE folder_id = ?1", folder);
      if (!documents) {
        return std::unexpected(std::pair{
            (delete_documents ? "Failed to delete documents: " : "Failed to move documents: ") + documents.error().text(),
            documents.error()});
      }
      // Artifacts are detached in both modes: delete_documents does not reach them. Rows with
      // deleted_at set keep their folder_id.
      auto artifacts = db.execute(
          "UPDATE artifacts SET folder_id = NULL, updated_at = ?1 WHERE folder_id = ?2 AND deleted_at IS NULL", now,
          folder);
      if (!artifacts) {
        return std::unexpected(std::pair{"Failed to move artifacts: " + artifacts.error().text(), artifacts.error()});
      }
    }
    // The subtree's order matters here: outside a cycle, a folder's row is removed only after the
    // rows that name it as parent.
    for (const std::string& folder : *subtree) {
      auto removed = db.execute("DELETE FROM document_folders WHERE id = ?1", folder);
      if (!removed) return std::unexpected(std::pair{std::string(), removed.error()});
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(std::pair{std::string(), committed.error()});
    }
    return {};
  };
  auto done = attempt();
  if (done) return {};
  return std::unexpected(done.error().first.empty() ? done.error().second.text() : done.error().first);
}

TextResult<void> move_documents_to_folder(database::Connection& db, const std::vector<std::string>& document_ids,
                                          const std::optional<std::string>& folder_id) {
  // The ids are handled in order, and the first failing statement ends the call with its id in the
  // message. An id without a row changes nothing and is no error, and an empty list succeeds.
  for (const std::string& id : document_ids) {
    auto done = db.execute("UPDATE documents SET folder_id = ?1 WHERE id = ?2", folder_id, id);
    if (!done) return std::unexpected(fmt::format("Failed to move document {}: {}", id, done.error().text()));
  }
  return {};
}

}  // namespace zarvo::commands::documents
