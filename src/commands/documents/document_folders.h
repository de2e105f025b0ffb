#pragma once
// The folders of the document library (flat rows; the tree lives in
// parent_id). Each operation runs on a connection the caller opened.
#include <optional>
#include <string>
#include <vector>

#include "commands/documents/document_library.h"

namespace zarvo::commands::documents {

struct FolderUpdate {
  std::string id;
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> color{};
  bool clear_parent = false;
};

TextResult<DocumentFolderRecord> create_folder(database::Connection& db, const CreateFolderArgs& args);
// By name; `tree` puts every top-level folder first.
TextResult<std::vector<DocumentFolderRecord>> list_folders(database::Connection& db, bool tree);
TextResult<std::optional<DocumentFolderRecord>> get_folder_by_id(database::Connection& db, const std::string& id);
TextResult<DocumentFolderRecord> update_folder(database::Connection& db, const FolderUpdate& update);
// The folder and everything below it, in one transaction.
TextResult<void> delete_folder(database::Connection& db, const std::string& id, bool delete_documents);
TextResult<void> move_documents_to_folder(database::Connection& db, const std::vector<std::string>& document_ids,
                                          const std::optional<std::string>& folder_id);

// The ids of the folder's subtree, every folder before its parent and the
// given one last; empty when it does not exist. Ends on cycles.
TextResult<std::vector<std::string>> collect_folder_subtree(database::Connection& db, const std::string& id);

}  // namespace zarvo::commands::documents
