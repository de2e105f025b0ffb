/*
 * Handlers for the page's linked-folder commands: they turn a call's named arguments into typed
 * values, run the folder work on the runtime's blocking pool and turn its outcome into a command
 * result. Argument failures are answered before a job starts. The work then goes through
 * on_blocking_pool, either directly or by way of on_app_db when the callee expects an open
 * database connection. The handlers share no state; what a job needs is copied into its lambda.
 * register_linked_folder_commands binds the handlers to their command names and must run before
 * the router can reach them.
 */
#include "commands/linked_folders/linked_folder_commands.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_management.h"
#include "commands/linked_folders/folder_search.h"
#include "commands/linked_folders/fs_tools.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"

namespace zarvo::commands::linked_folders {

using framework::CommandResult;
using framework::Invocation;

namespace {

// Runs `fn` on the blocking pool and answers with its result; a job that
// throws or that the pool drops ends as "{prefix}{description}".
template <class F>
CommandResult on_blocking_pool(Invocation& call, std::string_view prefix, F fn) {
  using Result = decltype(fn());
  // Built by an immediately called lambda so that the result is initialised once, from the job or
  // from the catch branch, and Result needs no default constructor.
  Result result = [&]() -> Result {
    try {
      // get() holds the calling thread until the job ends and rethrows what the job threw, so the
      // try has to enclose it and not just the spawn.
      return call.app->runtime().spawn_blocking(std::move(fn)).get();
    } catch (const std::exception& ex) {
      // Only a thrown exception gets the prefix. With "Sync failed: ", a job that throws "disk
      // full" ends as "Sync failed: disk full", while a job that returns the error "disk full" is
      // answered with just "disk full".
      return std::unexpected(fmt::format("{}{}", prefix, ex.what()));
    }
  }();
  if (!result) return framework::fail(std::move(result.error()));
  using Value = typename Result::value_type;
  // A void result has no value to pass to ok_value, so the success answer is null. The test must
  // be made at compile time, because the other branch would not compile for void.
  if constexpr (std::is_void_v<Value>) {
    return framework::ok_null();
  } else {
    return framework::ok_value(*result);
  }
}

// Runs `fn(connection)` on a connection of its own, on the blocking pool.
template <class F>
CommandResult on_app_db(Invocation& call, std::string_view prefix, F fn) {
  // The return type is spelled out because the body returns both std::unexpected and fn's own
  // result, from which no single type could be deduced. It is the type fn returns for a
  // connection, so on_blocking_pool sees the same Result as without the wrapper.
  return on_blocking_pool(call, prefix, [fn = std::move(fn)]() mutable -> decltype(fn(std::declval<database::Connection&>())) {
    // Opened inside the job, so the wait for the database also falls on the pool. The connection
    // is a local of this job: fn gets a reference that ends with it and must not keep it.
    auto db = database::open_app_db_connection();
    // fn does not run without a connection. The open error is returned, not thrown, so it reaches
    // the page without the prefix.
    if (!db) return std::unexpected(db.error().text());
    return fn(*db);
  });
}

CommandResult get_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  // One check after the last read covers all the reads above it. A new argument must be read
  // before this line, or its failure would go unnoticed and the job would start anyway.
  if (!a) return a.failure();
  return on_blocking_pool(call, "Task error: ", [id] { return linked_folder_get(id); });
}

CommandResult list_command(Invocation& call) {
  return on_blocking_pool(call, "Task error: ", [] { return linked_folder_list(); });
}

CommandResult preflight_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("directoryPath");
  auto extensions = a.optional<std::vector<std::string>>("extensions");
  auto ignore = a.optional<std::vector<std::string>>("ignoreGlobs");
  if (!a) return a.failure();
  // Works from a directory path and filters given in the call, not from a folder id, so it can
  // scan a directory that has no folder record yet.
  return on_blocking_pool(call, "Preflight failed: ", [=]() -> TextResult<LinkedFolderPreflightResult> {
    return scan_folder_for_preflight(path, extensions, ignore);
  });
}

