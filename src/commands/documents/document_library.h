#pragma once
// The document library: one row per uploaded document, on a connection the
// caller opened (each command runs on its own). Errors are the page's texts.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/documents/document_records.h"

namespace zarvo::database {
class Connection;
}

namespace zarvo::commands::documents {

template <class T>
using TextResult = std::expected<T, std::string>;

struct DocumentUpdate {
  std::string id;
  std::optional<std::string> name{};
  std::optional<std::string> assigned_to{};
  std::optional<std::int64_t> token_count{};
  std::optional<std::string> content_preview{};
  std::optional<std::string> folder_id{};
};

TextResult<DocumentRecord> create_document(database::Connection& db, const CreateDocumentArgs& args);
TextResult<std::vector<DocumentRecord>> get_all_documents(database::Connection& db);
TextResult<std::optional<DocumentRecord>> get_document_by_id(database::Connection& db, const std::string& id);
TextResult<DocumentRecord> update_document(database::Connection& db, const DocumentUpdate& update);
TextResult<void> update_document_description(database::Connection& db, const std::string& id,
                                             const std::string& description);
TextResult<void> delete_document(database::Connection& db, const std::string& id);
// Full text first (the query as one phrase, its last word a prefix), then a
// substring search when that finds nothing; at most 50 either way.
TextResult<std::vector<DocumentRecord>> search_documents(database::Connection& db, const std::string& query);
TextResult<std::vector<std::string>> get_database_tables(database::Connection& db);

// The documents an assistant's tools see, newest first: those whose
// assigned_to array holds exactly the id; every document without an id.
TextResult<std::vector<DocumentRecord>> get_visible_documents(database::Connection& db,
                                                             const std::optional<std::string>& assistant_id);

// Lookups of the agent's document tools (they open their own connection).
TextResult<DocumentRecord> find_document_for_tool(const std::string& id);
// The documents whose assigned_to array holds exactly this assistant id.
TextResult<std::vector<std::pair<std::string, std::string>>> list_assistant_documents(const std::string& assistant_id);

}  // namespace zarvo::commands::documents
