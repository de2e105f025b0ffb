/*
 * Parses a stored attachment column into a count and, on request, the records.
 */
#include "api/runtime_assembly/raw_attachments.h"

namespace zarvo::api {

MessageAttachments read_message_attachments(const std::optional<std::string>& files, bool include_list) {
  MessageAttachments out;
  if (include_list) out.list.emplace();
  if (!files) return out;
  auto value = json::parse_strict(*files);
  if (!value || !value->is_array()) return out;
  auto list = json::read<std::vector<RawAttachment>>(*value);
  if (!list) return out;
  // The count is taken before the list is moved out, after which its size is unspecified.
  out.count = list->size();
  if (include_list) out.list = std::move(*list);
  return out;
}

}  // namespace zarvo::api
