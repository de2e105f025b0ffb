#include "commands/runtime/projection/thread_operations.h"

#include <system_error>

#include <fmt/format.h>

#include "commands/conversations/conversation_changes.h"
#include "database/app_database.h"
#include "database/transaction.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/thread_list.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/output_items.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/thread_deletion.h"
#include "util/file_access.h"
#include "util/paths.h"
#include "util/time.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace fs = std::filesystem;
namespace rp = zarvo::runtime::projection;
namespace store = zarvo::runtime::store;
using json::Json;



}  // namespace

OpResult<ThreadCompletionAck> acknowledge_thread_completion(std::string_view thread_id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto run = db->query_row(
      "SELECT * FROM runs WHERE (thread_id = ?1 OR conversation_id = ?1) AND status = ?2 AND completed_at IS NOT NULL "
      "ORDER BY completed_at DESC, updated_at DESC, id DESC LIMIT 1",
      store::read_run_row, thread_id, std::string_view("completed"));
  ThreadCompletionAck ack;
  if (!run) {
    if (run.error().kind == database::DbError::Kind::QueryReturnedNoRows) {
      ack.thread_id = std::string(thread_id);
      return ack;
    }
    return std::unexpected(
        fmt::format("failed to load latest completed run for thread {}: {}", thread_id, run.error().text()));
  }
  const std::string completed_at = run->completed_at ? *run->completed_at : run->updated_at;
  auto written = db->execute(
      "UPDATE conversations SET runtime_seen_completed_run_id = ?2, runtime_seen_completed_at = ?3 WHERE uuid = ?1",
      run->conversation_id, run->id, completed_at);
  if (!written) {
    return std::unexpected(fmt::format("failed to acknowledge completed run {} for conversation {}: {}", run->id,
                                       run->conversation_id, written.error().text()));
  }
  ack.thread_id = run->thread_id ? *run->thread_id : std::string(thread_id);
  ack.conversation_id = run->conversation_id;
  ack.completed_run_id = run->id;
  ack.completed_at = completed_at;
  ack.acknowledged = true;
  return ack;
}

OpResult<std::string> append_audio_part_to_output_item(const AppendAudioPartInput& input) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // The streaming executor rewrites the same content: read and write it under
  // one write lock so neither change is lost.
  auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(fmt::format("failed to update output item: {}", tx.error().text()));
  auto item = store::get_output_item(*db, input.output_item_id);
  if (!item) return std::unexpected(fmt::format("output item not found: {}", item.error().text()));
  Json audio = Json::object();
  audio["id"] = input.audio_id;
  audio["source"] = input.source;
  audio["hostPath"] = input.host_path;
  audio["mimeType"] = input.mime_type;
  audio["size"] = input.size;
  audio["duration"] = input.duration ? Json(*input.duration) : Json(nullptr);
  audio["transcription"] = input.transcription ? Json(*input.transcription) : Json(nullptr);
  Json part{{"type", "audio"}, {"audio", std::move(audio)}};
  // A list gets the part at its end; a bare text or single part becomes the
  // list of its parts first, so nothing already shown is lost.
  Json content = Json::array();
  if (item->content && item->content->is_array()) {
    content = *item->content;
  } else if (item->content) {
    for (auto& p : zarvo::runtime::projection::parse_content_parts(*item->content)) content.push_back(std::move(p));
  }
  content.push_back(std::move(part));
  auto updated =
      store::update_output_item_content(*db, item->id, content, item->output_text, item->summary, item->provider_payload);
  if (!updated) return std::unexpected(fmt::format("failed to update output item: {}", updated.error().text()));
  auto run = store::get_run(*db, item->run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run for output item: {}", run.error().text()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(fmt::format("failed to update output item: {}", committed.error().text()));
  }
  return run->thread_id ? *run->thread_id : run->conversation_id;
}

