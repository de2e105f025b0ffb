/*
 * Connects command names to the document and folder operations. A handler turns the invocation's
 * arguments into plain values and hands a lambda to the on_db helpers, which run it on the
 * blocking pool with a connection. Commands with one argument let on_db_with decode it, while
 * commands with several read them through an ArgReader and return its failure before a job is
 * started. The database check is the exception: it has no lambda of its own and waits for its
 * result. The handlers have internal linkage, so the registration at the end is the one way to
 * reach them.
 */
#include "commands/documents/document_commands.h"

#include <fmt/format.h>

#include "commands/documents/database_init.h"
#include "commands/documents/document_folders.h"
#include "commands/documents/document_library.h"
#include "database/sqlite.h"
#include "framework/args.h"
#include "framework/blocking_command.h"
#include "framework/command_router.h"

namespace zarvo::commands::documents {

using framework::CommandResult;
using framework::Invocation;

namespace {

// Runs `fn(connection)` as one blocking-pool job on a fresh connection and
// answers with its result; a job that throws ends as "Task error: {}".
template <class F>
CommandResult on_db(Invocation& call, F fn) {
  // The job owns `fn` by move, so nothing in it points back to this stack frame. It is mutable
  // because the stored callable is passed on as a non-const lvalue.
  return framework::answer_blocking(call, [fn = std::move(fn)]() mutable {
    return database::with_app_db_connection(fn);
  });
}

// The same for a command of one argument: `fn(connection, input)`.
template <class Input, class F>
CommandResult on_db_with(Invocation& call, std::string_view key, F fn) {
  return framework::answer_blocking_with<Input>(call, key, [fn = std::move(fn)](Input& input) mutable {
    // The inner lambda borrows `fn` and `input` from the outer one, which holds only because it is
    // called before with_app_db_connection returns. Keeping it for later would leave both
    // references dangling.
    return database::with_app_db_connection([&](database::Connection& db) { return fn(db, input); });
  });
}

CommandResult create_document_command(Invocation& call) {
  // The whole record is decoded from the single key "args", unlike update_document_command, whose
  // fields are separate top-level arguments.
  return on_db_with<CreateDocumentArgs>(call, "args", [](database::Connection& db, const CreateDocumentArgs& args) {
    return create_document(db, args);
  });
}

CommandResult get_all_documents_command(Invocation& call) {
  return on_db(call, [](database::Connection& db) { return get_all_documents(db); });
}

CommandResult get_document_by_id_command(Invocation& call) {
  return on_db_with<std::string>(call, "id", [](database::Connection& db, const std::string& id) {
    return get_document_by_id(db, id);
  });
}

CommandResult update_document_command(Invocation& call) {
  // All the reads come first and the one test of the reader covers them together. No value may be
  // used before that test, since a required argument may be missing.
  framework::ArgReader a(call);
  DocumentUpdate u;
  u.id = a.required<std::string>("id");
  u.name = a.optional<std::string>("name");
  u.assigned_to = a.optional<std::string>("assignedTo");
  u.token_count = a.optional<std::int64_t>("tokenCount");
  u.content_preview = a.optional<std::string>("contentPreview");
  u.folder_id = a.optional<std::string>("folderId");
  if (!a) return a.failure();
  // The job captures its own copy of `u`, so it does not depend on this handler's locals.
  return on_db(call, [u](database::Connection& db) { return update_document(db, u); });
}

CommandResult update_document_description_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  auto description = a.required<std::string>("aiDescription");
  if (!a) return a.failure();
  return on_db(call, [id, description](database::Connection& db) {
    return update_document_description(db, id, description);
  });
}

CommandResult delete_document_command(Invocation& call) {
  return on_db_with<std::string>(call, "id", [](database::Connection& db, const std::string& id) {
    return delete_document(db, id);
  });
}

CommandResult search_documents_command(Invocation& call) {
  return on_db_with<std::string>(call, "query", [](database::Connection& db, const std::string& query) {
    return search_documents(db, query);
  });
}

CommandResult init_documents_database_command(Invocation& call) {
  // init_documents_database gives back the finished result rather than a CommandResult, so the
  // error is turned into an answer here. The app pointer is dereferenced unchecked: the invocation
  // must carry one.
  auto done = init_documents_database(*call.app);
  if (!done) return framework::fail(done.error());
  return framework::ok_null();
}

CommandResult get_database_tables_command(Invocation& call) {
  return on_db(call, [](database::Connection& db) { return get_database_tables(db); });
}

CommandResult create_folder_command(Invocation& call) {
  return on_db_with<CreateFolderArgs>(call, "args", [](database::Connection& db, const CreateFolderArgs& args) {
    return create_folder(db, args);
  });
}

CommandResult get_all_folders_command(Invocation& call) {
  return on_db(call, [](database::Connection& db) { return list_folders(db, false); });
}

CommandResult get_folder_tree_command(Invocation& call) {
  // Both listings return the same flat rows and differ in order alone; building a tree from
  // parent_id is left to the receiver.
  return on_db(call, [](database::Connection& db) { return list_folders(db, true); });
}

CommandResult get_folder_by_id_command(Invocation& call) {
  return on_db_with<std::string>(call, "id", [](database::Connection& db, const std::string& id) {
    return get_folder_by_id(db, id);
  });
}

CommandResult update_folder_command(Invocation& call) {
  framework::ArgReader a(call);
  FolderUpdate u;
  u.id = a.required<std::string>("id");
  u.name = a.optional<std::string>("name");
  u.description = a.optional<std::string>("description");
  u.parent_id = a.optional<std::string>("parentId");
  u.color = a.optional<std::string>("color");
  // An absent flag counts as false. When it is true, update_folder clears the parent even if a
  // parentId was sent too.
  u.clear_parent = a.optional<bool>("clearParent").value_or(false);
  if (!a) return a.failure();
  return on_db(call, [u](database::Connection& db) { return update_folder(db, u); });
}

CommandResult delete_folder_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  // Required, with no default: the caller has to say whether the documents in the subtree are
  // deleted or kept without a folder.
  auto delete_documents = a.required<bool>("deleteDocuments");
  if (!a) return a.failure();
  return on_db(call, [id, delete_documents](database::Connection& db) { return delete_folder(db, id, delete_documents); });
}

