#include "runtime/executor/remote_action_attachments.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "commands/files/mime_types.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/executor/turn_history.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::runtime::executor {

namespace {

using store::RuntimeRemoteActionAttachment;

const std::string* text_at(const json::Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

struct ImageRef {
  std::optional<std::string> url;
  std::optional<std::string> id;
  std::string name;
  std::string media_type;
  std::optional<std::string> host_path;
};

// The type a data URL names, else the one the URL's or path's extension
// tells when it is an image type, else PNG.
std::string missing_image_type(const ImageRef& ref) {
  if (ref.url && ref.url->starts_with("data:")) {
    const auto rest = std::string_view(*ref.url).substr(5);
    const auto type = util::trim_unicode(rest.substr(0, rest.find(';')));
    if (!type.empty()) return std::string(type);
  }
  for (const auto* source : {&ref.url, &ref.host_path}) {
    if (!*source || (*source)->starts_with("data:")) continue;
    if (auto extension = commands::files::path_extension(**source)) {
      if (auto type = commands::files::mime_type_for_extension(*extension); type && type->starts_with("image/")) {
        return std::string(*type);
      }
    }
  }
  return "image/png";
}

std::optional<ImageRef> parse_image_ref_value(const json::Json& value) {
  ImageRef ref;
  if (value.is_string()) {
    auto url = util::trim_unicode(value.get_ref<const std::string&>());
    if (url.empty()) return std::nullopt;
    ref.url = std::string(url);
  } else if (value.is_object()) {
    if (const auto* id = text_at(value, {"id"})) ref.id = *id;
    if (const auto* url = text_at(value, {"url"})) ref.url = *url;
    if (const auto* path = text_at(value, {"hostPath", "host_path", "path"})) ref.host_path = *path;
    if (const auto* type = text_at(value, {"mimeType", "mime_type", "media_type"})) ref.media_type = *type;
    if (const auto* name = text_at(value, {"name"})) ref.name = *name;
  } else {
    return std::nullopt;
  }
  if (ref.media_type.empty()) ref.media_type = missing_image_type(ref);
  if (ref.name.empty()) {
    const std::string from_url = ref.url && !ref.url->starts_with("data:") ? attachment_file_name(*ref.url, "") : "";
    ref.name = !from_url.empty() ? from_url : attachment_file_name(ref.host_path.value_or(""), "image");
  }
  return ref;
}

void warn(std::string title) {
  dev_logger::push_dev_log(dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System, std::move(title));
}

void append_new(std::vector<RuntimeRemoteActionAttachment>& list, std::set<std::string>& ids,
                RuntimeRemoteActionAttachment attachment) {
  if (ids.insert(attachment.id).second) list.push_back(std::move(attachment));
}

}  // namespace

std::string attachment_file_name(std::string_view path, std::string_view fallback) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last == "." || last == ".." || !util::is_valid_utf8(last) || util::trim_unicode(last).empty()) {
    return std::string(fallback);
  }
  return std::string(last);
}

store::RuntimeRemoteActionAttachments capture_remote_action_attachments(
    const std::filesystem::path& data_dir, const std::vector<store::OutputItemRecord>& items) {
  store::RuntimeRemoteActionAttachments out;
  std::set<std::string> image_ids;
  std::set<std::string> file_ids;
  for (const auto& item : items) {
    if (!item.content || !item.content->is_array()) continue;
    for (const auto& part : *item.content) {
      if (!part.is_object()) continue;
      const auto* type = text_at(part, {"type"});
      if (!type) continue;
      if (*type == "file") {
        auto file = part.find("file");
        if (file == part.end() || !file->is_object()) continue;
        const auto* path = text_at(*file, {"path"});
        if (!path) continue;
        const auto* declared = text_at(*file, {"mimeType"});
        const std::string media_type = declared ? *declared : "application/octet-stream";
        auto data = read_attachment_as_data_url(data_dir, *path, media_type);
        if (!data) {
          warn(fmt::format("[Runtime Executor] Failed to capture remote action file attachment: {}", data.error()));
          continue;
        }
        const auto* id = text_at(*file, {"id"});
        const auto* name = text_at(*file, {"name"});
        const auto* content = text_at(*file, {"content"});
        append_new(out.files, file_ids,
                   {id ? *id : *path, name ? *name : attachment_file_name(*path, "file"), media_type, std::move(*data),
                    content ? std::optional<std::string>(*content) : std::nullopt});
      } else if (*type == "image_url") {
        auto value = part.find("image_url");
        if (value == part.end()) continue;
        auto ref = parse_image_ref_value(*value);
        if (!ref) continue;
        std::string source;
        if (ref->url && ref->url->starts_with("data:")) source = *ref->url;
        else if (ref->host_path) source = *ref->host_path;
        else continue;
        std::string data = source;
        if (!source.starts_with("data:")) {
          auto read = read_attachment_as_data_url(data_dir, source, ref->media_type);
          if (!read) {
            warn(fmt::format("[Runtime Executor] Failed to capture remote action image attachment: {}", read.error()));
            continue;
          }
          data = std::move(*read);
        }
        append_new(out.images, image_ids,
                   {ref->id.value_or(source), ref->name, ref->media_type, std::move(data), std::nullopt});
      }
    }
  }
  return out;
}

}  // namespace zarvo::runtime::executor
