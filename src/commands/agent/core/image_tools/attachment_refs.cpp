/*
 * Turns stored message content into image and file references, in two separate passes.
 * collect_tool_result_images works on a run's output items and gives a reference without an id one
 * hashed from its path or address; conversation_image_refs_from_contents works on stored JSON
 * texts and skips whatever has no id of its own. Both dispatch on each part's "type", share
 * parse_image_url_ref and tool_result_images, and keep the first of two references with one id.
 * Malformed parts are passed over without an error, so one bad part does not cost the others.
 */
#include "commands/agent/core/image_tools/attachment_refs.h"

#include <unordered_set>

#include "commands/conversations/message_reads.h"
#include "commands/files/mime_types.h"
#include "json/json.h"
#include "json/members.h"
#include "runtime/projection/attachments.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::image_tools {

namespace {

using json::Json;
using runtime::store::OutputItemRecord;

// A JSON text that is not blank, trimmed.
std::optional<std::string> usable(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = util::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> usable(const Json& object, const char* key) { return usable(json::find_member(object, key)); }

// Key A, else key B: B is read only when A is absent.
std::optional<std::string> usable_either(const Json& object, const char* a, const char* b) {
  // Presence decides, not usability: with a blank "mimeType" beside a good "mime_type" the result
  // is none, and the callers then guess the type from the path.
  return object.contains(a) ? usable(object, a) : usable(object, b);
}

// Unlike usable, this keeps blank text and surrounding spaces, so callers must test for empty
// themselves.
std::optional<std::string> raw_text(const Json& object, const char* key) {
  const std::string* text = json::find_string(object, key);
  return text ? std::optional(*text) : std::nullopt;
}

bool is_image_type(std::string_view mime) { return mime.starts_with("image/"); }

RuntimeAttachmentRef base_ref(const OutputItemRecord& item, std::uint64_t index, AttachmentRefKind kind) {
  RuntimeAttachmentRef ref;
  ref.output_item_id = item.id;
  ref.created_at = item.created_at;
  ref.role = item.role;
  // The position among the run's items, later compared to tell which reference came after which
  // message.
  ref.item_index = index;
  ref.kind = kind;
  ref.from_tool = kind == AttachmentRefKind::InterpreterAttachment || kind == AttachmentRefKind::ToolImage;
  return ref;
}

std::optional<RuntimeAttachmentRef> file_ref(const OutputItemRecord& item, std::uint64_t index, const Json& part) {
  const Json* file = json::find_member(part, "file");
  if (!file || !file->is_object()) return std::nullopt;
  auto path = usable(*file, "path");
  if (!path) return std::nullopt;
  auto ref = base_ref(item, index, AttachmentRefKind::AttachedFile);
  ref.host_path = runtime::projection::as_local_path(*path);
  ref.mime_type = usable_either(*file, "mimeType", "mime_type").value_or(guess_mime_from_path(*path));
  // The id is hashed from the path as given, not from the local form, so the same stored text
  // gives the same id each time.
  ref.id = usable(*file, "id").value_or(fallback_attachment_id("file", *path));
  ref.name = usable(*file, "name").value_or(derive_attachment_file_name(*path, "file", ref.mime_type));
  // A path with no local form still yields a reference, but one without a host path and so not an
  // editable image.
  ref.is_image = ref.host_path && is_image_type(ref.mime_type);
  if (ref.is_image) ref.url = *path;
  return ref;
}

std::optional<RuntimeAttachmentRef> interpreter_ref(const OutputItemRecord& item, std::uint64_t index,
                                                    const Json& part) {
  const Json* file = json::find_member(part, "file");
  if (!file || !file->is_object()) return std::nullopt;
  auto host = usable_either(*file, "hostPath", "host_path");
  if (!host) return std::nullopt;
  auto ref = base_ref(item, index, AttachmentRefKind::InterpreterAttachment);
  // The host path is taken as stored, without as_local_path. It is therefore set at this point,
  // and the type alone decides is_image.
  ref.host_path = *host;
  ref.mime_type = usable_either(*file, "mimeType", "mime_type").value_or(guess_mime_from_path(*host));
  ref.id = usable(*file, "id").value_or(fallback_attachment_id("attachment", *host));
  ref.name = usable(*file, "name").value_or(derive_attachment_file_name(*host, "file", ref.mime_type));
  ref.is_image = is_image_type(ref.mime_type);
  return ref;
}

std::optional<RuntimeAttachmentRef> content_image_ref(const OutputItemRecord& item, std::uint64_t index,
                                                      const Json& part) {
  const Json* value = json::find_member(part, "image_url");
  if (!value) return std::nullopt;
  auto parsed = parse_image_url_ref(*value);
  // A value that has only a host path with no local form parses with neither address. It must be
  // dropped here because the fallback id below dereferences one of the two, and value_or evaluates
  // that argument even when the image has its own id.
  if (!parsed || (!parsed->url && !parsed->local_path)) return std::nullopt;
  auto ref = base_ref(item, index, AttachmentRefKind::ContentImage);
  ref.url = parsed->url;
  ref.host_path = parsed->local_path;
  ref.id = parsed->id.value_or(fallback_attachment_id("image", parsed->local_path ? *parsed->local_path : *parsed->url));
  ref.mime_type = parsed->mime_type;
  ref.name = parsed->name;
  ref.is_image = ref.host_path && is_image_type(ref.mime_type);
  return ref;
}

// The "images" a tool result's structured content lists; its output may be
// the JSON text of that object.
const Json* tool_result_images(const Json& part, Json& parsed_output) {
  const Json* output = json::find_member(part, "output");
  if (!output) return nullptr;
  if (output->is_string()) {
    auto parsed = json::parse(output->get_ref<const std::string&>());
    if (!parsed) return nullptr;
    // The parsed object moves into the caller's variable because the returned pointer points into
    // it; the caller must keep that variable alive while it reads the images.
    parsed_output = std::move(*parsed);
    output = &parsed_output;
  }
  if (!output->is_object()) return nullptr;
  // The camel-case key wins by being present: if its value is not an object, the snake-case key is
  // not tried.
  const Json* structured = output->contains("structuredContent") ? json::find_member(*output, "structuredContent")
                                                                  : json::find_member(*output, "structured_content");
  if (!structured || !structured->is_object()) return nullptr;
  const Json* data = json::find_member(*structured, "data");
  if (!data || !data->is_object()) return nullptr;
  const Json* images = json::find_member(*data, "images");
  return images && images->is_array() ? images : nullptr;
}

void push_unique_attachment_ref(std::vector<RuntimeAttachmentRef>& list, std::unordered_set<std::string>& seen,
                                RuntimeAttachmentRef ref) {
  // A repeat is dropped whole, so the reference kept has the item index, name and type of its
  // first appearance.
  if (!seen.insert(ref.id).second) return;
  list.push_back(std::move(ref));
}

}  // namespace

std::optional<std::string> first_nonempty_string(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = usable(object, key)) return text;
  }
  return std::nullopt;
}

