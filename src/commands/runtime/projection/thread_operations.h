#pragma once
// What the thread commands write: the completion acknowledgement, a recorded
// audio clip appended to an output item, and the creation and deletion of a
// thread with its runtime rows and attachment folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_command_inputs.h"
#include "commands/runtime/thread_command_results.h"
#include "commands/runtime/thread_summary_projection.h"
#include "runtime/scheduler/wait_operations.h"

namespace zarvo::commands::runtime::projection {

template <class T>
using OpResult = std::expected<T, std::string>;

OpResult<ThreadCompletionAck> acknowledge_thread_completion(std::string_view thread_id);

// Appends the audio part in one immediate transaction; returns the thread id
// of the item's run (its conversation id when it has none).
OpResult<std::string> append_audio_part_to_output_item(const AppendAudioPartInput& input);

OpResult<ThreadListEntry> create_thread_with_entry(const CreateThreadInput& input);

// The attachment folders of one conversation ("app/attachments/<day>/<id>"
// and "app/message/<day>/<id>" under the data folder) and how many entries
// they hold. The id must be a plain id, every folder must lie inside its
// root and no level from the data folder down may be a link, so nothing
// outside those roots can ever be named.
struct AttachmentFolders {
  std::vector<std::filesystem::path> folders;
  std::uint32_t entry_count = 0;
};
OpResult<AttachmentFolders> find_conversation_attachment_folders(const std::filesystem::path& app_data_dir,
                                                                 std::string_view conversation_id);
// Removes the folders; a failure is reported on the console and passed over.
void remove_conversation_attachment_folders(const std::filesystem::path& app_data_dir, const AttachmentFolders& folders,
                                            std::string_view conversation_id);

bool is_plain_thread_id(std::string_view id);

// The runtime rows and the conversation in one transaction, then (after the
// commit only) the attachment folders.
// Runs of other threads that waited only on the deleted runs are queued to
// resume in the same transaction; `sink` then gets the projections of those
// runs and of the cancelled waits.
OpResult<DeleteThreadResult> delete_thread(const std::filesystem::path& app_data_dir, std::string_view thread_id,
                                           const ::zarvo::runtime::scheduler::ProjectionSink& sink);

}  // namespace zarvo::commands::runtime::projection
