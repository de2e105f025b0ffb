/*
 * Turns the outcome of a tool call into one JSON record that carries the call id, the tool name
 * and an error flag in two spellings. There are three ways in: a successful answer, an answer in
 * which the tool reports an error, and a call that itself failed, whose McpErrorKind maps to a
 * code and from there to a text for the user. The readers at the end take such a record apart
 * again, so they depend on the keys the builders write. Two environment variables, read anew for
 * each record, decide which text blocks the success and failure builders add.
 */
#include "mcp/mcp_tool_result.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "json/members.h"

namespace zarvo::mcp {

using json::Json;

namespace {

// A variable that is set counts as on only for "1" or "true" in whatever letter case. Another
// value, such as "yes", turns the switch off even where when_unset is true.
bool switch_on(const char* name, bool when_unset) {
  const char* value = std::getenv(name);
  if (!value) return when_unset;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true";
}
bool summary_switch() { return switch_on("ZARVO_MCP_CONTENT_TEXT_SUMMARY", true); }
bool json_switch() { return switch_on("ZARVO_MCP_INCLUDE_JSON_IN_CONTENT", false); }

Json text_item(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// Looks at the first block alone: an image followed by a text block gives nothing here, while
// tool_result_error_text gathers from the whole array.
std::optional<std::string> first_text(const Json* content) {
  if (!content || !content->is_array() || content->empty()) return std::nullopt;
  const Json* text = json::find_member((*content)[0], "text");
  if (text && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

// Tries the places in order and takes the first string: "_msg" in the structured content, "_msg"
// at the top, "_msg" in the structured content under "data", the first text block under "data",
// then the result's own first text block. A "_msg" of another type is passed over, and the closing
// sentence makes sure there is always a summary.
std::string summary_of(const Json& result, const std::string& tool_name) {
  auto string_at = [](const Json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  const Json* structured = json::find_member(result, "structuredContent");
  if (auto s = string_at(structured ? json::find_member(*structured, "_msg") : nullptr)) return *s;
  if (auto s = string_at(json::find_member(result, "_msg"))) return *s;
  const Json* data = json::find_member(result, "data");
  const Json* data_structured = data ? json::find_member(*data, "structuredContent") : nullptr;
  if (auto s = string_at(data_structured ? json::find_member(*data_structured, "_msg") : nullptr)) return *s;
  if (data) {
    const Json* dc = json::find_member(*data, "content");
    if (dc && dc->is_array() && !dc->empty()) {
      if (auto s = first_text(dc)) return *s;
    }
  }
  if (auto s = first_text(json::find_member(result, "content"))) return *s;
  return "Successfully performed \"" + tool_name + "\".";
}

// Objects merge key by key at every depth; whatever else meets, arrays and null included, is
// replaced by the overlay. So {"a":{"x":1,"y":2}} with {"a":{"y":3}} over it becomes
// {"a":{"x":1,"y":3}}.
void merge_json_values(Json& target, const Json& overlay) {
  if (target.is_object() && overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
      if (target.contains(it.key())) merge_json_values(target[it.key()], it.value());
      else target[it.key()] = it.value();
    }
    return;
  }
  target = overlay;
}

}  // namespace

// Edits the result in place and leaves it alone up to the limit. The note takes one of the allowed
// places, so 1500 blocks become the first 999 plus a note that 501 were left out, and 1001 blocks
// lose 2.
void bound_tool_result_content(Json& result) {
  if (!result.is_object()) return;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->size() <= kMaxToolResultBlocks) return;
  // Taken before the erase, because the note needs the original count.
  const std::size_t total = content->size();
  const std::size_t kept = kMaxToolResultBlocks - 1;
  content->erase(content->begin() + static_cast<std::ptrdiff_t>(kept), content->end());
  content->push_back(text_item(fmt::format("[{} more content blocks were left out: the tool returned {}, more than the "
                                           "{} a result carries]",
                                           total - kept, total, kMaxToolResultBlocks)));
}

// When just one side is present it is returned as it stands. With both, the merge works on a copy
// of the tool's meta, and the result wins where they share a key.
std::optional<Json> tool_result_meta(const std::optional<Json>& tool_meta, const std::optional<Json>& result_meta) {
  if (!tool_meta) return result_meta;
  if (!result_meta) return tool_meta;
  Json merged = *tool_meta;
  merge_json_values(merged, *result_meta);
  return merged;
}

Json mcp_tool_success_result(const std::string& tool_name, const std::string& server_id, const std::string& call_id,
                             const Json& result, const std::optional<Json>& tool_meta) {
  const Json* rm = json::find_member(result, "_meta");
  const auto meta = tool_result_meta(tool_meta, rm ? std::optional<Json>(*rm) : std::nullopt);
  const auto summary = summary_of(result, tool_name);
  Json success;
  const Json* structured = json::find_member(result, "structuredContent");
  if (structured && structured->is_object()) {
    success = *structured;
    // The server's own "ok" and "_msg" survive, whereas "action" and "server_id" are overwritten
    // so that they name this call's tool and server.
    if (!success.contains("ok")) success["ok"] = true;
    success["action"] = tool_name;
    success["server_id"] = server_id;
    if (!success.contains("_msg")) success["_msg"] = summary;
  } else {
    // Without a structured object the whole result is kept under "data", an envelope that
    // summary_of can search.
    success = Json{{"_msg", summary}, {"action", tool_name}, {"data", result}, {"ok", true}, {"server_id", server_id}};
  }
  Json content = Json::array();
  if (summary_switch()) content.push_back(text_item(summary));
  // The dump has to happen before success is moved into the record below. With both switches off
  // the content is an empty array.
  if (json_switch()) content.push_back(text_item(json::dump(success)));
  return Json{{"tool_call_id", call_id}, {"tool_name", tool_name},   {"content", std::move(content)},
              {"structuredContent", std::move(success)}, {"_meta", meta ? *meta : Json(nullptr)},
              {"is_error", false},        {"isError", false}};
}

// Keeps the server's fields at the top level and writes the call's own over them. An answer that
// is no object is wrapped first, so "boom" becomes {"rawResult":"boom"} plus the call's fields.
Json mcp_tool_reported_error_result(const std::string& tool_name, const std::string& server_id, const std::string& call_id,
                                    const Json& result, const std::optional<Json>& meta) {
  Json out = result.is_object() ? result : Json{{"rawResult", result}};
  out["tool_call_id"] = call_id;
  out["tool_name"] = tool_name;
  out["server_id"] = server_id;
  out["is_error"] = true;
  out["isError"] = true;
  // Replaces "_meta" whole, without merging; without a meta the server's own stays.
  if (meta) out["_meta"] = *meta;
  return out;
}

// Has no default label, so a compiler that checks enum switches can point out a new kind. The
// kinds that break out share "bad_response".
std::string tool_failure_code(McpErrorKind kind) {
  using K = McpErrorKind;
  switch (kind) {
    case K::AuthRequired:
    case K::InvalidCredentials: return "unauthorized";
    case K::InsufficientScope:
    case K::Forbidden: return "forbidden";
    case K::MethodNotFound: return "method_not_found";
    case K::InvalidParams:
    case K::InvalidRequest: return "invalid_request";
    case K::ResourceNotFound:
    case K::SessionExpired:
    case K::NotFound: return "not_found";
    case K::ToolError: return "tool_error";
    case K::TransportClosed:
    case K::Network: return "network_error";
    case K::Timeout: return "timeout";
    case K::Cancelled: return "cancelled";
    case K::RateLimited: return "rate_limited";
    case K::ServerError: return "server_error";
    case K::Configuration:
    case K::RuntimeMissing: return "configuration";
    case K::OAuthDiscoveryFailed:
    case K::ProtocolVersionMismatch:
    case K::UrlElicitationRequired:
    case K::UnexpectedResponse:
    case K::BadContentType:
    case K::DecodeError:
    case K::Unknown: break;
  }
  return "bad_response";
}

// Codes with a sentence of their own hide the technical message. The others, such as "not_found"
// or "bad_response", end in the last line, which appends it.
std::string tool_failure_user_message(const std::string& code, const std::string& tool_name, const std::string& message) {
  const std::string quoted = "\"" + tool_name + "\"";
  if (code == "unauthorized") return "Authorization required for " + quoted + ". Please sign in and try again.";
  if (code == "forbidden") return "Permission denied for " + quoted + ". Check access and try again.";
  if (code == "network_error")
    return "Could not reach the server for " + quoted + ". Check your connection or that the server is running.";
  if (code == "timeout") return "The " + quoted + " request timed out. Please try again.";
  if (code == "cancelled") return "The " + quoted + " request was cancelled.";
  if (code == "rate_limited") return "Too many requests while running " + quoted + ". Please wait and try again.";
  if (code == "server_error") return "The server had an issue while running " + quoted + ". Please try again later.";
  return "Failed to perform " + quoted + ": " + message;
}

// The user's text goes into "_msg" and the technical one into "error", where
// tool_result_failure_text finds it if the content holds no text.
Json mcp_tool_error_result(const std::string& tool_name, const std::string& server_id, const std::string& call_id,
                           const ToolFailure& failure) {
  const auto user_message = tool_failure_user_message(failure.code, tool_name, failure.message);
  Json object{{"_msg", user_message},         {"action", tool_name},   {"code", failure.code},
              {"error", failure.message},     {"error_report", failure.error_report},
              {"ok", false},                  {"server_id", server_id}};
  Json content = Json::array();
  if (summary_switch()) content.push_back(text_item(user_message));
  if (json_switch()) content.push_back(text_item(json::dump(object)));
  return Json{{"tool_call_id", call_id}, {"tool_name", tool_name}, {"content", std::move(content)},
              {"structuredContent", std::move(object)}, {"_meta", nullptr}, {"is_error", true}, {"isError", true}};
}

// The first key present decides, even with a wrong type: {"isError":"true","is_error":true} gives
// false.
bool tool_result_is_error(const Json& result) {
  if (!result.is_object()) return false;
  for (const char* key : {"isError", "is_error"}) {
    if (auto it = result.find(key); it != result.end()) return it->is_boolean() && it->get<bool>();
  }
  return false;
}

// With the summary switch on, a record from mcp_tool_error_result already has a text block, so the
// user's sentence is returned and "error" is not reached.
std::string tool_result_failure_text(const Json& result) {
  if (auto text = tool_result_error_text(result)) return *text;
  const Json* structured = json::find_member(result, "structuredContent");
  const Json* error = structured ? json::find_member(*structured, "error") : nullptr;
  if (error && error->is_string() && !error->get_ref<const std::string&>().empty()) return error->get<std::string>();
  return "Tool reported an error";
}

std::optional<std::string> tool_result_error_text(const Json& result) {
  const Json* content = json::find_member(result, "content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string text;
  for (const auto& item : *content) {
    const Json* t = json::find_member(item, "text");
    if (!t || !t->is_string()) continue;
    // The separator is added only after some text, so leading empty items leave no blank line: "",
    // "a", "b" gives "a", a newline, "b".
    if (!text.empty()) text += "\n";
    text += t->get<std::string>();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace zarvo::mcp
