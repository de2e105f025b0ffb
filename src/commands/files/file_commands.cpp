/*
 * Binds command names to file work: a handler reads its arguments by key, refuses bad ones, runs
 * the work and turns the outcome into the command's answer. Simple commands are built by
 * `blocking_job` or `app_data_job`; the rest are written out as functions and usually end in
 * `on_blocking_pool`. There the calling thread waits for the pool, and `answer_job` makes the
 * answer from a value, an error or an exception. The index commands share one `FileIndexManager`
 * kept in the application's state. Arguments have to be checked before they are used, since the
 * reader reports a bad one only when asked.
 */
#include "commands/files/file_commands.h"

#include <array>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <exception>

#include <fmt/format.h>

#include "commands/files/attachments.h"
#include "commands/files/base_folders.h"
#include "commands/files/downloads.h"
#include "commands/files/external_files.h"
#include "commands/files/file_index_manager.h"
#include "commands/files/image_files.h"
#include "commands/files/mime_types.h"
#include "commands/files/registered_directories.h"
#include "commands/files/remote_image.h"
#include "commands/files/stored_files.h"
#include "commands/files/text_extract.h"
#include "database/sqlite.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/managed_state.h"
#include "util/utf8.h"

namespace zarvo::commands::files {

using framework::CommandResult;
using framework::Invocation;

namespace {

// The command's answer from `run`, which gives a job's result; a job that
// throws ends as `failed_job` ("Task error: ") and its description.
template <class Run>
CommandResult answer_job(Run run, std::string_view failed_job = "Task error: ") {
  using Result = decltype(run());
  // The lambda names `Result` as its return type so that the job's own result and the error made
  // from an exception both fit it. With the default prefix, a job that throws "disk full" answers
  // "Task error: disk full", while an error the job returns itself goes out without a prefix.
  Result result = [&]() -> Result {
    try {
      return run();
    } catch (const std::exception& ex) {
      return std::unexpected(fmt::format("{}{}", failed_job, ex.what()));
    }
  }();
  // Past this line the result holds a value, so the branches below may dereference it.
  if (!result) return framework::fail(std::move(result.error()));
  // The job's value type picks the encoding at compile time: no value answers null, ready-made
  // JSON is handed over as it is, and other types go through `ok_value`. Branches not chosen are
  // discarded, so `ok_value` is not instantiated for a job without a value.
  if constexpr (std::is_void_v<typename Result::value_type>) {
    return framework::ok_null();
  } else if constexpr (std::is_same_v<typename Result::value_type, json::Json>) {
    return framework::ok_json(*result);
  } else {
    return framework::ok_value(*result);
  }
}

// File work runs on the blocking pool.
template <class F>
CommandResult on_blocking_pool(Invocation& call, F fn, std::string_view failed_job = "Task error: ") {
  // `get()` holds the calling thread until the job is done, which is why the outer lambda may
  // capture by reference. `fn` is moved to the pool and is spent afterwards. Because the wait
  // happens inside `answer_job`, whatever `get()` throws becomes the command's error text.
  return answer_job([&] { return call.app->runtime().spawn_blocking(std::move(fn)).get(); }, failed_job);
}

// The usual shape of a file command: required arguments read by key, in
// order, then `fn(args...)` on the blocking pool. `app_data_job` passes the
// application data folder first.
template <bool WithAppData, class... Args, class F, std::size_t... I>
CommandResult run_job(Invocation& call, const std::array<std::string_view, sizeof...(Args)>& keys, const F& fn,
                      std::index_sequence<I...>) {
  framework::ArgReader a(call);
  std::tuple<Args...> args{a.template required<Args>(keys[I])...};  // braces: read in key order
  // Reading does not stop at a bad argument, so the tuple counts as valid only after this check.
  if (!a) return a.failure();
  if constexpr (WithAppData) {
    // The job owns its arguments and its copy of the folder, and does not touch `call` from the
    // pool's thread. The folder lookup is passed on unchecked: `fn` receives the result itself and
    // has to deal with a folder that could not be found.
    return on_blocking_pool(call, [fn, args = std::move(args), dir = call.app->app_data_dir()] {
      return fn(dir, std::get<I>(args)...);
    });
  } else {
    return on_blocking_pool(call, [fn, args = std::move(args)] { return fn(std::get<I>(args)...); });
  }
}

// Types and keys are matched by position: `<std::string, std::uint64_t>` with "filePath" and
// "maxLength" reads a string and then a number, and calls `fn` in that order. One key too many
// does not compile, but one too few leaves an empty key at the end, so both lists must change
// together with the parameters of `fn`.
template <class... Args, class F>
framework::Handler blocking_job(std::array<std::string_view, sizeof...(Args)> keys, F fn) {
  return [keys, fn](Invocation& call) {
    return run_job<false, Args...>(call, keys, fn, std::index_sequence_for<Args...>{});
  };
}

// Same pairing of types and keys as `blocking_job`, but `fn` takes the application data folder as
// an extra first parameter, which has no key. The folder is looked up at each call, not when the
// handler is registered.
template <class... Args, class F>
framework::Handler app_data_job(std::array<std::string_view, sizeof...(Args)> keys, F fn) {
  return [keys, fn](Invocation& call) {
    return run_job<true, Args...>(call, keys, fn, std::index_sequence_for<Args...>{});
  };
}

// Written out because "baseDir" may be absent, and `run_job` reads required arguments only.
CommandResult extract_pdf_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto base = a.optional<int>("baseDir");
  if (!a) return a.failure();
  // Taken before the job is made, so that the job holds a copy and needs nothing from `call`.
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=]() -> TextResult<std::string> {
    // Resolution is part of the job here, unlike in the image commands, so its failure comes back
    // as the job's error.
    auto target = resolve_command_path(path, base, dir);
    if (!target) return std::unexpected(target.error());
    return extract_pdf_text_at(*target);
  });
}

