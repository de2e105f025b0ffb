#include "commands/files/file_commands.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "commands/files/attachments.h"
#include "commands/files/base_folders.h"
#include "commands/files/external_files.h"
#include "commands/files/file_index_manager.h"
#include "commands/files/mime_types.h"
#include "commands/files/remote_image.h"
#include "commands/files/stored_files.h"
#include "commands/files/text_extract.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/managed_state.h"

namespace zarvo::commands::files {

using framework::CommandResult;
using framework::Invocation;

namespace {

// File work runs on the blocking pool; a job that throws ends as
// "Task error: " and its description.
template <class F>
CommandResult on_blocking_pool(Invocation& call, F fn) {
  using Result = decltype(fn());
  Result result = [&]() -> Result {
    try {
      return call.app->runtime().spawn_blocking(std::move(fn)).get();
    } catch (const std::exception& ex) {
      return std::unexpected(fmt::format("Task error: {}", ex.what()));
    }
  }();
  if (!result) return framework::fail(std::move(result.error()));
  if constexpr (std::is_void_v<typename Result::value_type>) {
    return framework::ok_null();
  } else {
    return framework::ok_value(*result);
  }
}

CommandResult upload_file_command(Invocation& call) {
  framework::ArgReader a(call);
  auto name = a.required<std::string>("fileName");
  auto type = a.required<std::string>("uploadType");
  auto content = a.required<std::string>("base64Content");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return upload_file(dir, name, type, content); });
}

CommandResult save_audio_command(Invocation& call) {
  framework::ArgReader a(call);
  auto conversation = a.required<std::string>("conversationUuid");
  auto audio_id = a.required<std::string>("audioId");
  auto source = a.required<std::string>("source");
  auto data = a.required<Bytes>("fileData");
  auto mime = a.required<std::string>("mimeType");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=, data = std::move(data)] {
    return save_audio_attachment(dir, conversation, audio_id, source, data, mime);
  });
}

CommandResult save_interpreter_command(Invocation& call) {
  framework::ArgReader a(call);
  auto conversation = a.required<std::string>("conversationUuid");
  auto name = a.required<std::string>("fileName");
  auto data = a.required<Bytes>("fileData");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=, data = std::move(data)] {
    return save_interpreter_attachment(dir, conversation, name, data);
  });
}

CommandResult read_attachment_command(Invocation& call, AttachmentKind kind) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("relativePath");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return read_attachment(dir, path, kind); });
}

CommandResult save_python_output_command(Invocation& call) {
  framework::ArgReader a(call);
  auto name = a.required<std::string>("name");
  auto content = a.required<std::string>("content");
  auto mime = a.required<std::string>("mimeType");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return save_python_output_file(dir, name, content, mime); });
}

CommandResult save_text_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto content = a.required<std::string>("content");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return save_text_file_content(dir, path, content); });
}

CommandResult get_text_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return get_text_file_content(dir, path); });
}

CommandResult extract_pdf_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto base = a.optional<int>("baseDir");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=]() -> TextResult<std::string> {
    std::filesystem::path target{path};
    if (base == APP_DATA_BASE) {
      auto resolved = resolve_app_data_relative_path(dir, path);
      if (!resolved) return std::unexpected(resolved.error());
      target = *resolved;
    } else if (base) {
      auto resolved = resolve_in_base_folder(path, *base, dir);
      if (!resolved) return std::unexpected(resolved.error());
      target = *resolved;
    }
    return extract_pdf_text_at(target);
  });
}

// The directory checks of the index commands, by metadata through links.
std::optional<std::string> directory_problem(const std::string& directory, bool must_be_directory) {
  std::error_code ec;
  auto status = std::filesystem::status(directory, ec);
  if (ec || !std::filesystem::exists(status)) return "Directory does not exist: " + directory;
  if (must_be_directory && !std::filesystem::is_directory(status)) return "Path is not a directory: " + directory;
  return std::nullopt;
}

std::shared_ptr<FileIndexManager> index_manager(Invocation& call) {
  auto manager = call.app->state().get<FileIndexManager>();
  if (!manager) {
    call.app->state().manage(std::make_shared<FileIndexManager>());
    manager = call.app->state().get<FileIndexManager>();
  }
  return manager;
}

CommandResult search_files_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto query = a.required<std::string>("query");
  auto options = a.optional<FileSearchOptions>("options").value_or(FileSearchOptions{});
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, true)) return framework::fail(*problem);
  auto manager = index_manager(call);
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
    return FileIndexStatus{true, (*built)->file_count, 0, false};
  });
}

CommandResult index_status_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  if (!a) return a.failure();
  return framework::ok_value(index_manager(call)->status(directory));
}

