/*
 * Turns message content into attachment records, each with an id, kind, label, meta and file path,
 * and for some a preview URL. Building a message's list passes one set of seen ids through two
 * passes, first over the content parts and then over the files that tool results report, so the
 * earliest record with an id wins. Entries without an id of their own get one hashed from their
 * path. The merge of an older message's files takes its seen ids from the list it is given, so it
 * has to run once that list is filled.
 */
#include "runtime/projection/attachments.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "runtime/projection/content_text.h"
#include "runtime/projection/json_fields.h"
#include "util/siphash.h"

namespace zarvo::runtime::projection {
namespace {

using Seen = std::unordered_set<std::string>;

// True only the first time an id is offered. Callers ask after their other checks have passed, so
// an entry that is rejected does not reserve its id.
bool take_id(Seen& seen, const std::string& id) { return seen.insert(id).second; }

Json value_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// Rounds halves away from zero, so 2.5 gives "3s", and NaN gives "0s". Values outside the 64-bit
// range are clamped first, because casting such a double to an integer is undefined behaviour.
std::string duration_label(double value) {
  std::int64_t whole = 0;
  if (!std::isnan(value)) {
    double rounded = std::round(value);
    if (rounded >= 9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::max();
    else if (rounded <= -9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::min();
    else whole = static_cast<std::int64_t>(rounded);
  }
  return fmt::format("{}s", whole);
}

std::string_view kind_of_mime(std::string_view mime) {
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("audio/")) return "audio";
  return "file";
}

Json record(std::string id, std::string_view kind, std::string label, Json meta, Json file_path) {
  return Json{{"id", std::move(id)}, {"kind", kind}, {"label", std::move(label)}, {"meta", std::move(meta)},
              {"filePath", std::move(file_path)}};
}

struct ImageRef {
  std::optional<std::string> id, preview_url, local_path, model, provider;
};

// Accepts a bare string as the URL, or an object with its details. A plain "/tmp/a.png" becomes
// both local path and preview, while a "blob:" URL gives a preview and no local path.
std::optional<ImageRef> parse_image_attachment_ref(const Json& value) {
  ImageRef ref;
  std::optional<std::string> url, host_path;
  if (value.is_string()) {
    url = trimmed_text(&value);
  } else if (value.is_object()) {
    ref.id = trimmed_text(member(value, "id"));
    url = trimmed_text(member(value, "url"));
    for (auto key : {"hostPath", "host_path", "path"}) {
      if ((host_path = trimmed_text(member(value, key)))) break;
    }
    ref.model = trimmed_text(member(value, "model"));
    ref.provider = trimmed_text(member(value, "provider"));
  } else {
    return std::nullopt;
  }
  if (!url && !host_path) return std::nullopt;
  if (host_path) ref.local_path = as_local_path(*host_path);
  // A host path that as_local_path refuses leaves the slot empty, so the URL gets a chance to
  // serve as the local path.
  if (!ref.local_path && url && !url->starts_with("blob:")) ref.local_path = as_local_path(*url);
  ref.preview_url = url ? url : ref.local_path;
  // Reached with no preview when the only source was a host path that is not a local path; the
  // image is then left out.
  if (!ref.preview_url) return std::nullopt;
  return ref;
}

std::optional<Json> attachment_from_content_part(const Json& part, Seen& seen) {
  auto type = text_of(member(part, "type"));
  if (!type) return std::nullopt;
  if (*type == "file") {
    const Json* f = member(part, "file");
    if (!f || !f->is_object()) return std::nullopt;
    std::string id;
    // A given id is used as it is. Otherwise the path is hashed behind a prefix for the part's
    // type, which keeps a file and an audio clip at the same path apart.
    if (auto i = text_of(member(f, "id"))) id = std::string(*i);
    else if (auto p = text_of(member(f, "path"))) id = "file:" + attachment_path_hash(*p);
    else return std::nullopt;
    if (!take_id(seen, id)) return std::nullopt;
    auto name = text_of(member(f, "name"));
    auto mime = text_of(member(f, "mimeType"));
    return record(id, "file", name ? std::string(*name) : "File", mime ? Json(std::string(*mime)) : Json(nullptr),
                  value_or_null(member(f, "path")));
  }
  if (*type == "audio") {
    const Json* a = member(part, "audio");
    if (!a || !a->is_object()) return std::nullopt;
    std::string id;
    if (auto i = text_of(member(a, "id"))) id = std::string(*i);
    else if (auto p = text_of(member(a, "hostPath"))) id = "audio:" + attachment_path_hash(*p);
    else return std::nullopt;
    auto source = text_of(member(a, "source"));
    std::string label = source == "tts" ? "Audio response" : source == "recording" ? "Recording" : "Audio";
    Json meta = nullptr;
    // A numeric duration takes precedence over the MIME type: 12.4 with "audio/mpeg" shows "12s".
    if (const Json* d = member(a, "duration"); d && d->is_number()) meta = duration_label(d->get<double>());
    else if (auto m = text_of(member(a, "mimeType"))) meta = std::string(*m);
    if (!take_id(seen, id)) return std::nullopt;
    return record(id, "audio", label, meta, value_or_null(member(a, "hostPath")));
  }
  if (*type == "interpreter-attachment") {
    const Json* f = member(part, "file");
    if (!f || !f->is_object()) return std::nullopt;
    std::string id;
    if (auto i = text_of(member(f, "id"))) id = std::string(*i);
    else if (auto p = text_of(member(f, "hostPath"))) id = "attachment:" + attachment_path_hash(*p);
    else return std::nullopt;
    if (!take_id(seen, id)) return std::nullopt;
    auto name = text_of(member(f, "name"));
    auto mime = text_of(member(f, "mimeType"));
    return record(id, mime ? kind_of_mime(*mime) : "file", name ? std::string(*name) : "Attachment",
                  mime ? Json(std::string(*mime)) : Json(nullptr), value_or_null(member(f, "hostPath")));
  }
  if (*type == "image_url") {
    const Json* v = member(part, "image_url");
    if (!v) return std::nullopt;
    auto ref = parse_image_attachment_ref(*v);
    if (!ref) return std::nullopt;
    // The local path is hashed in preference to the preview, so an image whose preview URL changes
    // keeps its id while its local path stays the same.
    std::string id = ref->id ? *ref->id
                             : "image:" + attachment_path_hash(ref->local_path ? *ref->local_path : *ref->preview_url);
    if (!take_id(seen, id)) return std::nullopt;
    Json meta = nullptr;
    if (ref->model) {
      // The provider shows only together with a model: "openai" and "m1" give "OpenAI · m1", and a
      // provider alone leaves meta null.
      meta = ref->provider ? fmt::format("{} · {}", provider_display_name(*ref->provider), *ref->model) : *ref->model;
    }
    Json out = record(id, "image", "Image", meta, optional_json(ref->local_path));
    out["previewUrl"] = *ref->preview_url;
    return out;
  }
  return std::nullopt;
}

// The last component of a sandbox path, when it is an ordinary name.
std::optional<std::string> file_name_of(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<Json> attachment_from_output_file(const Json& entry, Seen& seen) {
  if (!entry.is_object()) return std::nullopt;
  const Json* path_value = nullptr;
  for (auto key : {"path", "hostPath", "host_path"}) {
    if ((path_value = member(entry, key))) break;
  }
  auto path = trimmed_text(path_value);
  if (!path) return std::nullopt;
  std::optional<std::string> label = trimmed_text(member(entry, "name"));
  // Without a name the label comes from the sandbox path, so "/work/out/chart.png" shows as
  // "chart.png"; failing that it is "Attachment".
  if (!label) {
    const Json* sandbox = member(entry, "sandboxPath");
    if (!sandbox) sandbox = member(entry, "sandbox_path");
    if (auto s = text_of(sandbox)) label = file_name_of(*s);
  }
  const Json* mime_value = member(entry, "mimeType");
  if (!mime_value) mime_value = member(entry, "mime_type");
  auto mime = trimmed_text(mime_value);
  std::string id;
  if (auto i = trimmed_text(member(entry, "id"))) id = *i;
  else id = "attachment:" + attachment_path_hash(*path);
  if (!take_id(seen, id)) return std::nullopt;
  return record(id, mime ? kind_of_mime(*mime) : "file", label ? *label : "Attachment", optional_json(mime), *path);
}

// The root may be null, as it is when a result has no structured content; the walk relies on
// member handing null through.
const Json* at_path(const Json* root, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) root = member(root, key);
  return root;
}

}  // namespace

std::string attachment_path_hash(std::string_view text) {
  util::SipHasher13 hasher;
  hasher.write(text);
  hasher.write_u8(0xFF);
  // The hex is not padded, so its length varies. Any change to the bytes hashed or to this format
  // changes every id derived from a path.
  return fmt::format("{:x}", hasher.finish());
}

std::optional<std::string> as_local_path(std::string_view text) {
  auto trimmed = trim_copy(text);
  if (trimmed.empty() || trimmed.starts_with('#')) return std::nullopt;
  auto colon = trimmed.find(':');
  if (colon == 0) return std::nullopt;
  // A colon marks a URL only if everything before it could be a scheme. "C:/a.png" passes as a
  // drive path, "C:a.png" is refused as a scheme, and "/tmp/a:b" passes because the slash cannot
  // be part of one.
  if (colon != std::string::npos) {
    bool drive = colon == 1 && trimmed.size() > 2 && (trimmed[2] == '/' || trimmed[2] == '\\');
    if (!drive) {
      bool scheme = true;
      for (std::size_t i = 0; i < colon; ++i) {
        char c = trimmed[i];
        scheme = scheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
      }
      if (scheme) return std::nullopt;
    }
  }
  for (auto prefix : {"data:", "blob:", "http://", "https://"}) {
    if (trimmed.starts_with(prefix)) return std::nullopt;
  }
  return trimmed;
}

std::string provider_display_name(std::string_view provider) {
  if (provider == "replicate") return "Replicate";
  if (provider == "openrouter") return "OpenRouter";
  if (provider == "openai") return "OpenAI";
  if (provider == "gemini") return "Gemini";
  // Names not listed above, including other spellings such as "OPENAI", come back unchanged.
  return std::string(provider);
}

Json extract_tool_output_parts(const Json& content) {
  Json out = Json::array();
  Seen seen;
  const ContentPartsView view(content);
  for (const Json* part : view.parts()) {
    if (auto r = attachment_from_content_part(*part, seen)) out.push_back(std::move(*r));
  }
  // A second pass over the same parts, so that tool files come after all content parts and lose to
  // them when ids clash.
  for (const Json* part_pointer : view.parts()) {
    const Json& part = *part_pointer;
    auto type = text_of(member(part, "type"));
    if (type != "tool_result" && type != "toolResult") continue;
    Json output = value_or_null(member(part, "output"));
    // Output may be JSON kept as text. Text that does not parse becomes null, after which no list
    // is found and the part adds nothing.
    if (output.is_string()) {
      auto parsed = json::parse(output.get<std::string>());
      output = parsed ? std::move(*parsed) : Json(nullptr);
    }
    const Json* structured = member(output, "structuredContent");
    if (!structured) structured = member(output, "structured_content");
    // The order here sets both the order of the records and which duplicate is kept, with files
    // ahead of images. The pointers lead into output, so it must stay unchanged until the loop
    // below is done.
    const Json* lists[] = {
        at_path(&output, {"outputFiles"}),     at_path(&output, {"output_files"}),
        at_path(&output, {"result", "files"}), at_path(structured, {"data", "files"}),
        at_path(&output, {"images"}),          at_path(&output, {"data", "images"}),
        at_path(structured, {"data", "images"}),
    };
    for (const Json* list : lists) {
      if (!list || !list->is_array()) continue;
      for (const auto& entry : *list) {
        if (auto r = attachment_from_output_file(entry, seen)) out.push_back(std::move(*r));
      }
    }
  }
  return out;
}

void merge_legacy_attachments(Json& list, const std::optional<std::string>& files) {
  if (!files) return;
  auto parsed = json::parse(*files);
  if (!parsed || !parsed->is_array()) return;
  Seen seen;
  // Ids already listed count as seen. Path-derived ids below use the same "file:" prefix as file
  // content parts, so a file stored in both places is not added twice.
  for (const auto& existing : list) {
    if (auto id = text_of(member(existing, "id"))) seen.insert(std::string(*id));
  }
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    std::string id;
    if (auto i = text_of(member(element, "id"))) id = std::string(*i);
    else if (auto p = text_of(member(element, "path"))) id = "file:" + attachment_path_hash(*p);
    else continue;
    if (!take_id(seen, id)) continue;
    auto mime = text_of(member(element, "mimeType"));
    // A stored type outranks the MIME type, even when it names neither image nor audio: "document"
    // with "image/png" stays a plain file.
    std::optional<std::string_view> kind_source = text_of(member(element, "type"));
    if (!kind_source) kind_source = mime;
    std::string_view kind = "file";
    if (kind_source) {
      if (*kind_source == "image" || kind_source->starts_with("image/")) kind = "image";
      else if (*kind_source == "audio" || kind_source->starts_with("audio/")) kind = "audio";
    }
    auto name = text_of(member(element, "name"));
    std::string label = name ? std::string(*name) : kind == "image" ? "Image" : kind == "audio" ? "Audio" : "File";
    Json meta = mime ? Json(std::string(*mime)) : Json(nullptr);
    if (kind == "audio") {
      if (const Json* d = member(element, "duration"); d && d->is_number()) meta = duration_label(d->get<double>());
    }
    Json out = record(id, kind, label, meta, value_or_null(member(element, "path")));
    Json preview = nullptr;
    if (kind == "image") {
      if (const Json* blob = member(element, "blobUrl")) preview = *blob;
      else if (const Json* url = member(element, "url")) preview = *url;
    }
    // Written for each kind, and null unless an image has a blob or plain URL, with the blob URL
    // preferred.
    out["previewUrl"] = preview;
    list.push_back(std::move(out));
  }
}

}  // namespace zarvo::runtime::projection