// A base folder code the framework numbers (1 to 23); any other is an
// argument error, before anything else is looked at.
std::optional<std::string> base_dir_refusal(const Invocation& call, std::optional<int> base) {
  // An absent code passes, as do 1 and 23; 0, 24 and negative numbers are refused. The callers run
  // this right after the argument check, before the path is looked at.
  if (!base || (*base >= 1 && *base <= 23)) return std::nullopt;
  return framework::invalid_args("baseDir", call.command,
                                 fmt::format("invalid value: integer `{}`, expected a base directory from 1 to 23", *base));
}

// Substring tests on the text as sent, before any resolution.
std::optional<std::string_view> unsafe_image_path(std::string_view path) {
  // The tests look for the characters anywhere, not for whole path components, so a name such as
  // "a..b.png" or "me~1.png" is refused too. The last literal is two backslashes in a row; a
  // single one passes.
  if (path.find("..") != std::string_view::npos || path.find('~') != std::string_view::npos ||
      path.find("\\\\") != std::string_view::npos)
    return "Invalid file path";
  // A std::string can carry a null byte, but the system's file calls end the path there, so the
  // file opened would differ from the text that was checked.
  if (path.find('\0') != std::string_view::npos) return "Invalid file path: null byte detected";
  return std::nullopt;
}