// "data:image/png;base64,AAAA" gives "image/png". Without a semicolon, as in
// "data:image/png,AAAA", there is no result and the caller has to find the type another way.
std::optional<std::string> data_url_mime_type(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  auto rest = text.substr(5);
  auto semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  auto type = util::trim_unicode(rest.substr(0, semicolon));
  if (type.empty()) return std::nullopt;
  return std::string(rest.substr(0, semicolon));
}

// The prefix is part of the identity: one path met as an attached file and as a tool image gets a
// "file_" and a "tool-image_" id, and both references stay in the list.
std::string fallback_attachment_id(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + "_" + runtime::projection::attachment_path_hash(text);
}

std::optional<ParsedImageRef> parse_image_url_ref(const Json& value) {
  ParsedImageRef ref;
  std::optional<std::string> url, host, mime, name;
  if (value.is_string()) {
    // A bare string can only supply the address; id, model and provider stay empty, and type and
    // name are derived below.
    url = usable(&value);
  } else if (value.is_object()) {
    ref.id = usable(value, "id");
    url = usable(value, "url");
    name = usable(value, "name");
    ref.model = usable(value, "model");
    ref.provider = usable(value, "provider");
    host = first_nonempty_string(value, {"hostPath", "host_path", "path"});
    mime = first_nonempty_string(value, {"mimeType", "mime_type", "media_type"});
  } else {
    return std::nullopt;
  }
  if (!url && !host) return std::nullopt;
  ref.host_path = host;
  if (host) ref.local_path = runtime::projection::as_local_path(*host);
  // The host path has precedence, and the url is tried only when that gave no local path. A blob:
  // address names an object held by a browser session, so it is not taken for a file.
  if (!ref.local_path && url && !url->starts_with("blob:")) ref.local_path = runtime::projection::as_local_path(*url);
  // An image known only by its local path is shown from that path; url stays empty when there is
  // no local path either.
  ref.url = url ? url : ref.local_path;
  // The type comes from the first source that has one: the stated type, the data URL's header,
  // then a guess from the path or address. A stated type is taken even when it is not an image
  // type.
  if (mime) {
    ref.mime_type = *mime;
  } else if (auto from_data = url ? data_url_mime_type(*url) : std::nullopt) {
    ref.mime_type = *from_data;
  } else {
    const std::optional<std::string>& named = ref.local_path ? ref.local_path : url;
    std::string guessed = named ? guess_mime_from_path(*named) : std::string();
    // A guess outside "image/" is overruled, since the value stood where an image was expected; a
    // name with no telling extension thus becomes "image/png".
    ref.mime_type = is_image_type(guessed) ? guessed : "image/png";
  }
  std::optional<std::string> last;
  // Only a local path or a web address has a last segment fit for a name. A data: address with no
  // local path falls through to "image".
  if (ref.local_path) last = files::path_file_name(*ref.local_path);
  else if (url && (url->starts_with("http://") || url->starts_with("https://"))) last = files::path_file_name(*url);
  if (last && util::trim_unicode(*last).empty()) last.reset();
  ref.name = name ? *name : last.value_or("image");
  return ref;
}

