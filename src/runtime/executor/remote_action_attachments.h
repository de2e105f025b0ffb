#pragma once
// The files and images of a run's conversation, inlined as "data:" URLs so
// that the automation behind a remote action's webhook can use them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/store/output_items.h"
#include "runtime/store/remote_action_records.h"

namespace zarvo::runtime::executor {

// Every file part naming a local path and every "image_url" part of the
// history, in history order, the first of each id kept. Local copies are read
// only from the data folder's attachment folders; one that cannot be read is
// logged and left out.
store::RuntimeRemoteActionAttachments capture_remote_action_attachments(
    const std::filesystem::path& data_dir, const std::vector<store::OutputItemRecord>& items);

// The last component of `path` (either separator), or `fallback` when it has
// none worth showing.
std::string attachment_file_name(std::string_view path, std::string_view fallback);

}  // namespace zarvo::runtime::executor
