/*
 * Converts single conversation parts into the Json content blocks of an Anthropic message. Each
 * function builds one block and keeps no state; ordering blocks and grouping them into messages is
 * left to the callers. The converters that take a ContentPart return nothing for a kind they do
 * not handle, which lets callers loop over mixed parts and keep what comes back.
 */
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"

#include <fmt/format.h>

#include "commands/agent/providers/tool_result.h"

namespace zarvo::providers::anthropic {

using json::Json;

namespace {

// The media type told by the first bytes of base64 image data; the caller's
// type when the data is too short or unknown.
std::string sniff_media_type(std::string_view data, const std::string& fallback) {
  // Seven characters or fewer fall back even when a prefix would match: "/9j/AAA" keeps the
  // caller's type.
  if (data.size() <= 7) return fallback;
  if (data.size() >= 11 && data.starts_with("iVBORw0KGgo")) return "image/png";
  if (data.starts_with("/9j/")) return "image/jpeg";
  if (data.starts_with("R0lGODlh") || data.starts_with("R0lGODdh")) return "image/gif";
  if (data.starts_with("UklGR")) return "image/webp";
  return fallback;
}

}  // namespace

Json ephemeral_cache_control() { return Json{{"type", "ephemeral"}}; }

Json image_block(const ImagePart& image) {
  std::string_view url = image.image_url;
  // Anything that is not a data URL is handed over as a link for the service to fetch, with no
  // media type attached.
  if (!url.starts_with("data:")) {
    return Json{{"type", "image"}, {"source", Json{{"type", "url"}, {"url", image.image_url}}}};
  }
  // The payload is the text between the first comma and the next one; the
  // header's declared type is not trusted, the bytes decide.
  std::string_view data;
  // "data:image/png;base64,AAAA,x" yields "AAAA". Without a comma the data stays empty, and the
  // media type is then the one in image.media_type.
  if (auto comma = url.find(','); comma != std::string_view::npos) {
    data = url.substr(comma + 1);
    if (auto next = data.find(','); next != std::string_view::npos) data = data.substr(0, next);
  }
  return Json{{"type", "image"},
              {"source", Json{{"type", "base64"},
                              {"media_type", sniff_media_type(data, image.media_type)},
                              {"data", std::string(data)}}}};
}

Json tool_use_block(const ToolCallPart& call) {
  return Json{{"type", "tool_use"},
              {"id", call.tool_call_id},
              {"name", call.tool_name},
              {"input", canonicalize_json_value(call.input)}};
}

Json thinking_block(const std::string& thinking, const std::optional<std::string>& signature) {
  Json block{{"type", "thinking"}, {"thinking", thinking}};
  // The key is left out when there is no signature, rather than sent as null.
  if (signature) block["signature"] = *signature;
  return block;
}

Json redacted_thinking_block(const std::string& data) { return Json{{"type", "redacted_thinking"}, {"data", data}}; }

std::optional<Json> user_part_to_anthropic_block(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) return Json{{"type", "text"}, {"text", text->text}};
  if (const auto* image = std::get_if<ImagePart>(&part)) return image_block(*image);
  return std::nullopt;
}

std::optional<Json> tool_result_part_to_anthropic_block(const ContentPart& part) {
  const auto* result = std::get_if<ToolResultPart>(&part);
  if (!result) return std::nullopt;
  // The payload is sent as one string of serialized JSON, not as a list of blocks. Code that
  // searches blocks must therefore look in "content" as well as in "text".
  return Json{{"type", "tool_result"},
              {"tool_use_id", result->tool_call_id},
              {"content", canonical_json_string(build_tool_result_payload(*result))},
              {"is_error", result->is_error}};
}

// The id must be that of the unanswered tool_use block, because the API pairs results with calls
// by id. The error flag and the text tell the model that the call gave no usable output.
Json interrupted_tool_result_block(std::string_view tool_use_id, std::string_view tool_name) {
  return Json{{"type", "tool_result"},
              {"tool_use_id", std::string(tool_use_id)},
              {"content", fmt::format("Error: Tool execution for '{}' was interrupted or did not complete.", tool_name)},
              {"is_error", true}};
}

}  // namespace zarvo::providers::anthropic
