/*
 * Turns content parts into JSON and reads them back leniently. One function writes each variant in
 * a fixed key order; the compact, indented and in-memory forms come from its text, except that
 * text and thinking parts of well-formed UTF-8 are built directly. Reading goes from the tag to a
 * form, from the form to a table of field rules, and from there to a list of values that the last
 * switch turns into a part. Table order, value indices and the array form depend on each other and
 * must change together.
 */
#include "commands/agent/providers/content_part.h"

#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "json/errors.h"
#include "json/pretty.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers {

namespace {

// Leaves the key out when there is no value, so an absent signature is never written as null.
void write_signature(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).value(*value);
}

}  // namespace

void write_content_part(json::JsonWriter& w, const ContentPart& part) {
  w.begin_object();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          w.key("type").value("text").key("text").value(p.text);
          write_signature(w, "thoughtSignature", p.thought_signature);
        } else if constexpr (std::is_same_v<P, ImagePart>) {
          w.key("type").value("image").key("image_url").value(p.image_url).key("media_type").value(p.media_type);
          write_signature(w, "thoughtSignature", p.thought_signature);
        } else if constexpr (std::is_same_v<P, FilePart>) {
          w.key("type").value("file").key("file_url").value(p.file_url).key("media_type").value(p.media_type);
          write_signature(w, "thoughtSignature", p.thought_signature);
        } else if constexpr (std::is_same_v<P, ToolCallPart>) {
          w.key("type").value("toolCall").key("tool_call_id").value(p.tool_call_id).key("toolName").value(p.tool_name);
          w.key("input").value(p.input);
          write_signature(w, "thoughtSignature", p.thought_signature);
        } else if constexpr (std::is_same_v<P, ToolResultPart>) {
          w.key("type").value("toolResult").key("tool_call_id").value(p.tool_call_id).key("toolName").value(
              p.tool_name);
          w.key("output").value(p.output).key("isError").value(p.is_error);
          write_signature(w, "thoughtSignature", p.thought_signature);
        } else if constexpr (std::is_same_v<P, ThinkingPart>) {
          w.key("type").value("thinking").key("thinking").value(p.thinking);
          // Thinking parts use the key "signature", not "thoughtSignature"; the reader's table for
          // this form expects the same name.
          write_signature(w, "signature", p.signature);
        } else {
          // Only the redacted part reaches this branch today. A variant added without its own
          // branch would land here too, and would compile only if it had a `data` member.
          w.key("type").value("redactedThinking").key("data").value(p.data);
        }
      },
      part);
  w.end_object();
}

std::string content_part_text(const ContentPart& part) {
  json::JsonWriter w;
  write_content_part(w, part);
  return std::move(w).str();
}

std::string content_part_indented_text(const ContentPart& part) { return json::pretty(content_part_text(part)); }

namespace {

// The parts made of strings alone, built as reading their written text back
// gives them: strings of well-formed UTF-8 read back as they are (the writer
// repairs only malformed UTF-8). A long answer is one text part, and writing
// then parsing a megabyte costs milliseconds.
std::optional<json::Json> read_back_of_strings(const ContentPart& part) {
  // Adds the key only when a value exists, which matches what the writer does for signatures.
  auto with = [](json::Json object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[std::string(key)] = *value;
    return object;
  };
  // An absent string counts as well formed, since nothing would be written for it.
  auto well_formed = [](const std::optional<std::string>& value) { return !value || util::is_valid_utf8(*value); };
  if (const auto* text = std::get_if<TextPart>(&part)) {
    // Returning nothing sends the caller down the write-then-parse path, where malformed bytes are
    // repaired; copying them here would give a different value.
    if (!util::is_valid_utf8(text->text) || !well_formed(text->thought_signature)) return std::nullopt;
    return with(json::Json{{"text", text->text}, {"type", "text"}}, "thoughtSignature", text->thought_signature);
  }
  if (const auto* thinking = std::get_if<ThinkingPart>(&part)) {
    if (!util::is_valid_utf8(thinking->thinking) || !well_formed(thinking->signature)) return std::nullopt;
    return with(json::Json{{"thinking", thinking->thinking}, {"type", "thinking"}}, "signature", thinking->signature);
  }
  return std::nullopt;
}

}  // namespace

json::Json serialize_content_part(const ContentPart& part) {
  if (auto built = read_back_of_strings(part)) return std::move(*built);
  // One writer for every target: the in-memory value is the written text read
  // back (its keys then sort, as every Json object's do).
  return *json::parse(content_part_text(part));
}

// ---- reading ---------------------------------------------------------------