CommandResult create_command(Invocation& call) {
  framework::ArgReader a(call);
  NewLinkedFolder f;
  // The id comes from the caller; none is generated here. All the fields are required, so no
  // default stands in for a missing one.
  f.id = a.required<std::string>("id");
  f.name = a.required<std::string>("name");
  f.root_path = a.required<std::string>("rootPath");
  f.folder_type = a.required<std::string>("folderType");
  f.allow_write = a.required<bool>("allowWrite");
  f.extensions = a.required<std::vector<std::string>>("extensions");
  f.ignore_globs = a.required<std::vector<std::string>>("ignoreGlobs");
  f.max_file_size = a.required<std::int64_t>("maxFileSize");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Task error: ", [f] { return linked_folder_create(f); });
}

CommandResult index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Index failed: ", [id] { return linked_folder_index(id); });
}

CommandResult sync_command(Invocation& call) {
  // Taken before the arguments are read and the job is queued, so a duration measured from it
  // includes the wait for a pool thread. The steady clock is not moved by changes to the system
  // time.
  auto started = std::chrono::steady_clock::now();
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Sync failed: ", [id, started] { return run_linked_folder_sync(id, started); });
}

CommandResult sync_file_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  auto relative = a.required<std::string>("relativePath");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Sync file failed: ", [id, relative] { return run_linked_folder_sync_file(id, relative); });
}

CommandResult search_command(Invocation& call) {
  framework::ArgReader a(call);
  SearchRequest request;
  request.folder_id = a.required<std::string>("folderId");
  request.query = a.required<std::string>("query");
  request.preset = a.optional<std::string>("preset");
  auto max_results = a.optional<std::uint64_t>("maxResults");
  auto context_lines = a.optional<std::uint64_t>("contextLines");
  if (!a) return a.failure();
  // An absent maxResults gives 20, 500 is cut to 100, and 0 stays 0. The explicit template
  // argument is needed because the literal 100 is an int and std::min would otherwise deduce two
  // different types.
  request.max_results = std::min<std::uint64_t>(max_results.value_or(20), 100);
  // Same scheme: absent gives 2 lines, 9 is cut to 5.
  request.context_lines = std::min<std::uint64_t>(context_lines.value_or(2), 5);
  // An unknown preset is refused here, before the folder is looked up, so its error comes ahead of
  // a folder error. A call without a preset passes.
  if (request.preset && !linked_folder_preset_pattern(*request.preset)) {
    return framework::fail(unknown_search_preset_text(*request.preset));
  }
  // This job has ended before the search job is started. Its value is not used; only a failure
  // matters, and that is handed on unchanged.
  auto folder = on_blocking_pool(call, "Task error: ", [id = request.folder_id] { return require_linked_folder(id); });
  // The folder is loaded again inside the search job for its root; reading it
  // here first keeps the folder errors ahead of "Search failed: ".
  if (!folder) return folder;
  // Mutable because the job completes its own copy of the request with the folder's root and size
  // limit; the handler's request stays as it was read.
  return on_blocking_pool(call, "Search failed: ", [request]() mutable -> TextResult<LinkedFolderSearchResult> {
    auto loaded = require_linked_folder(request.folder_id);
    // Still needed after the check above: the two loads are separate jobs, and the folder can
    // change or disappear between them.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Root and size limit come from the stored record, never from the call's arguments.
    request.root_path = loaded->root_path;
    request.max_file_size = whole_read_limit(loaded->max_file_size);
    return run_linked_folder_search(request);
  });
}

CommandResult read_file_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  auto relative = a.required<std::string>("relativePath");
  ReadOptions options;
  // Both ends of the range stay optional, so an absent bound can be told from a line number; the
  // two flags below become false when absent.
  options.start_line = a.optional<std::uint64_t>("startLine");
  options.end_line = a.optional<std::uint64_t>("endLine");
  options.include_raw = a.optional<bool>("includeRaw").value_or(false);
  options.cache_checksum = a.optional<bool>("cacheChecksum").value_or(false);
  if (!a) return a.failure();
  return on_blocking_pool(call, "Read failed: ", [=] { return linked_folder_read_file(id, relative, options); });
}