std::optional<RuntimeAttachmentRef> tool_image_ref_from_json(const OutputItemRecord& item, std::uint64_t index,
                                                             const Json& image) {
  if (!image.is_object()) return std::nullopt;
  std::optional<std::string> host;
  bool keyed = false;
  // The first key present settles the host path, even with a blank value: a blank "path" beside a
  // good "absolutePath" leaves host empty, and the url is tried next.
  for (const char* key : {"path", "absolutePath", "absolute_path"}) {
    if (!image.contains(key)) continue;
    keyed = true;
    host = usable(image, key);
    break;
  }
  (void)keyed;  // a present key without usable text falls back to the url
  if (!host) {
    if (const std::string* url = json::find_string(image, "url")) host = runtime::projection::as_local_path(*url);
  }
  // An image with only "path": "/a/b.png" gets that text as both host path and url. An image with
  // neither is dropped below.
  auto url = usable_either(image, "url", "path");
  if (!host && !url) return std::nullopt;
  // Id, type and name all derive from this one text, with the host path preferred, so a changing
  // url does not change the id of an image whose host path stays the same.
  const std::string base = host ? *host : *url;
  auto ref = base_ref(item, index, AttachmentRefKind::ToolImage);
  ref.host_path = host;
  ref.url = url;
  ref.id = usable(image, "id").value_or(fallback_attachment_id("tool-image", base));
  ref.mime_type = usable_either(image, "mimeType", "mime_type").value_or(guess_mime_from_path(base));
  ref.name = usable(image, "name").value_or(derive_attachment_file_name(base, "generated_image", ref.mime_type));
  ref.is_image = ref.host_path && is_image_type(ref.mime_type);
  return ref;
}