namespace {

using Fail = std::unexpected<std::string>;

// ImageUrl is a form of input only: it is read into an ImagePart, so it is never written back
// under its own tag.
enum class Form { Text, Image, ImageUrl, File, ToolCall, ToolResult, Thinking, RedactedThinking };

// Matches tags exactly, case included. Both spellings of a two-word tag lead to one form, and the
// writer later emits the camel-case one.
std::optional<Form> form_of(std::string_view tag) {
  if (tag == "text") return Form::Text;
  if (tag == "image") return Form::Image;
  if (tag == "image_url") return Form::ImageUrl;
  if (tag == "file") return Form::File;
  if (tag == "toolCall" || tag == "tool_call") return Form::ToolCall;
  if (tag == "toolResult" || tag == "tool_result") return Form::ToolResult;
  if (tag == "thinking") return Form::Thinking;
  if (tag == "redactedThinking" || tag == "redacted_thinking") return Form::RedactedThinking;
  return std::nullopt;
}

// The fields of a form: one entry per field, with its keys (first = name).
enum class Type { String, OptString, Value, Bool, OptFile };
// Unused slots of `keys` stay empty, and the object reader skips them. Messages name keys[0] even
// when the input used an alias: a numeric "id" is reported as field `tool_call_id`.
struct FieldRule {
  std::array<std::string_view, 3> keys;
  Type type;
  bool required;
};

// The tables are static, so the returned span stays valid after the call. A rule's position is its
// meaning: the object reader stores its value at that index, the array form takes its element from
// that place, and deserialize_content_part reads it by the same number. Inserting a rule in the
// middle shifts all three, so add new ones at the end or renumber the switch.
std::span<const FieldRule> fields_of(Form form) {
  static constexpr FieldRule text[] = {{{"text"}, Type::String, true}, {{"thoughtSignature"}, Type::OptString, false}};
  static constexpr FieldRule image[] = {{{"image_url"}, Type::String, true},
                                        {{"media_type"}, Type::String, true},
                                        {{"thoughtSignature"}, Type::OptString, false}};
  static constexpr FieldRule image_url[] = {{{"image_url"}, Type::Value, true},
                                            {{"thoughtSignature"}, Type::OptString, false}};
  // Nothing is required here, so an object holding only its tag is accepted and becomes a part
  // with an empty URL and "application/octet-stream".
  static constexpr FieldRule file[] = {{{"file_url"}, Type::OptString, false},
                                       {{"media_type"}, Type::OptString, false},
                                       {{"file"}, Type::OptFile, false},
                                       {{"thoughtSignature"}, Type::OptString, false}};
  static constexpr FieldRule tool_call[] = {{{"tool_call_id", "id", "toolCallId"}, Type::String, true},
                                            {{"toolName", "name"}, Type::String, false},
                                            {{"input", "args", "arguments"}, Type::Value, false},
                                            {{"thoughtSignature"}, Type::OptString, false}};
  // `output` must be present but may be of any kind, null included, because Type::Value is not
  // checked.
  static constexpr FieldRule tool_result[] = {{{"tool_call_id", "id", "toolCallId"}, Type::String, true},
                                              {{"toolName", "name"}, Type::String, false},
                                              {{"output"}, Type::Value, true},
                                              {{"isError"}, Type::Bool, false},
                                              {{"thoughtSignature"}, Type::OptString, false}};
  static constexpr FieldRule thinking[] = {{{"thinking"}, Type::String, true}, {{"signature"}, Type::OptString, false}};
  static constexpr FieldRule redacted[] = {{{"data"}, Type::String, true}};
  switch (form) {
    case Form::Text: return text;
    case Form::Image: return image;
    case Form::ImageUrl: return image_url;
    case Form::File: return file;
    case Form::ToolCall: return tool_call;
    case Form::ToolResult: return tool_result;
    case Form::Thinking: return thinking;
    case Form::RedactedThinking: return redacted;
  }
  return {};
}

// One read field: absent, or its JSON value (type-checked).
using Values = std::vector<std::optional<json::Json>>;

// Null passes for the optional types but not for String or Bool. A tool result may thus leave
// `isError` out, yet "isError": null is an error.
std::expected<void, std::string> check_type(const FieldRule& f, const json::Json& v) {
  switch (f.type) {
    case Type::String:
      if (!v.is_string()) return Fail(fmt::format("field `{}`: expected a string", f.keys[0]));
      break;
    case Type::OptString:
      if (!v.is_string() && !v.is_null()) return Fail(fmt::format("field `{}`: expected a string", f.keys[0]));
      break;
    case Type::Bool:
      if (!v.is_boolean()) return Fail(fmt::format("field `{}`: expected a boolean", f.keys[0]));
      break;
    case Type::OptFile:
      if (!v.is_object() && !v.is_array() && !v.is_null())
        return Fail(fmt::format("field `{}`: expected a file object", f.keys[0]));
      break;
    case Type::Value: break;
  }
  return {};
}

// Returns one slot per rule, in table order. Keys that no rule names, "type" among them, are
// ignored.
std::expected<Values, std::string> read_object_fields(const json::Json& o, std::span<const FieldRule> fields) {
  Values values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    for (auto key : f.keys) {
      if (key.empty()) continue;
      auto it = o.find(key);
      if (it == o.end()) continue;
      // All aliases are tried even after a hit, so "id" next to "tool_call_id" is rejected as a
      // duplicate, even if both hold the same value.
      if (values[i]) return Fail(fmt::format("duplicate field `{}`", f.keys[0]));
      if (auto ok = check_type(f, *it); !ok) return Fail(ok.error());
      values[i] = *it;
    }
    if (!values[i] && f.required) return Fail(fmt::format("missing field `{}`", f.keys[0]));
  }
  return values;
}