CommandResult invalidate_index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  if (!a) return a.failure();
  index_manager(call)->invalidate(directory);
  return framework::ok_null();
}

CommandResult prewarm_index_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto options = a.optional<FileSearchOptions>("options").value_or(FileSearchOptions{});
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, false)) return framework::fail(*problem);
  auto manager = index_manager(call);
  call.app->runtime().spawn_blocking_detached([=] { (void)manager->get_or_build(directory, options); });
  return framework::ok_null();
}

CommandResult list_directory_command(Invocation& call) {
  framework::ArgReader a(call);
  auto directory = a.required<std::string>("directory");
  auto include_hidden = a.required<bool>("includeHidden");
  if (!a) return a.failure();
  if (auto problem = directory_problem(directory, true)) return framework::fail(*problem);
  return on_blocking_pool(call, [=] { return list_directory_entries(directory, include_hidden); });
}

CommandResult mime_type_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return get_mime_type_from_content(dir, path); });
}

CommandResult text_preview_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto max_length = a.required<std::uint64_t>("maxLength");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return get_text_file_preview(dir, path, max_length); });
}

CommandResult delete_attachments_command(Invocation& call) {
  framework::ArgReader a(call);
  auto conversation = a.required<std::string>("conversationUuid");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return delete_conversation_attachments(dir, conversation); });
}

CommandResult find_generated_image_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("imageId");
  if (!a) return a.failure();
  auto dir = call.app->app_data_dir();
  return on_blocking_pool(call, [=] { return find_generated_message_image_path(dir, id); });
}

CommandResult read_external_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  if (!a) return a.failure();
  return on_blocking_pool(call, [=] { return read_external_file(path); });
}

CommandResult verify_exists_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  if (!a) return a.failure();
  return on_blocking_pool(call, [=]() -> TextResult<bool> { return external_file_exists(path); });
}

CommandResult write_external_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto content = a.required<std::string>("content");
  if (!a) return a.failure();
  return on_blocking_pool(call, [=] { return overwrite_external_file(path, content); });
}

CommandResult write_or_create_external_command(Invocation& call) {
  framework::ArgReader a(call);
  auto path = a.required<std::string>("filePath");
  auto content = a.required<std::string>("content");
  auto expected = a.optional<std::string>("expectedHash");
  (void)a.optional<bool>("createBackup");  // accepted; no backup is made
  if (!a) return a.failure();
  return on_blocking_pool(call, [=] { return write_file_with_conflict_check(path, content, expected); });
}

CommandResult fetch_remote_image_command(Invocation& call) {
  framework::ArgReader a(call);
  auto url = a.required<std::string>("url");
  if (!a) return a.failure();
  RemoteFetchPolicy policy;
  // Off unless set: lets the loopback fakes of the tests serve images.
  const char* allow = std::getenv("ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK");
  policy.allow_loopback_for_tests = allow && std::string_view(allow) == "1";
  return on_blocking_pool(call, [=] { return fetch_remote_image(url, policy); });
}

}  // namespace

void register_file_commands(framework::CommandRouter& router) {
  router.set_handler("upload_file", upload_file_command);
  router.set_handler("save_audio_attachment", save_audio_command);
  router.set_handler("save_interpreter_attachment", save_interpreter_command);
  router.set_handler("read_audio_attachment",
                     [](Invocation& call) { return read_attachment_command(call, AttachmentKind::Audio); });
  router.set_handler("read_interpreter_attachment",
                     [](Invocation& call) { return read_attachment_command(call, AttachmentKind::Interpreter); });
  router.set_handler("save_python_output_file", save_python_output_command);
  router.set_handler("save_text_file_content", save_text_command);
  router.set_handler("get_text_file_content", get_text_command);
  router.set_handler("extract_pdf_text", extract_pdf_command);
  router.set_handler("get_mime_type_from_content", mime_type_command);
  router.set_handler("fetch_remote_image", fetch_remote_image_command);
  router.set_handler("read_external_file", read_external_command);
  router.set_handler("verify_file_exists", verify_exists_command);
  router.set_handler("write_external_file", write_external_command);
  router.set_handler("write_or_create_external_file", write_or_create_external_command);
  router.set_handler("get_text_file_preview", text_preview_command);
  router.set_handler("delete_conversation_attachments", delete_attachments_command);
  router.set_handler("find_generated_message_image_path", find_generated_image_command);
  router.set_handler("search_files", search_files_command);
  router.set_handler("refresh_file_index", refresh_index_command);
  router.set_handler("get_file_index_status", index_status_command);
  router.set_handler("invalidate_file_index", invalidate_index_command);
  router.set_handler("prewarm_file_index", prewarm_index_command);
  router.set_handler("list_directory_files", list_directory_command);
}

}  // namespace zarvo::commands::files