// The checks run on the calling thread and in a fixed order: arguments, folder code, path text,
// resolution, existence, links. The first that fails gives the error, and nothing reaches the pool
// until they have passed. They run outside `answer_job`, which is why the filesystem calls take an
// error code instead of throwing.
CommandResult resize_image_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto max_width = a.required<std::uint32_t>("maxWidth");
  auto max_height = a.required<std::uint32_t>("maxHeight");
  auto quality = a.required<std::uint8_t>("quality");
  auto base = a.optional<int>("baseDir");
  if (!a) return a.failure();
  if (auto refused = base_dir_refusal(call, base)) return framework::fail(*refused);
  // Tests the text as the caller sent it; after resolution the path would also hold the base
  // folder's own characters.
  if (auto refused = unsafe_image_path(path)) return framework::fail(std::string(*refused));
  auto data_dir = call.app->app_data_dir();
  auto resolved = resolve_command_path(path, base, data_dir);
  if (!resolved) return framework::fail(resolved.error());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(*resolved, ec)))
    return framework::fail("File does not exist: " + resolved->string());
  // The image job works on the file the links lead to; the answer names
  // the path as resolved.
  auto canonical = std::filesystem::canonical(*resolved, ec);
  // The file may vanish between the existence test and this call, so the failure still has its own
  // answer. `canonical` must not be used when `ec` is set.
  if (ec) return framework::fail("Invalid path resolution");
  return on_blocking_pool(
      call,
      [=, text = resolved->string(), data = data_dir.value_or(std::filesystem::path())] {
        // An application data folder that could not be found arrives here as an empty path, not as
        // an error.
        return resize_image_file(canonical, text, max_width, max_height, quality, {}, data);
      },
      "Task panicked: ");
}

// Shares the folder code check with `resize_image_command`, but does no text or existence test of
// its own: a missing file is left for the job to report.
CommandResult optimize_image_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto quality = a.required<std::uint8_t>("quality");
  auto base = a.optional<int>("baseDir");
  if (!a) return a.failure();
  if (auto refused = base_dir_refusal(call, base)) return framework::fail(*refused);
  auto data_dir = call.app->app_data_dir();
  auto resolved = resolve_command_path(path, base, data_dir);
  if (!resolved) return framework::fail(resolved.error());
  console("Optimizing image at path: {}", resolved->string());
  return on_blocking_pool(
      call, [=, file = *resolved, data = data_dir.value_or(std::filesystem::path())]() -> TextResult<std::string> {
        auto done = optimize_image_file(file, quality, {}, data);
        if (!done) return std::unexpected(done.error());
        // The outcome has three forms: an error, a success without a change, answered as the word
        // "skipped", and a success answered with the file's path. Callers have to compare with
        // "skipped" before they treat the answer as a path.
        if (!*done) return std::string("skipped");
        std::string text = file.string();
        // File names on disk are arbitrary bytes, while the answer is JSON text and needs valid
        // UTF-8, so a path that is not gets a fixed word instead.
        return util::is_valid_utf8(text) ? text : std::string("unknown_path");
      });
}

CommandResult image_metadata_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=]() -> TextResult<json::Json> {
    auto metadata = get_image_metadata(dir, path);
    if (!metadata) return std::unexpected(metadata.error());
    // The answer is a bare array read by position: width, height, size, MIME type. Changing the
    // order changes the command's contract.
    return json::Json::array({metadata->width, metadata->height, metadata->size, metadata->mime_type});
  });
}

// The directory checks of the index commands, by metadata through links.
std::optional<std::string> directory_problem(const std::string& directory, bool must_be_directory) {
  // `status` follows links, so a link to a folder passes as a folder and a dangling one counts as
  // missing. An error while looking, such as a parent that may not be entered, is also reported as
  // missing. With `must_be_directory` false, existence alone is enough.
  std::error_code ec;
  auto status = std::filesystem::status(directory, ec);
  if (ec || !std::filesystem::exists(status)) return "Directory does not exist: " + directory;
  if (must_be_directory && !std::filesystem::is_directory(status)) return "Path is not a directory: " + directory;
  return std::nullopt;
}

// Creates the manager at first use and afterwards returns the same shared one. It is read back
// after registration, so the caller works with the instance the state holds and not with one of
// its own.
std::shared_ptr<FileIndexManager> index_manager(Invocation& call) {
  auto manager = call.app->state().get<FileIndexManager>();
  if (!manager) {
    call.app->state().manage(std::make_shared<FileIndexManager>());
    manager = call.app->state().get<FileIndexManager>();
  }
  return manager;
}