// Element 0 is the tag, so element i + 1 belongs to rule i. For ["image", "a.png", "image/png"]
// two fields are given against three rules: the first two slots are filled and the signature stays
// absent. With ["text"] none is given, and the required text is reported as missing.
std::expected<Values, std::string> read_array_fields(const json::Json& a, Form form, std::span<const FieldRule> fields) {
  if (form == Form::ToolCall || form == Form::ToolResult)
    return Fail("tool parts have no array form");
  // The array must not be empty, or this subtraction would wrap around. The caller ensures it by
  // finding the tag at element 0 first.
  std::size_t given = a.size() - 1;
  if (given > fields.size()) return Fail(fmt::format("invalid length {}: too many elements", a.size()));
  Values values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= given) {
      if (fields[i].required) return Fail(fmt::format("missing field `{}`", fields[i].keys[0]));
      continue;
    }
    const auto& v = a[i + 1];
    if (auto ok = check_type(fields[i], v); !ok) return Fail(ok.error());
    values[i] = v;
  }
  return values;
}

// Missing and null both become nullopt. Any other value must already have passed check_type as a
// string, or the conversion fails.
std::optional<std::string> opt_string(const std::optional<json::Json>& v) {
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

// Has three outcomes: an error, no file (absent or null, so the caller falls back to the plain
// fields), or a file. Its array form carries no tag, so here element i belongs to rule i, without
// the shift used for parts.
std::expected<std::optional<FileObject>, std::string> read_file_object(const std::optional<json::Json>& v) {
  if (!v || v->is_null()) return std::nullopt;
  static constexpr FieldRule fields[] = {{{"path"}, Type::OptString, false},
                                         {{"content"}, Type::OptString, false},
                                         {{"blobUrl"}, Type::OptString, false},
                                         {{"mimeType"}, Type::String, true}};
  std::expected<Values, std::string> values;
  if (v->is_object()) {
    values = read_object_fields(*v, fields);
  } else {
    // Only an array can reach this branch, as the rule for "file" has already turned away other
    // kinds.
    if (v->size() > 4) return Fail("file: too many elements");
    Values vs(4);
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= v->size()) {
        if (fields[i].required) return Fail("missing field `mimeType`");
        continue;
      }
      if (auto ok = check_type(fields[i], (*v)[i]); !ok) return Fail(ok.error());
      vs[i] = (*v)[i];
    }
    values = std::move(vs);
  }
  // Catches the object form's errors; the array form has returned its own above.
  if (!values) return Fail(values.error());
  FileObject file;
  file.path = opt_string((*values)[0]);
  file.content = opt_string((*values)[1]);
  file.blob_url = opt_string((*values)[2]);
  // `mimeType` is required in both forms, so this slot is filled and can be read without a test.
  file.mime_type = (*values)[3]->get<std::string>();
  return file;
}

bool is_blob_url(std::string_view url) { return url.size() >= 5 && url.starts_with("blob:"); }