CommandResult write_file_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  WriteRequest request;
  request.relative_path = a.required<std::string>("relativePath");
  request.content = a.required<std::string>("content");
  // An absent hash is passed on as an empty optional, not as an empty string, so the writer can
  // tell the two apart.
  request.expected_hash = a.optional<std::string>("expectedHash");
  request.dry_run = a.optional<bool>("dryRun").value_or(false);
  // Missing directories count as wanted unless the call says false. The agent's write tool sets no
  // such default; it passes the absence on.
  request.create_dirs = a.optional<bool>("createDirs").value_or(true);
  if (!a) return a.failure();
  return on_blocking_pool(call, "Write failed: ", [id, request] { return linked_folder_write_file(id, request); });
}

CommandResult delete_file_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  auto relative = a.required<std::string>("relativePath");
  // A call without dryRun asks for a real delete.
  auto dry_run = a.optional<bool>("dryRun").value_or(false);
  auto expected = a.optional<std::string>("expectedHash");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Delete failed: ",
                          [=] { return linked_folder_delete_file(id, relative, expected, dry_run); });
}

CommandResult delete_command(Invocation& call) {
  framework::ArgReader a(call);
  // Takes only the folder's id and concerns the linked folder itself; deleting one file in it is
  // the command above, which also needs a relative path.
  auto id = a.required<std::string>("folderId");
  if (!a) return a.failure();
  return on_app_db(call, "Task error: ", [id](database::Connection& db) { return linked_folder_delete(db, id); });
}

CommandResult update_write_permission_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  auto allow = a.required<bool>("allowWrite");
  if (!a) return a.failure();
  return on_app_db(call, "Task error: ", [=](database::Connection& db) {
    return linked_folder_update_write_permission(db, id, allow);
  });
}

CommandResult update_assignment_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  // The list is required, so assigning to nobody takes an explicit empty list; leaving the
  // argument out is an argument failure.
  auto assigned = a.required<std::vector<std::string>>("assignedTo");
  if (!a) return a.failure();
  return on_app_db(call, "Task error: ", [=](database::Connection& db) {
    return linked_folder_update_assignment(db, id, assigned);
  });
}

CommandResult update_info_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  // Name and description are independent: each one left out arrives as an empty optional, which
  // differs from an empty string sent on purpose.
  auto name = a.optional<std::string>("name");
  auto description = a.optional<std::string>("description");
  if (!a) return a.failure();
  return on_app_db(call, "Task error: ", [=](database::Connection& db) {
    return linked_folder_update_info(db, id, name, description);
  });
}

CommandResult list_files_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  auto prefix = a.optional<std::string>("pathPrefix");
  // Limit and offset go on as given, with no default and no cap here, unlike the bounds of the
  // search command.
  auto limit = a.optional<std::uint64_t>("limit");
  auto offset = a.optional<std::uint64_t>("offset");
  if (!a) return a.failure();
  return on_app_db(call, "List failed: ", [=](database::Connection& db) {
    return linked_folder_list_files(db, id, prefix, limit, offset);
  });
}

CommandResult list_folders_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("folderId");
  if (!a) return a.failure();
  return on_app_db(call, "List folders failed: ",
                   [=](database::Connection& db) { return linked_folder_list_folders(db, id); });
}

CommandResult fs_read_command(Invocation& call) {
  framework::ArgReader a(call);
  FsReadArgs args;
  args.path = a.required<std::string>("path");
  // The range stays text such as "10-25" and is not parsed here, unlike the numeric startLine and
  // endLine of the plain read command.
  args.lines = a.optional<std::string>("lines");
  args.pattern = a.optional<std::string>("pattern");
  args.preset = a.optional<std::string>("preset");
  args.find = a.optional<std::string>("find");
  if (!a) return a.failure();
  // A tool result whose success is false is still a value, so it is answered through ok_value with
  // its error and hint fields. Only a failure of the command itself becomes a failed command.
  return on_blocking_pool(call, "Task error: ", [args] { return execute_fs_read(args); });
}