// Works in two steps: the index is fetched or built on the pool, then searched on the calling
// thread. That is why it does not use `on_blocking_pool`, which would turn the index itself into
// the answer, and repeats the "Task error: " handling.
CommandResult search_files_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto query = a.required<std::string>("query");
  auto options = a.optional<FileSearchOptions>("options").value_or(FileSearchOptions{});
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, true)) return framework::fail(*problem);
  auto manager = index_manager(call);
  // Shared ownership keeps this index alive during the search, even if another command drops or
  // replaces it in the manager meanwhile.
  std::shared_ptr<const FileIndex> index;
  try {
    auto built = call.app->runtime().spawn_blocking([=] { return manager->get_or_build(directory, options); }).get();
    if (!built) return framework::fail(built.error());
    index = *built;
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
  return framework::ok_value(search_file_index(*index, query, options));
}

// Calls `rebuild` where a search calls `get_or_build`, and waits for it to finish before
// answering.
CommandResult refresh_index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto options = a.optional<FileSearchOptions>("options").value_or(FileSearchOptions{});
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, false)) return framework::fail(*problem);
  auto manager = index_manager(call);
  return on_blocking_pool(call, [=]() -> TextResult<FileIndexStatus> {
    auto built = manager->rebuild(directory, options);
    if (!built) return std::unexpected(built.error());
    // The status is put together from the index just built rather than asked of the manager, so
    // the count belongs to this build.
    return FileIndexStatus{true, (*built)->file_count, 0, false};
  });
}

CommandResult index_status_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  if (!a) return a.failure();
  // Runs on the calling thread and does not check that the folder exists, so a folder deleted
  // since can still be asked about; `invalidate_index_command` works the same way.
  return framework::ok_value(index_manager(call)->status(directory));
}

CommandResult invalidate_index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  if (!a) return a.failure();
  index_manager(call)->invalidate(directory);
  return framework::ok_null();
}

// Answers null as soon as the job is queued. The detached job's result is dropped, so a failed
// build is not reported here; problems with the arguments or a missing folder still are, because
// they are checked first.
CommandResult prewarm_index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto options = a.optional<FileSearchOptions>("options").value_or(FileSearchOptions{});
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, false)) return framework::fail(*problem);
  auto manager = index_manager(call);
  // The copied shared pointer keeps the manager alive for a job that outlasts this call.
  call.app->runtime().spawn_blocking_detached([=] { (void)manager->get_or_build(directory, options); });
  return framework::ok_null();
}

CommandResult list_directory_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto include_hidden = a.required<bool>("includeHidden");
  if (!a) return a.failure();
  // The strict form of the check: a path to a plain file gets a clear refusal before a job is
  // made.
  if (auto problem = directory_problem(directory, true)) return framework::fail(*problem);
  return on_blocking_pool(call, [=] { return list_directory_entries(directory, include_hidden); });
}

// Written out because "expectedHash" is optional. Its absence is passed on as such, and not as an
// empty string, which would be a hash that has to match.
CommandResult write_or_create_external_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto content = a.required<std::string>("content");
  auto expected = a.optional<std::string>("expectedHash");
  (void)a.optional<bool>("createBackup");  // accepted; no backup is made
  if (!a) return a.failure();
  return on_blocking_pool(call, [=] { return write_file_with_conflict_check(path, content, expected); });
}

// Must stay registered through `set_outsider_handler`, since it blocks its thread for the whole
// fetch. It uses `answer_job` directly, so errors and exceptions are answered as for pool jobs.
CommandResult fetch_remote_image_command(Invocation& call) {
  framework::ArgReader a(call);
  auto url = a.required<std::string>("url");
  if (!a) return a.failure();
  RemoteFetchPolicy policy;
  // Off unless set: lets the loopback fakes of the tests serve images.
  const char* allow = std::getenv("ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK");
  // Exactly "1" turns it on; "true", "01" or an empty value leave it off. The null test comes
  // first because a string view must not be made from a null pointer. The variable is read again
  // at each call.
  policy.allow_loopback_for_tests = allow && std::string_view(allow) == "1";
  // The fetch waits on the image's host for as long as its time limit
  // allows: it runs on the thread it was called on (one of those kept for
  // waits on outsiders), never on the blocking pool, whose few threads the
  // file and database commands need.
  return answer_job([&] { return fetch_remote_image(url, policy); });
}

