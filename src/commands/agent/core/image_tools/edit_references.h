#pragma once
// What is done with a run's attachment references: the images an edit starts
// from when the model names none, the prompt section that lists them, and
// the attachments a parent run may hand to a child.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/image_tools/attachment_refs.h"
#include "runtime/scheduler/child_input.h"

namespace zarvo::commands::agent::core::image_tools {

// The host path as it may be handed on, or none: a path named in stored
// content is only trusted inside the data folder's own attachment folders.
using HostPathFilter = std::function<bool(std::string_view host_path)>;

// The references whose host path `allowed` admits keep it; the others lose
// it and, with it, their being editable images.
std::vector<RuntimeAttachmentRef> confine_host_paths(std::vector<RuntimeAttachmentRef> refs,
                                                     const HostPathFilter& allowed);

// The editable images of the latest user message that has any; else the
// images tools made after the last user message; else the newest of all.
// With `allowed`, an image whose host path it refuses is not editable.
std::vector<RuntimeAttachmentRef> select_edit_reference_images(
    const std::vector<runtime::store::OutputItemRecord>& items, std::size_t limit,
    const HostPathFilter& allowed = nullptr);

// "Available image references for editing:" and one line per image, newest
// first; none when there is nothing to list.
std::optional<std::string> format_image_reference_list(const std::vector<runtime::store::OutputItemRecord>& items,
                                                       std::size_t limit);

// "Available attachment references:" and one line per reference that has a
// host path, newest first, for the model to name in a child's
// attachmentRefs; none when there is nothing to list.
std::optional<std::string> format_attachment_reference_list(
    const std::vector<runtime::store::OutputItemRecord>& items, std::size_t limit);

// The texts under `key` of the objects among `values`, in order.
std::vector<std::string> collect_json_string_field(const json::Json& values, std::string_view key);

// The references as the delegation service sees them; a host path outside
// what `allowed` admits is dropped, so such a reference cannot be delegated.
std::vector<runtime::scheduler::DelegatableAttachment> delegatable_attachments(
    const std::vector<runtime::store::OutputItemRecord>& items, const HostPathFilter& allowed);

}  // namespace zarvo::commands::agent::core::image_tools
