/*
 * Chooses among the references that collect_tool_result_images gathers, which arrive in item
 * order, oldest first. Selection for an edit and delegation both pass them through
 * confine_host_paths, so a refused path is gone before anything is picked or handed over. The two
 * prompt lists pick with newest_first and print the ids by which the model can name a reference
 * later. Each call collects again from the items; no state is kept between calls.
 */
#include "commands/agent/core/image_tools/edit_references.h"

#include <fmt/format.h>

#include "json/members.h"

namespace zarvo::commands::agent::core::image_tools {

namespace {

using runtime::store::OutputItemRecord;

std::string_view source_label(const RuntimeAttachmentRef& ref) {
  switch (ref.kind) {
    // The role is optional, and an absent one compares unequal to "user", so such an image is
    // labelled a conversation image.
    case AttachmentRefKind::ContentImage: return ref.role == "user" ? "user upload" : "conversation image";
    case AttachmentRefKind::AttachedFile: return "attached file";
    case AttachmentRefKind::InterpreterAttachment: return "interpreter attachment";
    case AttachmentRefKind::ToolImage: return "generated image";
  }
  return "attached file";
}

template <class Keep>
std::vector<RuntimeAttachmentRef> newest_first(const std::vector<RuntimeAttachmentRef>& refs, std::size_t limit,
                                               Keep keep) {
  std::vector<RuntimeAttachmentRef> out;
  // The limit counts references kept, not those looked at: with limit 2 and refs A, B, C, D of
  // which only A, B and D pass, the result is D, B.
  for (auto it = refs.rbegin(); it != refs.rend() && out.size() < limit; ++it) {
    if (keep(*it)) out.push_back(*it);
  }
  return out;
}

}  // namespace

std::vector<RuntimeAttachmentRef> confine_host_paths(std::vector<RuntimeAttachmentRef> refs,
                                                     const HostPathFilter& allowed) {
  for (auto& ref : refs) {
    // An empty filter admits nothing, so every host path is dropped. A caller that wants no
    // confinement must skip the call, as select_edit_reference_images does.
    if (!ref.host_path || (allowed && allowed(*ref.host_path))) continue;
    ref.host_path.reset();
    // is_image promises a host path, so it has to fall together with the path.
    ref.is_image = false;
  }
  return refs;
}

std::vector<RuntimeAttachmentRef> select_edit_reference_images(const std::vector<OutputItemRecord>& items,
                                                               std::size_t limit, const HostPathFilter& allowed) {
  if (limit == 0) return {};
  auto refs = collect_tool_result_images(items);
  // Confining comes before the choice, so a refused image in the newest message cannot hide an
  // admitted one in an earlier message.
  if (allowed) refs = confine_host_paths(std::move(refs), allowed);
  std::optional<std::uint64_t> latest_upload;
  for (const auto& r : refs) {
    // The highest item index wins. With user images in items 2 and 7, only those of item 7 are
    // returned, in their original order and up to the limit.
    if (r.is_image && r.role == "user") latest_upload = std::max(latest_upload.value_or(0), r.item_index);
  }
  if (latest_upload) {
    std::vector<RuntimeAttachmentRef> out;
    for (const auto& r : refs) {
      if (out.size() < limit && r.is_image && r.role == "user" && r.item_index == *latest_upload) out.push_back(r);
    }
    return out;
  }
  // Reached only when no user message has an editable image. Every user message counts now, with
  // or without attachments, to find where the current exchange begins.
  std::optional<std::uint64_t> last_user;
  for (std::uint64_t i = 0; i < items.size(); ++i) {
    if (items[i].role == "user") last_user = i;
  }
  if (last_user) {
    auto generated = newest_first(refs, limit, [&](const RuntimeAttachmentRef& r) {
      // With user messages at items 0 and 4 and tool images at 2 and 6, only the one at 6 passes.
      // Were there only the one at 2, the list would be empty and the last step would return it as
      // the newest image of any kind.
      return r.is_image && r.kind == AttachmentRefKind::ToolImage && r.item_index > *last_user;
    });
    if (!generated.empty()) return generated;
  }
  return newest_first(refs, limit, [](const RuntimeAttachmentRef& r) { return r.is_image; });
}

std::optional<std::string> format_image_reference_list(const std::vector<OutputItemRecord>& items, std::size_t limit) {
  if (limit == 0) return std::nullopt;
  auto chosen = newest_first(collect_tool_result_images(items), limit, [](const auto& r) { return r.is_image; });
  if (chosen.empty()) return std::nullopt;
  std::string text = "Available image references for editing:";
  for (const auto& r : chosen) text += fmt::format("\n- id={} {} ({})", r.id, r.name, source_label(r));
  text +=
      "\nUse these ids in zarvo_image_generate.referenceImages when the user refers to a specific prior image.\n"
      "If the user says \"edit this image\" about the latest upload or generated image, omitting ids is acceptable.";
  return text;
}

std::optional<std::string> format_attachment_reference_list(const std::vector<OutputItemRecord>& items,
                                                            std::size_t limit) {
  if (limit == 0) return std::nullopt;
  // A host path is the only condition, so files of any type are listed, while a reference known
  // only by its url is not.
  auto chosen = newest_first(collect_tool_result_images(items), limit, [](const auto& r) { return r.host_path.has_value(); });
  if (chosen.empty()) return std::nullopt;
  std::string text = "Available attachment references:";
  for (const auto& r : chosen) {
    text += fmt::format("\n- id={} kind={} name=\"{}\" mime={} source={} ({})", r.id,
                        r.mime_type.starts_with("image/") ? "image" : "file", r.name, r.mime_type, r.name,
                        source_label(r));
  }
  text +=
      "\nWhen delegating work that depends on one or more attachments, pass the selected ids in "
      "spawn_agent.attachmentRefs. Only explicitly passed attachmentRefs become visible to child agents. Child agents "
      "can pass their visible attachment ids onward the same way.";
  return text;
}

// Entries that are not objects or have no text under the key are skipped, and repeats are kept, so
// positions in the result need not match those in `values`.
std::vector<std::string> collect_json_string_field(const json::Json& values, std::string_view key) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    if (const std::string* text = json::find_string(value, key)) out.push_back(*text);
  }
  return out;
}

std::vector<runtime::scheduler::DelegatableAttachment> delegatable_attachments(const std::vector<OutputItemRecord>& items,
                                                                              const HostPathFilter& allowed) {
  std::vector<runtime::scheduler::DelegatableAttachment> out;
  // The confined list is a temporary that lives for the whole loop and belongs to nobody else, so
  // its strings can be moved out instead of copied.
  for (auto& ref : confine_host_paths(collect_tool_result_images(items), allowed)) {
    runtime::scheduler::DelegatableAttachment a;
    a.id = std::move(ref.id);
    a.name = std::move(ref.name);
    a.mime_type = std::move(ref.mime_type);
    a.url = std::move(ref.url);
    a.host_path = std::move(ref.host_path);
    // Of the four kinds only this one is passed on; tool images, content images and attached files
    // look alike to the receiver.
    a.interpreter_attachment = ref.kind == AttachmentRefKind::InterpreterAttachment;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zarvo::commands::agent::core::image_tools
