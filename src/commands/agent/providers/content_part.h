#pragma once
// Content parts: the pieces of a conversation turn as the provider adapters see
// them, with their JSON writer and the lenient reader used for stored turns.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "json/json.h"
#include "json/writer.h"

namespace zarvo::providers {

struct TextPart {
  std::string text;
  std::optional<std::string> thought_signature;
  bool operator==(const TextPart&) const = default;
};

struct ImagePart {
  std::string image_url;  // a web URL, a data URL or a local path, as supplied
  std::string media_type;
  std::optional<std::string> thought_signature;
  bool operator==(const ImagePart&) const = default;
};

struct FilePart {
  std::string file_url;  // a provider file id, a data URL, a URL or a local path
  std::string media_type;
  std::optional<std::string> thought_signature;
  bool operator==(const FilePart&) const = default;
};

struct ToolCallPart {
  std::string tool_call_id;
  std::string tool_name;
  json::Json input;
  std::optional<std::string> thought_signature;
  bool operator==(const ToolCallPart&) const = default;
};

struct ToolResultPart {
  std::string tool_call_id;
  std::string tool_name;
  json::Json output;
  bool is_error = false;
  std::optional<std::string> thought_signature;
  bool operator==(const ToolResultPart&) const = default;
};

struct ThinkingPart {
  std::string thinking;
  std::optional<std::string> signature;
  bool operator==(const ThinkingPart&) const = default;
};

struct RedactedThinkingPart {
  std::string data;  // opaque, kept exactly as the provider returned it
  bool operator==(const RedactedThinkingPart&) const = default;
};

using ContentPart =
    std::variant<TextPart, ImagePart, FilePart, ToolCallPart, ToolResultPart, ThinkingPart, RedactedThinkingPart>;

// The attached-file object the reader accepts under "file"; never written.
struct FileObject {
  std::optional<std::string> path;
  std::optional<std::string> content;
  std::optional<std::string> blob_url;
  std::string mime_type;
};

// Writes the part's one fixed shape: "type" first, then the variant's keys.
void write_content_part(json::JsonWriter& w, const ContentPart& part);
// Compact JSON text in declared key order.
std::string content_part_text(const ContentPart& part);
// The compact text indented two spaces per level, keys in the same order.
std::string content_part_indented_text(const ContentPart& part);
// The same members as an in-memory value (keys sorted, as every Json object).
json::Json serialize_content_part(const ContentPart& part);
// The texts of the text parts, joined by an empty line.
std::string joined_text_parts(const std::vector<ContentPart>& parts);

// Reads a part from its object or array form; accepts alias keys and tags, the
// image-URL form and an attached-file object. The error names the offending
// key or tag.
std::expected<ContentPart, std::string> deserialize_content_part(const json::Json& value);

}  // namespace zarvo::providers