CommandResult move_documents_to_folder_command(Invocation& call) {
  framework::ArgReader a(call);
  auto ids = a.required<std::vector<std::string>>("documentIds");
  // An absent folderId stays an empty optional and is stored as NULL, which takes the documents
  // out of their folder.
  auto folder = a.optional<std::string>("folderId");
  if (!a) return a.failure();
  return on_db(call, [ids, folder](database::Connection& db) { return move_documents_to_folder(db, ids, folder); });
}

}  // namespace

// The strings are the names callers send, so a handler function can be renamed freely but a string
// cannot. A new handler does nothing until it is listed here.
void register_document_commands(framework::CommandRouter& router) {
  router.set_handler("create_document", create_document_command);
  router.set_handler("get_all_documents", get_all_documents_command);
  router.set_handler("get_document_by_id", get_document_by_id_command);
  router.set_handler("update_document", update_document_command);
  router.set_handler("update_document_description", update_document_description_command);
  router.set_handler("delete_document", delete_document_command);
  router.set_handler("search_documents", search_documents_command);
  router.set_handler("init_documents_database", init_documents_database_command);
  router.set_handler("get_database_tables", get_database_tables_command);
  router.set_handler("create_folder", create_folder_command);
  router.set_handler("get_all_folders", get_all_folders_command);
  router.set_handler("get_folder_by_id", get_folder_by_id_command);
  router.set_handler("update_folder", update_folder_command);
  router.set_handler("delete_folder", delete_folder_command);
  router.set_handler("move_documents_to_folder", move_documents_to_folder_command);
  router.set_handler("get_folder_tree", get_folder_tree_command);
}

}  // namespace zarvo::commands::documents
