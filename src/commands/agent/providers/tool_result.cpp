/*
 * Turns the output of a tool call into one normalised JSON payload and, for chat completions, into
 * a tool message that carries the payload as text. build_tool_result_payload first settles whether
 * the result is an error, then lets success_path or failure_path fill the payload, and adds server
 * id and meta around them. Members are looked up in camelCase and snake_case alike. On the way
 * sanitize_tool_value swaps file review snapshots in structured data for small markers, and the
 * failure path drops error texts that only repeat one another. The functions share no state; the
 * paths write into the payload they are handed.
 */
#include "commands/agent/providers/tool_result.h"

#include "commands/agent/providers/json_access.h"

#include <vector>

#include "util/text.h"

namespace zarvo::providers {

namespace {

using json::Json;

// "content" or, when absent, "contents" (and alike for the other pairs).
const Json* find_either(const Json& o, std::string_view first, std::string_view second) {
  if (const Json* v = find_member(o, first)) return v;
  return find_member(o, second);
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. "é" is C3
// A9: C3 & C0 gives C0 and counts, A9 & C0 gives 80 and does not, so the result is 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The marker keeps the length of the text it stands for, so a reader can still tell how much was
// left out. A value that is not a string reports 0 chars.
Json review_snapshot_marker(const Json& value) {
  Json marker = Json::object();
  marker["omitted"] = true;
  marker["reason"] = "ui_only_file_review_snapshot";
  marker["chars"] = value.is_string() ? char_count(value.get_ref<const std::string&>()) : 0;
  return marker;
}

bool is_review_snapshot_key(std::string_view key) {
  return key == "baseContent" || key == "base_content" || key == "proposedContent" || key == "proposed_content";
}

// Copies recursively and swaps the value under a snapshot key for its marker at any depth. The key
// alone decides, so an object or array under such a key is dropped whole, while the same text
// under another key passes unchanged.
Json sanitize_tool_value(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sanitize_tool_value(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      out[it.key()] = is_review_snapshot_key(it.key()) ? review_snapshot_marker(*it) : sanitize_tool_value(*it);
    }
    return out;
  }
  return v;
}

// Gives the form in which error texts are compared: outer blanks go, then one leading "Error:" or
// "ERROR:", then the blanks after it. " Error: disk full " becomes "disk full", but "Error: Error:
// x" keeps its second prefix.
std::string normalise_error_text(std::string_view text) {
  auto t = util::trim_unicode(text);
  if (t.size() > 5 && (t.starts_with("Error:") || t.starts_with("ERROR:"))) {
    t = t.substr(6);
    // This must be a view into the same characters as t, because the distance between the two data
    // pointers is used as the number of leading blanks. For " disk full" that distance is 1.
    auto trimmed = util::trim_unicode(t);
    // Trim the start only.
    t = t.substr(static_cast<std::size_t>(trimmed.data() - t.data()));
  }
  return std::string(t);
}

bool same_error_text(std::string_view a, std::string_view b) { return normalise_error_text(a) == normalise_error_text(b); }

// "message" decides as soon as it is there: when it holds something other than a string the answer
// is nothing, and "error" is not tried.
std::optional<std::string> error_message_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    if (const Json* m = find_member(v, "message")) return m->is_string() ? std::optional(m->get<std::string>()) : std::nullopt;
    if (const Json* e = find_member(v, "error")) return e->is_string() ? std::optional(e->get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

// Integers and floats never compare equal (1 differs from 1.0).
bool strict_equal(const Json& a, const Json& b) {
  // Numbers are handled before the type check, since signed and unsigned integers have different
  // type() values and would otherwise differ even when both hold 1.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  // Arrays and objects are walked by hand because a plain == on them would treat a nested 1 and
  // 1.0 as equal.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strict_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Two errors are the same when their values match or when both carry a text that normalises alike:
// "Error: disk full" equals {"message": "disk full"}. Blank messages never match here, so two
// empty errors are the same only by value.
bool same_error_value(const Json& a, const Json& b) {
  if (strict_equal(a, b)) return true;
  auto ma = error_message_of(a);
  auto mb = error_message_of(b);
  return ma && mb && !is_blank(*ma) && !is_blank(*mb) && same_error_text(*ma, *mb);
}

// Does nothing without a text to compare with, and leaves the member in place when it is not a
// string.
void remove_if_same_text(Json& o, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  if (const Json* v = find_member(o, key); v && v->is_string() && same_error_text(v->get_ref<const std::string&>(), *text))
    o.erase(std::string(key));
}

std::optional<Json> copy_structured_content(const Json& r) {
  if (const Json* s = find_either(r, "structuredContent", "structured_content")) return sanitize_tool_value(*s);
  return std::nullopt;
}

// Merges meta from three places in rising or falling priority: the result's own "meta" is copied
// first, the structured content's "meta" only fills keys still free, and the output counters are
// written last and replace an entry of the same name. Nothing is returned for an empty merge,
// which keeps "meta" out of the payload.
std::optional<Json> collect_tool_result_meta(const Json& r) {
  Json meta = Json::object();
  if (const Json* m = find_member(r, "meta"); m && m->is_object()) {
    for (auto it = m->begin(); it != m->end(); ++it) meta[it.key()] = sanitize_tool_value(*it);
  }
  if (const Json* s = find_either(r, "structuredContent", "structured_content")) {
    if (const Json* m = find_member(*s, "meta"); m && m->is_object()) {
      for (auto it = m->begin(); it != m->end(); ++it)
        if (!meta.contains(it.key())) meta[it.key()] = sanitize_tool_value(*it);
    }
  }
  static constexpr std::array<std::array<std::string_view, 2>, 4> counters{{{"stdoutTruncated", "stdout_truncated"},
                                                                            {"stderrTruncated", "stderr_truncated"},
                                                                            {"stdoutBytes", "stdout_bytes"},
                                                                            {"stderrBytes", "stderr_bytes"}}};
  // Both spellings end under the snake_case name: {"stdoutBytes": 12} gives meta {"stdout_bytes":
  // 12}.
  for (const auto& [camel, snake] : counters) {
    if (const Json* v = find_either(r, camel, snake)) meta[std::string(snake)] = *v;
  }
  if (meta.empty()) return std::nullopt;
  return meta;
}

// The first of `keys` holding text decides: its text when not blank, else nothing.
std::optional<std::string> first_text(const Json& r, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = find_member(r, key);
    if (!v || !v->is_string()) continue;
    if (is_blank(v->get_ref<const std::string&>())) return std::nullopt;
    return v->get<std::string>();
  }
  return std::nullopt;
}

// Brings an error of any type into object form. A string becomes "message" and borrows code, type
// and hint from the surrounding result; an object keeps its members; anything else is dumped as
// text, so 42 gives the message "42". "details" carries the sanitised result unless an error
// object brings its own.
Json structure_result_error(const Json& e, const Json& r) {
  if (e.is_string()) {
    Json out = Json::object();
    out["message"] = e;
    if (auto code = first_text(r, {"code", "error_code", "errorCode"})) out["code"] = *code;
    if (auto type = first_text(r, {"type", "error_type", "errorType"})) out["type"] = *type;
    if (auto hint = first_text(r, {"hint", "suggestion"})) out["suggestions"] = Json::array({*hint});
    out["details"] = sanitize_tool_value(r);
    return out;
  }
  if (e.is_object()) {
    Json out = e;
    if (!out.contains("details")) out["details"] = sanitize_tool_value(r);
    return out;
  }
  Json out = Json::object();
  out["message"] = json::dump(e);
  out["details"] = sanitize_tool_value(r);
  return out;
}

// The answer is an array in all three cases, so callers can store it as "content" without a
// further check. An array is taken as it is, without looking at its items.
Json content_items(const Json& v) {
  if (v.is_string()) return Json::array({Json{{"type", "text"}, {"text", v}}});
  if (v.is_array()) return v;
  return Json::array({Json{{"type", "data"}, {"data", v}}});
}

// Content is taken from the first source that exists: the output itself when it is a string, its
// content member, the content inside "data", and last a message text. With none of these the
// payload gets an empty array.
void success_path(Json& payload, const Json& r) {
  Json content = Json::array();
  if (r.is_string()) {
    content = content_items(r);
  } else if (const Json* c = find_either(r, "content", "contents")) {
    content = content_items(*c);
  } else if (const Json* d = find_member(r, "data"); d && d->is_object() && find_either(*d, "content", "contents")) {
    content = content_items(*find_either(*d, "content", "contents"));
  } else {
    const Json* m = find_member(r, "message");
    // "_msg" is tried only when "message" is missing or not a string. A blank "message" therefore
    // still decides, and the content stays empty.
    if (!m || !m->is_string()) m = find_member(r, "_msg");
    if (m && m->is_string() && !is_blank(m->get_ref<const std::string&>()))
      content = Json::array({Json{{"type", "text"}, {"text", *m}}});
  }
  payload["content"] = std::move(content);
  auto structured = copy_structured_content(r);
  if (structured) payload["structuredContent"] = *structured;
  // An "error" member that is null says there was none (a successful Python
  // run reports `"error": null`).
  auto error_member = [](const Json& o, const char* key) -> const Json* {
    const Json* v = find_member(o, key);
    return v && !v->is_null() ? v : nullptr;
  };
  // May point into the local copy `structured` or into r, so both must stay unchanged until the
  // error has been built below.
  const Json* error_value = nullptr;
  if (structured && structured->is_object()) error_value = error_member(*structured, "error");
  if (!error_value) {
    for (auto key : {"error", "errorMessage", "error_message"})
      if ((error_value = error_member(r, key))) break;
  }
  // An error told by a successful call is reported beside the content; is_error in the payload
  // stays false.
  if (error_value) payload["error"] = structure_result_error(*error_value, r);
  Json raw;
  if (r.is_object()) {
    raw = sanitize_tool_value(r);
    // Removes the spelling that find_either picked above, since its value is already in the
    // payload. If both spellings are present, the second one was not used and stays in the raw
    // output.
    raw.erase(raw.contains("content") ? "content" : "contents");
    raw.erase(raw.contains("structuredContent") ? "structuredContent" : "structured_content");
    raw.erase("_meta");
  } else if (r.is_array()) {
    raw = sanitize_tool_value(r);
  } else {
    raw = r;
  }
  payload["raw_output"] = std::move(raw);
}

void failure_path(Json& payload, const Json& r) {
  const Json* s = find_either(r, "structuredContent", "structured_content");
  // Distinct errors in order of priority, the structured content's first. The front one becomes
  // the main error and the others end as alternates.
  std::vector<Json> candidates;
  if (s && s->is_object())
    if (const Json* e = find_member(*s, "error")) candidates.push_back(*e);
  for (auto key : {"error", "errorMessage", "error_message"}) {
    const Json* v = find_member(r, key);
    if (!v) continue;
    bool same = false;
    // A value that says the same as one already collected is left out, so "error": "x" with
    // "errorMessage": "Error: x" gives one candidate.
    for (const auto& c : candidates) same = same || same_error_value(c, *v);
    if (!same) candidates.push_back(*v);
  }
  std::vector<std::string> lines;
  std::vector<Json> non_text_items;
  const Json* content = find_either(r, "content", "contents");
  if (content && content->is_array()) {
    for (const auto& item : *content) {
      const Json* text = nullptr;
      // A "text" inside the item's "raw" object goes before the item's own "text". If it is not
      // usable text, the item is not searched further and is kept whole among the non-text items.
      if (const Json* raw = find_member(item, "raw"); raw && raw->is_object() && raw->contains("text")) text = find_member(*raw, "text");
      else text = find_member(item, "text");
      if (text && text->is_string() && !is_blank(text->get_ref<const std::string&>()))
        lines.push_back(text->get<std::string>());
      else non_text_items.push_back(item);
    }
  }
  Json error = Json::object();
  bool message_from_lines = false;
  if (!candidates.empty()) {
    // The main error sets the shape: a string becomes the message, an object gives its members,
    // and any other type is kept under "value" and gets the default message further down.
    const Json& primary = candidates.front();
    if (primary.is_string()) {
      error["message"] = primary;
    } else if (primary.is_object()) {
      for (auto it = primary.begin(); it != primary.end(); ++it) error[it.key()] = sanitize_tool_value(*it);
    } else {
      error["value"] = sanitize_tool_value(primary);
    }
    std::optional<std::string> error_text;
    // The text is copied, because erasing "error" below destroys the member it comes from.
    if (const Json* e = find_member(error, "error"); e && e->is_string()) error_text = e->get<std::string>();
    const Json* message = find_member(error, "message");
    if (message && message->is_string()) {
      if (error_text && same_error_text(message->get_ref<const std::string&>(), *error_text)) error.erase("error");
    } else if (error_text) {
      // An object with "error" text but no message text is brought to the common shape: {"error":
      // "timeout", "code": 7} becomes {"message": "timeout", "code": 7}.
      error.erase("error");
      error["message"] = *error_text;
    }
  } else if (!lines.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    error["message"] = joined;
    // Remembered so that the same lines are not listed again as context.
    message_from_lines = true;
  }
  if (!error.contains("message")) error["message"] = "Tool call failed without a textual error message.";
  // Stays empty when the message is not a string; the comparisons with the message below are then
  // skipped.
  std::optional<std::string> m;
  if (const Json* v = find_member(error, "message"); v && v->is_string()) m = v->get<std::string>();

  if (candidates.size() > 1) {
    Json alternates = Json::array();
    std::vector<const Json*> taken;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const Json& c = candidates[i];
      if (same_error_value(candidates.front(), c)) continue;
      bool dup = false;
      for (const Json* t : taken) dup = dup || same_error_value(*t, c);
      if (dup) continue;
      taken.push_back(&c);
      alternates.push_back(sanitize_tool_value(c));
    }
    if (!alternates.empty()) error["alternate_errors"] = std::move(alternates);
  }
  // Text lines that add something to the message are kept as context. With the message "disk
  // full", the lines "Error: disk full" and "path /tmp" leave only "path /tmp". Repeats are found
  // by their normalised form, but the line is stored as it was.
  if (!message_from_lines) {
    Json context = Json::array();
    std::vector<std::string> taken;
    for (const auto& line : lines) {
      if (m && same_error_text(line, *m)) continue;
      auto norm = normalise_error_text(line);
      bool dup = false;
      for (const auto& t : taken) dup = dup || t == norm;
      if (dup) continue;
      taken.push_back(norm);
      context.push_back(line);
    }
    if (!context.empty()) error["context"] = std::move(context);
  }
  // Fills gaps only: what the main error says stays, then the structured content is asked, then
  // the result itself.
  for (auto key : {"code", "action", "type"}) {
    if (error.contains(key)) continue;
    const Json* v = (s && s->is_object()) ? find_member(*s, key) : nullptr;
    if (!v) v = find_member(r, key);
    if (v) error[key] = sanitize_tool_value(*v);
  }
  // Removes from a leftover object what the error already tells. It compares with the members of
  // `error`, so it has to run after the loop above has filled them. A differing value stays, since
  // it is news.
  auto prune = [&](Json& o) {
    for (auto key : {"code", "action", "type"}) {
      if (const Json* v = find_member(o, key); v && error.contains(key) && strict_equal(*v, error[key])) o.erase(key);
    }
    remove_if_same_text(o, "message", m);
    remove_if_same_text(o, "_msg", m);
  };
  Json details = Json::object();
  if (s && s->is_object()) {
    Json left = *s;
    left.erase("error");
    // Only "ok": false goes, as it repeats that the call failed; any other "ok" is kept.
    if (const Json* ok = find_member(left, "ok"); ok && ok->is_boolean() && !ok->get<bool>()) left.erase("ok");
    prune(left);
    if (!left.empty()) details["structured"] = sanitize_tool_value(left);
  } else if (s && !s->is_null()) {
    details["structured"] = sanitize_tool_value(*s);
  }
  if (content && content->is_array() && !non_text_items.empty()) {
    Json items = Json::array();
    for (const auto& item : non_text_items) items.push_back(sanitize_tool_value(item));
    details["content"] = std::move(items);
  }
  if (r.is_object()) {
    // Works on a copy, from which everything with a place of its own is taken out: content,
    // errors, flags, ids and meta. What is left is output that would otherwise be lost.
    Json left = r;
    for (auto key : {"content", "contents", "structuredContent", "structured_content", "error", "errorMessage",
                     "error_message", "isError", "is_error", "tool_call_id", "toolCallId", "tool_name", "toolName",
                     "server_id", "serverId", "_meta", "meta"})
      left.erase(key);
    prune(left);
    if (!left.empty()) details["output"] = sanitize_tool_value(left);
  }
  // The second name is used when the main error brought a "tool_result" member itself, which would
  // be overwritten otherwise.
  if (!details.empty()) error[error.contains("tool_result") ? "mcp_tool_result" : "tool_result"] = std::move(details);
  payload["error"] = std::move(error);
}

// The first of the two keys that holds a string decides; if that string is blank, the other key is
// not tried.
std::optional<std::string> server_id_in(const Json& o) {
  for (auto key : {"server_id", "serverId"}) {
    if (const Json* v = find_member(o, key); v && v->is_string()) {
      if (is_blank(v->get_ref<const std::string&>())) return std::nullopt;
      return v->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

Json build_tool_result_payload(const ToolResultPart& part) {
  const Json& r = part.output;
  bool is_error = part.is_error;
  // The part's own flag can only be strengthened: a result may declare itself an error, but cannot
  // take back an error the part reports. Only a boolean true counts, so the string "true" does
  // not.
  if (!is_error) {
    if (const Json* flag = find_either(r, "isError", "is_error")) is_error = flag->is_boolean() && flag->get<bool>();
  }
  Json payload = Json::object();
  payload["tool_name"] = part.tool_name;
  payload["tool_use_id"] = part.tool_call_id;
  payload["is_error"] = is_error;
  auto server_id = server_id_in(r);
  // The structured content is asked only when the result itself names no usable server id.
  if (!server_id) {
    if (const Json* s = find_either(r, "structuredContent", "structured_content")) server_id = server_id_in(*s);
  }
  if (server_id) payload["server_id"] = *server_id;
  if (is_error) failure_path(payload, r);
  else success_path(payload, r);
  if (auto meta = collect_tool_result_meta(r)) payload["meta"] = std::move(*meta);
  return payload;
}

std::optional<Json> build_tool_result_message(const ContentPart& part) {
  const auto* result = std::get_if<ToolResultPart>(&part);
  if (!result) return std::nullopt;
  Json message = Json::object();
  message["tool_call_id"] = result->tool_call_id;
  message["role"] = "tool";
  // The payload goes in as a string of JSON text, not as a nested object.
  message["content"] = canonical_json_string(build_tool_result_payload(*result));
  return message;
}

Json canonicalize_json_value(const Json& value) {
  // Json objects keep their keys in ascending byte order already; a deep copy
  // is canonical.
  return value;
}

// Whatever json::dump throws is caught and answered with an empty object, so callers get parsable
// JSON and no exception, at the price of losing the value silently.
std::string canonical_json_string(const Json& value) {
  try {
    return json::dump(value);
  } catch (...) {
    return "{}";
  }
}

}  // namespace zarvo::providers