// Never reports an error: input without a usable location gives a part with an empty URL. A string
// is taken as the URL itself, while an object may give a URL, a host path and a media type.
ImagePart image_from_url_value(const json::Json& v, std::optional<std::string> signature) {
  std::optional<std::string> direct, candidate, host_path;
  // Treats a blank string or a value of another kind as absent, which lets a blank "url" fall
  // through to the host path.
  auto trimmed = [](const json::Json& s) -> std::optional<std::string> {
    if (!s.is_string()) return std::nullopt;
    auto t = util::trim_unicode(s.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (v.is_string()) direct = trimmed(v);
  std::string media_type = "image/png";
  if (v.is_object()) {
    if (auto it = v.find("url"); it != v.end()) candidate = trimmed(*it);
    // The first key present decides, even when its value is unusable: a blank "hostPath" hides a
    // filled "path".
    for (auto key : {"hostPath", "host_path", "path"}) {
      if (auto it = v.find(key); it != v.end()) {
        host_path = trimmed(*it);
        break;
      }
    }
    for (auto key : {"media_type", "mimeType"}) {
      if (auto it = v.find(key); it != v.end()) {
        // A media type of another kind leaves the "image/png" default in place.
        if (it->is_string()) media_type = it->get<std::string>();
        break;
      }
    }
  }
  std::string url;
  // A "blob:" URL gives way to the host path when there is one: "blob:1" with "/tmp/a.png" yields
  // "/tmp/a.png". Any other URL wins over the host path, and a blob URL without a path is kept.
  if (direct) url = *direct;
  else if (candidate) url = (is_blob_url(*candidate) && host_path) ? *host_path : *candidate;
  else if (host_path) url = *host_path;
  return ImagePart{std::move(url), std::move(media_type), std::move(signature)};
}

}  // namespace

// Checks the outer shape, then the tag, then the fields, and returns the first problem found.
std::expected<ContentPart, std::string> deserialize_content_part(const json::Json& value) {
  if (!value.is_object() && !value.is_array()) return Fail("a content part must be an object or an array");
  const json::Json* tag_value = nullptr;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end()) tag_value = &*it;
  } else if (!value.empty()) {
    tag_value = &value[0];
  }
  if (!tag_value) return Fail("missing field `type`");
  if (!tag_value->is_string()) return Fail(json::invalid_type(*tag_value, "variant identifier"));
  const auto& tag = tag_value->get_ref<const std::string&>();
  auto form = form_of(tag);
  if (!form) {
    return Fail(json::unknown_variant(tag, {"text", "image", "image_url", "file", "toolCall", "tool_call", "toolResult",
                                            "tool_result", "thinking", "redacted_thinking"}));
  }
  auto fields = fields_of(*form);
  auto read = value.is_object() ? read_object_fields(value, fields) : read_array_fields(value, *form, fields);
  if (!read) return Fail(read.error());
  // Required slots are now known to hold a value of the right type, so the switch reads them
  // directly; optional ones still need a test or opt_string.
  auto& v = *read;
  switch (*form) {
    case Form::Text: return TextPart{v[0]->get<std::string>(), opt_string(v[1])};
    case Form::Image: return ImagePart{v[0]->get<std::string>(), v[1]->get<std::string>(), opt_string(v[2])};
    case Form::ImageUrl: return image_from_url_value(*v[0], opt_string(v[1]));
    case Form::File: {
      auto file = read_file_object(v[2]);
      if (!file) return Fail(file.error());
      FilePart part;
      part.thought_signature = opt_string(v[3]);
      // An attached file overrides `file_url` and `media_type`, even when these are given as well.
      if (*file) {
        const auto& f = **file;
        // Presence decides, not length: content comes before the blob URL and that before the
        // path, so an empty content string still hides a filled path.
        part.file_url = f.content ? *f.content : f.blob_url ? *f.blob_url : f.path ? *f.path : std::string();
        part.media_type = f.mime_type;
      } else {
        part.file_url = opt_string(v[0]).value_or("");
        part.media_type = opt_string(v[1]).value_or("application/octet-stream");
      }
      return part;
    }
    case Form::ToolCall:
      // A missing tool name becomes an empty string and a missing input a default-constructed
      // Json, so a call with nothing but its id is accepted.
      return ToolCallPart{v[0]->get<std::string>(), v[1] ? v[1]->get<std::string>() : std::string(),
                          v[2] ? *v[2] : json::Json(), opt_string(v[3])};
    case Form::ToolResult:
      return ToolResultPart{v[0]->get<std::string>(), v[1] ? v[1]->get<std::string>() : std::string(), *v[2],
                            v[3] ? v[3]->get<bool>() : false, opt_string(v[4])};
    case Form::Thinking: return ThinkingPart{v[0]->get<std::string>(), opt_string(v[1])};
    case Form::RedactedThinking: return RedactedThinkingPart{v[0]->get<std::string>()};
  }
  // Each form returns inside the switch; this line gives the function a result on the path after
  // it.
  return Fail("unreachable");
}

// The flag, rather than a test for an empty result, places the separators, so an empty first text
// still counts: "" and "a" give two line breaks followed by "a".
std::string joined_text_parts(const std::vector<ContentPart>& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) joined += "\n\n";
      joined += text->text;
      first = false;
    }
  }
  return joined;
}

}  // namespace zarvo::providers