std::vector<RuntimeAttachmentRef> collect_tool_result_images(const std::vector<OutputItemRecord>& items) {
  std::vector<RuntimeAttachmentRef> list;
  std::unordered_set<std::string> seen;
  // Skipped items still advance the index, so item_index remains a valid position in `items` for
  // callers that compare the two.
  for (std::uint64_t index = 0; index < items.size(); ++index) {
    const auto& item = items[index];
    if (!item.content || !item.content->is_array()) continue;
    for (const Json& part : *item.content) {
      const std::string* type = part.is_object() ? json::find_string(part, "type") : nullptr;
      if (!type) continue;
      std::optional<RuntimeAttachmentRef> ref;
      if (*type == "file") ref = file_ref(item, index, part);
      else if (*type == "image_url") ref = content_image_ref(item, index, part);
      else if (*type == "interpreter-attachment") ref = interpreter_ref(item, index, part);
      else if (*type == "toolResult" || *type == "tool_result") {
        // Declared outside the loop because the images may point into it when the output was JSON
        // text.
        Json parsed;
        if (const Json* images = tool_result_images(part, parsed)) {
          for (const Json& image : *images) {
            if (auto one = tool_image_ref_from_json(item, index, image)) push_unique_attachment_ref(list, seen, std::move(*one));
          }
        }
      }
      // Still empty after a tool result, whose images were already added one by one above.
      if (ref) push_unique_attachment_ref(list, seen, std::move(*ref));
    }
  }
  return list;
}

std::vector<ConversationImageRef> conversation_image_refs_from_contents(const std::vector<std::string>& contents) {
  std::vector<ConversationImageRef> list;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string id, std::string path, std::string mime) {
    // The set takes a copy of the id, so moving the id into the list afterwards is sound.
    if (seen.insert(id).second) list.push_back({std::move(id), std::move(path), std::move(mime)});
  };
  for (const auto& content : contents) {
    auto parsed = json::parse(content);
    // Content that is not a JSON array, such as plain text, holds no parts and is skipped.
    if (!parsed || !parsed->is_array()) continue;
    for (const Json& part : *parsed) {
      const std::string* type = part.is_object() ? json::find_string(part, "type") : nullptr;
      if (!type) continue;
      if (*type == "file") {
        const Json* file = json::find_member(part, "file");
        if (!file || !file->is_object()) continue;
        auto id = raw_text(*file, "id").value_or("");
        auto path = raw_text(*file, "path").value_or("");
        auto mime = raw_text(*file, "mimeType");
        // Here the second key is read whenever the first gives no text, whereas tool result images
        // below go by presence alone.
        if (!mime) mime = raw_text(*file, "mime_type");
        if (id.empty() || path.empty() || !mime || !mime->starts_with("image/")) continue;
        add(std::move(id), std::move(path), std::move(*mime));
      } else if (*type == "image_url") {
        const Json* value = json::find_member(part, "image_url");
        auto ref = value ? parse_image_url_ref(*value) : std::nullopt;
        // An id of its own and a local path are both required; no fallback id is made, so an image
        // given as a bare string is never listed here.
        if (!ref || !ref->id || !ref->local_path) continue;
        add(*ref->id, *ref->local_path, ref->mime_type);
      } else if (*type == "toolResult" || *type == "tool_result") {
        Json holder;
        const Json* images = tool_result_images(part, holder);
        if (!images) continue;
        for (const Json& image : *images) {
          if (!image.is_object()) continue;
          auto id = raw_text(image, "id").value_or("");
          auto path = image.contains("path") ? raw_text(image, "path") : raw_text(image, "url");
          auto mime = image.contains("mimeType") ? raw_text(image, "mimeType") : raw_text(image, "mime_type");
          // A data: address carries the image bytes themselves and is no path. It can turn up here
          // because the url stands in when the image has no "path" key.
          if (id.empty() || !path || path->empty() || path->starts_with("data:")) continue;
          // Only a missing or empty type is guessed, and the result is not checked for "image/" as
          // it is for file parts.
          std::string type_text = mime && !mime->empty() ? *mime : guess_mime_from_path(*path);
          add(std::move(id), std::move(*path), std::move(type_text));
        }
      }
    }
  }
  return list;
}

std::expected<std::vector<ConversationImageRef>, std::string> collect_conversation_image_refs(
    const std::string& conversation_id) {
  auto contents = conversations::read_conversation_message_contents(conversation_id);
  if (!contents) return std::unexpected(contents.error());
  return conversation_image_refs_from_contents(*contents);
}

}  // namespace zarvo::commands::agent::core::image_tools
