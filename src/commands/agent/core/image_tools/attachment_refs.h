#pragma once
// The images and files a run's output items refer to (what the user sent,
// files attached to messages, Python outputs, images listed in tool
// results), each as one reference with an id that stays the same across
// runs. Only reads: no referenced file is opened.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "commands/files/mime_types.h"
#include "runtime/store/output_items.h"

namespace zarvo::commands::agent::core::image_tools {

using files::derive_attachment_file_name;
using files::guess_mime_from_path;

enum class AttachmentRefKind : std::uint8_t { ContentImage = 0, AttachedFile = 1, InterpreterAttachment = 2, ToolImage = 3 };

struct RuntimeAttachmentRef {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string output_item_id;
  std::string created_at;
  std::optional<std::string> url;
  std::optional<std::string> host_path;
  std::optional<std::string> role;
  std::uint64_t item_index = 0;
  bool is_image = false;  // a host path and an "image/" type
  bool from_tool = false;
  AttachmentRefKind kind = AttachmentRefKind::ContentImage;
};

// One image object or address as stored in content parts.
struct ParsedImageRef {
  std::optional<std::string> id;
  std::optional<std::string> url;        // the address to show it from
  std::optional<std::string> host_path;  // as given
  std::optional<std::string> local_path;
  std::string mime_type;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> provider;
};
std::optional<ParsedImageRef> parse_image_url_ref(const json::Json& value);

// The first key whose value is text that is not blank, trimmed.
std::optional<std::string> first_nonempty_string(const json::Json& object, std::initializer_list<const char*> keys);
std::optional<std::string> data_url_mime_type(std::string_view text);
// prefix + "_" + the path hash of `text`.
std::string fallback_attachment_id(std::string_view prefix, std::string_view text);

std::optional<RuntimeAttachmentRef> tool_image_ref_from_json(const runtime::store::OutputItemRecord& item,
                                                             std::uint64_t index, const json::Json& image);

// Every reference of the items, in item, part and image order; the first of
// two with one id wins.
std::vector<RuntimeAttachmentRef> collect_tool_result_images(const std::vector<runtime::store::OutputItemRecord>& items);

// The older form: image references of a conversation's stored messages.
struct ConversationImageRef {
  std::string id;
  std::string path;
  std::string mime_type;
};
std::vector<ConversationImageRef> conversation_image_refs_from_contents(const std::vector<std::string>& contents);
std::expected<std::vector<ConversationImageRef>, std::string> collect_conversation_image_refs(
    const std::string& conversation_id);

}  // namespace zarvo::commands::agent::core::image_tools