CommandResult fs_search_command(Invocation& call) {
  framework::ArgReader a(call);
  FsSearchArgs args;
  args.path = a.required<std::string>("path");
  args.mode = a.required<std::string>("mode");
  args.find = a.optional<std::string>("find");
  args.pattern = a.optional<std::string>("pattern");
  args.preset = a.optional<std::string>("preset");
  args.pattern_mode = a.optional<std::string>("patternMode");
  args.case_insensitive = a.optional<bool>("caseInsensitive").value_or(false);
  args.multiline = a.optional<bool>("multiline").value_or(false);
  args.whole_word = a.optional<bool>("wholeWord").value_or(false);
  // The fallbacks here overwrite the initialisers of FsSearchArgs, which hold the same numbers: 3,
  // 100 and 999999. A default changed in only one of the two places would make this command differ
  // from code that fills the struct itself.
  args.context = a.optional<std::uint64_t>("context").value_or(3);
  args.types = a.optional<std::vector<std::string>>("types");
  args.glob_filter = a.optional<std::string>("globFilter");
  args.output = a.optional<std::string>("output");
  // Not capped here: a maxMatches of 5000 reaches the tool as 5000, while the search command would
  // cut its maxResults to 100.
  args.max_matches = a.optional<std::uint64_t>("maxMatches").value_or(100);
  args.max_files = a.optional<std::uint64_t>("maxFiles").value_or(999999);
  args.details = a.optional<bool>("details").value_or(false);
  if (!a) return a.failure();
  return on_blocking_pool(call, "Task error: ", [args] { return execute_fs_search(args); });
}

CommandResult fs_write_command(Invocation& call) {
  framework::ArgReader a(call);
  FsWriteArgs args;
  args.path = a.required<std::string>("path");
  args.operation = a.required<std::string>("operation");
  args.content = a.optional<std::string>("content");
  args.lines = a.optional<std::string>("lines");
  args.line_match = a.optional<std::string>("lineMatch");
  args.pattern = a.optional<std::string>("pattern");
  args.pattern_mode = a.optional<std::string>("patternMode");
  args.case_insensitive = a.optional<bool>("caseInsensitive").value_or(false);
  args.multiline = a.optional<bool>("multiline").value_or(false);
  args.replace_all = a.optional<bool>("replaceAll").value_or(false);
  args.action = a.optional<std::string>("action");
  args.checksum = a.optional<std::string>("checksum");
  // Kept as three states, absent, true and false, in contrast to the flags above, so that
  // execute_fs_write can decide what an absent value means.
  args.dry_run = a.optional<bool>("dryRun");
  args.create_dirs = a.optional<bool>("createDirs");
  if (!a) return a.failure();
  return on_blocking_pool(call, "Task error: ", [args] { return execute_fs_write(args); });
}

}  // namespace

// The strings are the names under which callers reach the handlers, so renaming one breaks its
// callers without a compile error. The handlers are plain functions without captured state, so the
// router may hold them for as long as it lives.
void register_linked_folder_commands(framework::CommandRouter& router) {
  router.set_handler("linked_folder_get", get_command);
  router.set_handler("linked_folder_list", list_command);
  router.set_handler("linked_folder_preflight", preflight_command);
  router.set_handler("linked_folder_create", create_command);
  router.set_handler("linked_folder_index", index_command);
  router.set_handler("linked_folder_sync", sync_command);
  router.set_handler("linked_folder_sync_file", sync_file_command);
  router.set_handler("linked_folder_search", search_command);
  router.set_handler("linked_folder_read_file", read_file_command);
  router.set_handler("linked_folder_write_file", write_file_command);
  router.set_handler("linked_folder_delete_file", delete_file_command);
  router.set_handler("linked_folder_delete", delete_command);
  router.set_handler("linked_folder_update_write_permission", update_write_permission_command);
  router.set_handler("linked_folder_update_assignment", update_assignment_command);
  router.set_handler("linked_folder_update_info", update_info_command);
  router.set_handler("linked_folder_list_files", list_files_command);
  router.set_handler("linked_folder_list_folders", list_folders_command);
  router.set_handler("execute_fs_read_tool", fs_read_command);
  router.set_handler("execute_fs_search_tool", fs_search_command);
  router.set_handler("execute_fs_write_tool", fs_write_command);
}

}  // namespace zarvo::commands::linked_folders
