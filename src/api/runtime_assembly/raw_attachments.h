#pragma once
// The attachments of a stored message, as its "files" column holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::api {

struct RawAttachment {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> type;
  std::optional<std::string> transcription;
};

struct MessageAttachments {
  std::uint64_t count = 0;
  std::optional<std::vector<RawAttachment>> list;  // only when asked for
};

// Never fails: a column that is NULL or does not read as a list of
// attachments counts as none.
MessageAttachments read_message_attachments(const std::optional<std::string>& files, bool include_list);

}  // namespace zarvo::api

template <>
struct zarvo::json::Record<zarvo::api::RawAttachment> {
  using T = zarvo::api::RawAttachment;
  static constexpr auto layout =
      record<T>("RawAttachment", field("id", &T::id), field("name", &T::name), field("mimeType", &T::mime_type),
                field("size", &T::size), field("type", &T::type), field("transcription", &T::transcription));
};