OpResult<ThreadListEntry> create_thread_with_entry(const CreateThreadInput& input) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // The row and its resources are stored together: a thread whose resources
  // failed to save would otherwise stay behind without them.
  auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  conversations::NewConversation c;
  c.name = input.name;
  c.assistant_uuid = input.assistant_uuid;
  c.parent_uuid = input.parent_uuid;
  auto created = conversations::insert_conversation(*db, c);
  if (!created) return std::unexpected(created.error());
  const std::string uuid = created->uuid;
  if (input.active_resources_json) {
    auto written = db->execute("UPDATE conversations SET active_resources = ?2 WHERE uuid = ?1", uuid,
                               *input.active_resources_json);
    if (!written) return std::unexpected(fmt::format("failed to persist runtime thread resources: {}", written.error().text()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
  auto entry = rp::build_thread_list_entry(uuid);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(fmt::format("failed to project created runtime thread {}", uuid));
  return std::move(**entry);
}

bool is_plain_thread_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

OpResult<AttachmentFolders> find_conversation_attachment_folders(const fs::path& app_data_dir,
                                                                 std::string_view conversation_id) {
  if (!is_plain_thread_id(conversation_id)) {
    return std::unexpected(fmt::format("invalid thread id for attachment deletion: {:?}", conversation_id));
  }
  AttachmentFolders out;
  // A real folder at every level, from the data folder down: a link planted
  // on the way (the area, a day) would have the thread's deletion count and
  // remove a folder of the same name wherever it points.
  auto real_folder = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
  };
  if (!real_folder(app_data_dir / "app")) return out;
  for (const char* area : {"attachments", "message"}) {
    const fs::path root = app_data_dir / "app" / area;
    std::error_code ec;
    if (!real_folder(root)) continue;
    for (const auto& day : fs::directory_iterator(root, ec)) {
      std::error_code day_ec;
      if (!real_folder(day.path())) continue;
      const fs::path folder = day.path() / std::string(conversation_id);
      if (!real_folder(folder) || !util::lies_inside(root, folder)) continue;
      for (auto it = fs::recursive_directory_iterator(folder, day_ec); !day_ec && it != fs::recursive_directory_iterator();
           it.increment(day_ec)) {
        ++out.entry_count;
      }
      out.folders.push_back(folder);
    }
  }
  return out;
}

void remove_conversation_attachment_folders(const fs::path& app_data_dir, const AttachmentFolders& folders,
                                            std::string_view conversation_id) {
  for (const auto& folder : folders.folders) {
    // From the data folder's root without following a link: one swapped in
    // since the folders were listed loses the link, never what it points to.
    auto removed = util::remove_tree_beneath(app_data_dir, folder.lexically_relative(app_data_dir));
    if (!removed && !removed.error().missing()) {
      fmt::print(stderr, "[Attachments] Failed to delete conversation dir {}: {}\n", folder.string(),
                 removed.error().text);
    }
  }
  fmt::print(stderr, "[Attachments] Deleted {} files for conversation {}\n", folders.entry_count, conversation_id);
}

OpResult<DeleteThreadResult> delete_thread(const fs::path& app_data_dir, std::string_view thread_id,
                                           const ::zarvo::runtime::scheduler::ProjectionSink& sink) {
  auto folders = find_conversation_attachment_folders(app_data_dir, thread_id);
  if (!folders) return std::unexpected(folders.error());
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // Reads come before the writes: a deferred transaction would fail at once
  // beside another writer instead of waiting for it.
  auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  const auto now = util::now_rfc3339();
  auto deleted = store::delete_thread_runtime_rows(*db, thread_id, now);
  if (!deleted) return std::unexpected(deleted.error().text());
  // Other threads' waits on the deleted runs were cancelled: record each.
  for (const auto& wait : deleted->cancelled_foreign_waits) {
    store::NewRuntimeEvent event;
    event.id = store::new_runtime_id("evt");
    event.aggregate_type = store::aggregate::WAIT;
    event.aggregate_id = wait.id;
    event.category = store::EVENT_CATEGORY_DOMAIN;
    event.type = store::event_type::WAIT_CANCELLED;
    event.created_at = now;
    event.run_id = wait.run_id;
    event.payload = json::Json{{"waitId", wait.id}, {"kind", wait.kind}, {"resolution", wait.resolution_payload.value_or(json::Json())}};
    if (auto appended = store::append_runtime_event(*db, event); !appended) {
      return std::unexpected(appended.error().text());
    }
  }
  // A run that waited only on the deleted runs would wait for ever: it goes
  // back to the queue and its executor reads the cancelled wait.
  auto released =
      ::zarvo::runtime::scheduler::release_runs_of_cancelled_waits(*db, deleted->cancelled_foreign_waits, now);
  if (!released) return std::unexpected(released.error());
  if (auto rows = conversations::delete_conversation_rows(*db, std::string(thread_id)); !rows) {
    return std::unexpected(rows.error());
  }
  if (auto stamps = store::delete_thread_view_rows(*db, thread_id); !stamps) {
    return std::unexpected(stamps.error().text());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
  // The deleted rows' texts must not outlive them in the parsed-column cache.
  store::forget_parsed_column_texts();
  // Files go only once the rows are gone for good: a failed transaction
  // leaves the thread whole.
  remove_conversation_attachment_folders(app_data_dir, *folders, thread_id);
  // A deleted run's stream would otherwise run on to its end, paid for and
  // written nowhere.
  for (const auto& attempt : deleted->running_attempt_ids) {
    ::zarvo::runtime::scheduler::attempt_tokens().cancel(attempt);
  }
  if (!released->empty()) ::zarvo::runtime::scheduler::notify_work_queued();
  ::zarvo::runtime::scheduler::ProjectionTargets targets;
  for (const auto& run : *released) {
    if (run.thread_id) targets.thread_ids.push_back(*run.thread_id);
    targets.run_ids.push_back(run.id);
  }
  for (const auto& wait : deleted->cancelled_foreign_waits) targets.wait_ids.push_back(wait.id);
  if (sink) sink("runtime_delete_thread", targets);
  return DeleteThreadResult{std::string(thread_id), deleted->run_count, folders->entry_count};
}

}  // namespace zarvo::commands::runtime::projection
