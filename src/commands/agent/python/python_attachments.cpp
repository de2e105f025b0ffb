/*
 * Finds files that earlier Python runs left in the runtime store and turns them into input files
 * for the next run. collect_runtime_python_attachments runs three steps in order: load the stored
 * output items, pick the attachment references out of them, and read the referenced files as
 * base64. Failures of the lookup go back to the caller as an error, while a single file that
 * cannot be used is skipped, with a warning if its path or its reading is at fault. The steps
 * share no state.
 */
#include "commands/agent/python/python_attachments.h"

#include <fmt/format.h>

#include <cerrno>

#include "commands/files/app_paths.h"
#include "commands/files/mime_types.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "json/members.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_executions.h"
#include "util/base64.h"
#include "util/file_access.h"
#include "util/text.h"

namespace zarvo::commands::agent::python {

namespace {

namespace fs = std::filesystem;
namespace store = runtime::store;
using json::Json;

// Answers with trimmed text; a missing member, one that is not a string and a blank one all count
// as nothing.
std::optional<std::string> usable_text(const Json& object, const char* key) {
  const std::string* text = json::find_string(object, key);
  if (!text) return std::nullopt;
  auto trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// "Key A, else key B": B counts only when A is absent.
std::optional<std::string> usable_text_either(const Json& object, const char* first, const char* second) {
  return object.contains(first) ? usable_text(object, first) : usable_text(object, second);
}

void warn(std::string title) {
  dev_logger::push_dev_log(dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System, std::move(title));
}

std::optional<std::string> not_blank(const std::optional<std::string>& text) {
  if (!text || util::trim_unicode(*text).empty()) return std::nullopt;
  return std::string(util::trim_unicode(*text));
}

}  // namespace

std::expected<std::vector<store::OutputItemRecord>, std::string> load_attachment_output_items(
    const PythonToolContext& context, const std::optional<std::string>& fallback_conversation_id) {
  using Out = std::expected<std::vector<store::OutputItemRecord>, std::string>;
  // The store's own open failure already reads "failed to open runtime database: {cause}".
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto thread_items = [&](const std::string& thread_id) -> Out {
    auto items = store::list_output_items_for_thread(*db, thread_id);
    if (!items) {
      return std::unexpected(
          fmt::format("failed to load runtime output items for thread {}: {}", thread_id, items.error().text()));
    }
    return std::move(*items);
  };
  // A call with a tool execution is looked up only through it: if the execution or its run cannot
  // be loaded, the error is returned and the conversation is not tried instead.
  if (auto execution_id = not_blank(context.tool_execution_id)) {
    auto execution = store::get_tool_execution(*db, *execution_id);
    if (!execution) {
      return std::unexpected(
          fmt::format("failed to load runtime tool execution {}: {}", *execution_id, execution.error().text()));
    }
    auto run = store::get_run(*db, execution->run_id);
    if (!run) {
      return std::unexpected(fmt::format("failed to load runtime run {} for attachment lookup: {}", execution->run_id,
                                         run.error().text()));
    }
    // The thread reaches back over earlier runs; a run without one can offer only its own items.
    if (run->thread_id) return thread_items(*run->thread_id);
    auto items = store::list_output_items_for_run(*db, run->id);
    if (!items) {
      return std::unexpected(
          fmt::format("failed to load runtime output items for run {}: {}", run->id, items.error().text()));
    }
    return std::move(*items);
  }
  // The conversation id is used as the thread id. Blank ids count as missing, so the fallback also
  // steps in for an id of spaces.
  auto conversation = not_blank(context.conversation_id);
  if (!conversation) conversation = not_blank(fallback_conversation_id);
  if (!conversation) return std::unexpected(std::string("conversation_id required for attachment lookup"));
  return thread_items(*conversation);
}

std::vector<InterpreterAttachmentRef> collect_interpreter_attachments(
    const std::vector<store::OutputItemRecord>& items) {
  std::vector<InterpreterAttachmentRef> refs;
  std::set<std::string> seen_ids;
  for (const auto& item : items) {
    if (!item.content || !item.content->is_array()) continue;
    for (const auto& part : *item.content) {
      // The default is a Json value, so a "type" that is missing or not a string simply compares
      // unequal.
      if (!part.is_object() || part.value("type", Json()) != "interpreter-attachment") continue;
      auto file = part.find("file");
      if (file == part.end() || !file->is_object()) continue;
      auto host_path = usable_text_either(*file, "hostPath", "host_path");
      // This comes before the id is noted, so an entry without a path does not use up its id for a
      // later, complete one.
      if (!host_path) continue;
      // Without an id of its own an attachment is known by its path.
      const auto id = usable_text(*file, "id").value_or("\x01" + *host_path);
      if (!seen_ids.insert(id).second) continue;
      auto name = usable_text(*file, "name");
      if (!name) {
        auto mime = usable_text_either(*file, "mimeType", "mime_type");
        // The stored MIME type goes before one guessed from the path when a name has to be
        // derived.
        name = files::derive_attachment_file_name(*host_path, "file", mime ? *mime : files::guess_mime_from_path(*host_path));
      }
      // The path is moved away only here, after the id and the name have been built from it.
      refs.push_back({std::move(*name), std::move(*host_path)});
    }
  }
  return refs;
}

std::vector<PythonInputFile> read_interpreter_attachments(const std::vector<InterpreterAttachmentRef>& refs,
                                                          const std::set<std::string>& names_given,
                                                          const fs::path& app_data, std::uint64_t max_bytes) {
  std::vector<PythonInputFile> files;
  std::uint64_t left = max_bytes;
  std::set<std::string> paths_seen;
  for (const auto& ref : refs) {
    if (names_given.contains(ref.name)) continue;
    const std::string text(util::trim_unicode(ref.host_path));
    if (text.empty() || text.starts_with("data:") || text.starts_with("http")) continue;
    // Repeats are found by the stored text, before it is resolved; two spellings of one path both
    // pass.
    if (!paths_seen.insert(text).second) continue;
    const fs::path given(text);
    const fs::path path = given.is_absolute() ? given : app_data / given;
    std::error_code ec;
    // Resolves links and ".." so that the folder check below sees the real place of the file. It
    // also fails for a file that no longer exists, which is then skipped with a warning.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) {
      warn(fmt::format("[ADAPTER] Failed to resolve Python attachment {}: {}", text, ec.message()));
      continue;
    }
    if (!files::is_within_app_data(canonical, app_data)) {
      warn(fmt::format("[ADAPTER] Skipping Python attachment outside app dir: {}", text));
      continue;
    }
    // The checked path is read, not through a final link: one swapped in
    // after the check cannot lead the read outside the folder.
    auto bytes = util::read_regular_file(canonical, left, /*follow_final_link=*/false);
    // A file too large for the rest of the budget is skipped without ending the loop, so later
    // small ones may still fit. With max_bytes 100 and files of 60, 50 and 30 bytes, the first
    // leaves 40, the second is skipped and the third is read, leaving 10.
    if (!bytes && bytes.error().error == EFBIG) {
      warn(fmt::format("[ADAPTER] Skipping Python attachment {}: the call's attachments would pass {} bytes", text,
                       max_bytes));
      continue;
    }
    if (!bytes) {
      warn(fmt::format("[ADAPTER] Failed to read Python attachment {}: {}", text, bytes.error().text));
      continue;
    }
    // The budget counts the bytes as read, not their longer base64 form. The subtraction relies on
    // the read having kept to `left`, as the value is unsigned.
    left -= bytes->size();
    files.push_back(PythonInputFile{ref.name, util::base64_encode(*bytes)});
  }
  return files;
}

std::expected<std::vector<PythonInputFile>, std::string> collect_runtime_python_attachments(
    const framework::AppHandle& app, const PythonToolContext& context,
    const std::vector<PythonInputFile>& files_given) {
  // Files the call brings itself go first: an earlier attachment of the same name is left out.
  std::set<std::string> names_given;
  for (const auto& file : files_given) names_given.insert(file.name);
  auto items = load_attachment_output_items(context, context.conversation_id);
  if (!items) return std::unexpected(items.error());
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(fmt::format("failed to resolve app data dir: {}", app_data.error()));
  return read_interpreter_attachments(collect_interpreter_attachments(*items), names_given, *app_data);
}

}  // namespace zarvo::commands::agent::python