// One statement on a fresh connection to the application database.
template <class F>
CommandResult on_app_db(Invocation& call, F fn) {
  // The return type is spelled out from `fn` so that the connection error and `fn`'s own result
  // share one type. The connection is opened inside the job and closed when the job ends, so it
  // stays on one pool thread and is not shared between commands.
  return on_blocking_pool(call, [fn = std::move(fn)]() -> decltype(fn(std::declval<database::Connection&>())) {
    auto connection = database::open_app_db_connection();
    if (!connection) return std::unexpected(connection.error().text());
    return fn(*connection);
  });
}

CommandResult create_directory_command(Invocation& call) {
  framework::ArgReader a(call);
  // Braces evaluate from left to right, so the arguments are read in the order of the struct's
  // members, and the two orders must stay in step. "extensions" and "ignoreGlobs" are single
  // strings here, whereas `scan_directory_command` takes them as lists.
  NewDirectory directory{a.required<std::string>("id"), a.required<std::string>("directoryPath"),
                         a.required<bool>("recursive"), a.required<std::string>("extensions"),
                         a.optional<std::string>("ignoreGlobs")};
  if (!a) return a.failure();
  return on_app_db(call, [=](database::Connection& db) { return insert_directory(db, directory); });
}

CommandResult get_all_directories_command(Invocation& call) {
  return on_app_db(call, [](database::Connection& db) { return list_directories(db); });
}

CommandResult update_directory_scan_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  auto last_scan_at = a.required<std::string>("lastScanAt");
  // Signed 64-bit, the range of an SQLite integer.
  auto file_count = a.required<std::int64_t>("fileCount");
  if (!a) return a.failure();
  return on_app_db(call, [=](database::Connection& db) {
    return update_directory_scan_stats(db, id, last_scan_at, file_count);
  });
}

CommandResult delete_directory_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  if (!a) return a.failure();
  return on_app_db(call, [=](database::Connection& db) { return delete_directory_row(db, id); });
}

CommandResult scan_directory_command(Invocation& call) {
  framework::ArgReader a(call);
  // Filled by position: the two booleans would swap without a compile error if the members of
  // `ScanOptions` were reordered.
  ScanOptions options{a.required<std::string>("directoryPath"),
                      a.required<bool>("recursive"),
                      a.required<std::vector<std::string>>("extensions"),
                      a.optional<std::vector<std::string>>("ignoreGlobs"),
                      a.optional<std::uint32_t>("maxDepth"),
                      a.required<bool>("followSymlinks"),
                      a.optional<std::uint64_t>("maxFileSizeBytes")};
  if (!a) return a.failure();
  // The options are moved into the job, which may hold long lists; the local is spent after this.
  return on_blocking_pool(call, [options = std::move(options)] { return scan_directory_files(options); });
}

CommandResult download_blob_command(Invocation& call) {
  framework::ArgReader a(call);
  auto filename = a.required<std::string>("filename");
  auto content = a.required<std::string>("base64Content");
  auto mime = a.required<std::string>("mimeType");
  if (!a) return a.failure();
  // Looked up on the calling thread, and its result goes into the job unchecked.
  auto downloads = base_folder(DOWNLOADS_BASE, call.app->app_data_dir());
  return on_blocking_pool(call, [=] { return download_blob_file(downloads, filename, content, mime); });
}

CommandResult download_to_downloads_command(Invocation& call) {
  framework::ArgReader a(call);
  auto source = a.required<std::string>("sourcePath");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  // `dir` serves twice: to find the downloads folder here, and in the job next to the source path.
  auto downloads = base_folder(DOWNLOADS_BASE, dir);
  return on_blocking_pool(call, [=] { return download_file_to_downloads(dir, downloads, source); });
}

CommandResult open_with_default_app_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("path");
  if (!a) return a.failure();
  return on_blocking_pool(call, [=, dir = call.app->app_data_dir()] { return open_file_with_default_app(dir, path); });
}

}  // namespace

// The command names and argument keys given here are what callers send, so renaming one breaks
// them even though the code still compiles. Each handler keeps its own copy of its keys and
// function, so nothing here has to outlive registration.
void register_file_commands(framework::CommandRouter& router) {
  router.set_handler("upload_file", app_data_job<std::string, std::string, std::string>(
                                        {"fileName", "uploadType", "base64Content"}, upload_file));
  router.set_handler("save_audio_attachment",
                     app_data_job<std::string, std::string, std::string, Bytes, std::string>(
                         {"conversationUuid", "audioId", "source", "fileData", "mimeType"}, save_audio_attachment));
  router.set_handler("save_interpreter_attachment", app_data_job<std::string, std::string, Bytes>(
                                                        {"conversationUuid", "fileName", "fileData"},
                                                        save_interpreter_attachment));
  // Two commands share one reader and differ in the kind of attachment. `kind` is captured by
  // value because the loop variable is gone by the time a call arrives.
  for (auto [name, kind] : {std::pair{"read_audio_attachment", AttachmentKind::Audio},
                            std::pair{"read_interpreter_attachment", AttachmentKind::Interpreter}})
    router.set_handler(name, app_data_job<std::string>({"relativePath"}, [kind](const AppDataDir& dir, const std::string& path) {
                         return read_attachment(dir, path, kind);
                       }));
  router.set_handler("save_python_output_file", app_data_job<std::string, std::string, std::string>(
                                                    {"name", "content", "mimeType"}, save_python_output_file));
  router.set_handler("save_text_file_content",
                     app_data_job<std::string, std::string>({"filePath", "content"}, save_text_file_content));
  router.set_handler("get_text_file_content", app_data_job<std::string>({"filePath"}, get_text_file_content));
  router.set_handler("extract_pdf_text", extract_pdf_command);
  router.set_handler("get_mime_type_from_content", app_data_job<std::string>({"filePath"}, get_mime_type_from_content));
  router.set_outsider_handler("fetch_remote_image", fetch_remote_image_command);
  router.set_handler("read_external_file", blocking_job<std::string>({"filePath"}, read_external_file));
  // `answer_job` needs a result with a value type and an error, so the plain bool is wrapped; a
  // missing file is the value false, not an error.
  router.set_handler("verify_file_exists", blocking_job<std::string>({"filePath"}, [](const std::string& path) {
                       return TextResult<bool>(external_file_exists(path));
                     }));
  router.set_handler("write_external_file",
                     blocking_job<std::string, std::string>({"filePath", "content"}, overwrite_external_file));
  router.set_handler("write_or_create_external_file", write_or_create_external_command);
  router.set_handler("get_text_file_preview",
                     app_data_job<std::string, std::uint64_t>({"filePath", "maxLength"}, get_text_file_preview));
  router.set_handler("delete_conversation_attachments",
                     app_data_job<std::string>({"conversationUuid"}, delete_conversation_attachments));
  router.set_handler("find_generated_message_image_path",
                     app_data_job<std::string>({"imageId"}, find_generated_message_image_path));
  router.set_handler("search_files", search_files_command);
  router.set_handler("refresh_file_index", refresh_index_command);
  router.set_handler("get_file_index_status", index_status_command);
  router.set_handler("invalidate_file_index", invalidate_index_command);
  router.set_handler("prewarm_file_index", prewarm_index_command);
  router.set_handler("list_directory_files", list_directory_command);
  router.set_handler("resize_image", resize_image_command);
  router.set_handler("optimize_image", optimize_image_command);
  router.set_handler("get_image_metadata", image_metadata_command);
  router.set_handler("create_directory", create_directory_command);
  router.set_handler("get_all_directories", get_all_directories_command);
  router.set_handler("update_directory_scan", update_directory_scan_command);
  router.set_handler("delete_directory", delete_directory_command);
  router.set_handler("scan_directory", scan_directory_command);
  router.set_handler("download_blob_file", download_blob_command);
  router.set_handler("download_file_to_downloads", download_to_downloads_command);
  router.set_handler("open_file_with_default_app", open_with_default_app_command);
}

}  // namespace zarvo::commands::files
