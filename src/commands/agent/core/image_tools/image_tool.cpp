/*
 * Turns one tool call into image files on disk: run_image_tool checks the arguments, gathers
 * earlier images to edit, asks the generation service, and writes what comes back below the data
 * folder. Reference images come from the stored tool output items or, when there are none, from
 * the conversation's image refs, and both pass the caller's host path filter. Each answered entry
 * then goes through image_bytes for its bytes, detect_image_mime_type for its type and
 * extension_for for its file name. Checks that can fail stand before the generation; failures to
 * save after it are counted and reported in the result.
 */
#include "commands/agent/core/image_tools/image_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/agent/core/image_tools/attachment_refs.h"
#include "commands/agent/core/image_tools/edit_references.h"
#include "commands/agent/python/python_attachments.h"
#include "commands/files/app_paths.h"
#include "commands/files/remote_image.h"
#include "commands/image_generation/generate_image.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "framework/windows.h"
#include "json/members.h"
#include "logger/logger.h"
#include "util/base64.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::image_tools {

namespace {

using json::Json;
using dev_logger::DevLogCategory;
using dev_logger::DevLogLevel;

constexpr std::string_view DEFAULT_MODEL = "gemini-3.1-flash-lite-image";
constexpr std::size_t MAX_REFERENCE_IMAGES = 16;

// Ends a call early with an error result that carries the call's own id and tool name, so that the
// answer can be matched to the call.
NativeToolResult failure(const NativeToolInvocation& call, const std::string& message) {
  return tool_error_result(call.call_id, call.tool_name, message);
}

// The output folder below the data folder, made level by level without
// following a link: code run in the sandbox or a tool server can plant links
// there, and the images must not land in the folders they point to.
std::expected<void, std::string> make_output_folder(const std::filesystem::path& data_dir,
                                                    const std::string& relative) {
  // A ".." part is refused before anything is created, because it could lead out of the data
  // folder; the caller sees the EINVAL text.
  const auto parts = util::path_components(relative);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::unexpected(std::strerror(EINVAL));
  std::error_code ec;
  // The error code is not looked at here: if the folder still does not exist, open_directory fails
  // next and supplies the reason.
  std::filesystem::create_directories(data_dir, ec);
  auto root = util::open_directory(data_dir);
  if (!root) return std::unexpected(std::move(root.error().text));
  // Walks down one component at a time from the open data folder and creates the missing ones, so
  // a path such as "app/message/<date>/<id>" takes four steps.
  auto folder = util::open_dirs_beneath(std::move(*root), parts, /*create=*/true);
  if (!folder) return std::unexpected(std::strerror(folder.error().error));
  return {};
}

// A non-negative whole number; none for anything else.
std::optional<std::uint64_t> whole_number(const Json& args, const char* key) {
  const Json* value = json::find_member(args, key);
  if (!value) return std::nullopt;
  // Unsigned is asked first because a JSON value that is unsigned also counts as an integer. A
  // signed value is taken only from 0 up, so -3 gives none, and a float such as 2.0 or a string
  // "2" gives none too.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

// Maps the three known aspect names to pixel sizes, with the match exact in case. A missing,
// non-string or unknown value such as "16:9" becomes "auto" and is no error.
std::string size_for(const Json& args) {
  const std::string* aspect = json::find_string(args, "aspectRatio");
  if (!aspect) return "auto";
  if (*aspect == "landscape") return "1792x1024";
  if (*aspect == "portrait") return "1024x1792";
  if (*aspect == "square") return "1024x1024";
  return "auto";
}

// Serves the debug log only: it tells an absent key from an explicit null and from a wrong type,
// which the parsed id count alone would not show. A single object counts as "other".
std::string reference_kind_name(const Json& args) {
  const Json* value = json::find_member(args, "referenceImages");
  if (!value) return "missing";
  if (value->is_null()) return "null";
  if (value->is_string()) return "string";
  if (value->is_array()) return "array";
  return "other";
}

// Picks the model sent to the service and named in the records. An unset model and the setting
// "none" both give the default, one model name is replaced by another, and the rest pass through
// unchanged.
std::string image_model(const ToolCallContext& context) {
  std::string model = context.image_generation_model.value_or(std::string(DEFAULT_MODEL));
  if (model == "none") return std::string(DEFAULT_MODEL);
  if (model == "imagen-4.0-generate-001") return "gemini-3-pro-image-preview";
  return model;
}

void dev_log(const ToolCallContext& context, std::string title, Json metadata, std::optional<std::string> payload) {
  auto entry = dev_logger::new_dev_log_entry_owned(DevLogLevel::Debug, DevLogCategory::Mcp, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.conversation_id = context.conversation_id;
  entry.metadata = std::move(metadata);
  entry.payload = std::move(payload);
  dev_logger::push_dev_log_entry(std::move(entry));
}

// Builds the error for ids that matched nothing. The ids that would work are listed so the caller
// can try again; with none to offer, the sentence stands alone.
std::string unmatched_ids_text(const std::vector<std::string>& recent) {
  std::string text = "No editable reference images matched the provided ids.";
  if (!recent.empty()) text += fmt::format(" Available recent ids: {}.", fmt::join(recent, ", "));
  return text;
}

// When error is set the call must stop and images is not to be used. No error and no images is a
// normal outcome: the picture is then made from the prompt alone.
struct References {
  std::vector<providers::ImageInput> images;
  std::optional<std::string> error;
};

// Without a filter no host path is trusted.
const HostPathFilter refuse_all = [](std::string_view) { return false; };

// Chooses the images to edit, from one source only. If the conversation has stored output items
// they decide alone, even when they hold no image; the conversation's image refs are read only
// when there are no items. Within either source, explicit ids pick exactly those images and an
// unmatched set is an error, whereas no ids means an automatic choice that may be empty.
References resolve_references(const NativeToolInvocation& call, const std::vector<std::string>& ids,
                              const HostPathFilter& allowed) {
  References out;
  const auto& context = call.context;
  const python::PythonToolContext lookup{context.conversation_id, context.tool_execution_id,
                                         context.initiating_message_id};
  auto items = python::load_attachment_output_items(lookup, context.conversation_id);
  if (!items) {
    out.error = "Failed to resolve runtime attachment refs: " + items.error();
    return out;
  }
  // The one place that enforces the limit of 16: further images are dropped without an error. An
  // id given twice is added twice and uses two places.
  auto add = [&](const std::string& path, const std::string& mime) {
    if (out.images.size() < MAX_REFERENCE_IMAGES) out.images.push_back({path, mime});
  };
  if (!items->empty()) {
    std::vector<RuntimeAttachmentRef> editable;
    // A path from any tool's result (an MCP server's "path") is not read
    // and uploaded unless it lies in the data folder's attachment folders.
    for (auto& ref : confine_host_paths(collect_tool_result_images(*items), allowed)) {
      if (ref.is_image) editable.push_back(std::move(ref));
    }
    if (!ids.empty()) {
      // The map points into editable, so that vector must not grow or be reordered while the map
      // is in use.
      std::map<std::string, const RuntimeAttachmentRef*> by_id;
      for (const auto& ref : editable) by_id[ref.id] = &ref;  // the later of two ids counts
      for (const auto& id : ids) {
        auto it = by_id.find(id);
        // Ids that are unknown or have no host path are passed over. With ids "a", "x" and "b"
        // where only "x" is unknown, the edit goes ahead with two images; an error follows only if
        // none is left.
        if (it != by_id.end() && it->second->host_path) add(*it->second->host_path, it->second->mime_type);
      }
      if (out.images.empty()) {
        std::vector<std::string> recent;
        // Walks from the end of the list, so the last refs come first, and stops at eight to keep
        // the message short.
        for (auto it = editable.rbegin(); it != editable.rend() && recent.size() < 8; ++it) recent.push_back(it->id);
        out.error = unmatched_ids_text(recent);
        return out;
      }
      logger::log_info(logger::LogType::Image, fmt::format("[ImageTool] Using {} images from explicit reference ids",
                                                           out.images.size()));
      return out;
    }
    // An empty filter cannot be called, so refuse_all takes its place and the selection below is
    // always given one that can answer.
    const HostPathFilter& confined = allowed ? allowed : refuse_all;
    for (const auto& ref : select_edit_reference_images(*items, MAX_REFERENCE_IMAGES, confined)) {
      if (ref.is_image && ref.host_path) add(*ref.host_path, ref.mime_type);
    }
    logger::log_info(logger::LogType::Image,
                     fmt::format("[ImageTool] Using {} runtime fallback image refs", out.images.size()));
    return out;
  }
  auto earlier = collect_conversation_image_refs(context.conversation_id.value_or(""));
  if (!earlier) {
    out.error = "Failed to resolve legacy reference images: " + earlier.error();
    return out;
  }
  // Filtering comes before the id lookup, so a refused path can be neither picked by id nor
  // offered among the recent ids in the error. With no filter set the whole list is emptied.
  std::erase_if(*earlier, [&](const ConversationImageRef& ref) { return !allowed || !allowed(ref.path); });
  if (!ids.empty()) {
    std::map<std::string, const ConversationImageRef*> by_id;
    for (const auto& ref : *earlier) by_id[ref.id] = &ref;
    for (const auto& id : ids) {
      // As in the branch above, unknown ids are passed over, the order is that of the request, and
      // a repeated ref id resolves to its last entry.
      if (auto it = by_id.find(id); it != by_id.end()) add(it->second->path, it->second->mime_type);
    }
    if (out.images.empty()) {
      std::vector<std::string> recent;
      for (auto it = earlier->rbegin(); it != earlier->rend() && recent.size() < 8; ++it) recent.push_back(it->id);
      out.error = unmatched_ids_text(recent);
      return out;
    }
    logger::log_info(logger::LogType::Image,
                     fmt::format("[ImageTool] Using {} images from explicit reference ids", out.images.size()));
    return out;
  }
  // Without ids the refs are taken from the front of the list until add has sixteen.
  for (const auto& ref : *earlier) add(ref.path, ref.mime_type);
  logger::log_info(logger::LogType::Image,
                   fmt::format("[ImageTool] Using {} legacy compatibility image refs", out.images.size()));
  return out;
}

// Looks for the type name anywhere in the MIME text, so "image/jpeg" and "image/jpg" both give
// "jpg". Anything else, such as "image/bmp", gets "png" as its extension while the record keeps
// the real MIME type.
std::string extension_for(std::string_view mime) {
  if (mime.find("png") != std::string_view::npos) return "png";
  if (mime.find("jpeg") != std::string_view::npos || mime.find("jpg") != std::string_view::npos) return "jpg";
  if (mime.find("webp") != std::string_view::npos) return "webp";
  if (mime.find("gif") != std::string_view::npos) return "gif";
  return "png";
}

}  // namespace

// A download is only taken from a public address, with a 2xx status, within
// the remote-image time and size limits, and only when its bytes carry an
// image signature: an error page is not saved as a picture.
std::optional<ImageBytes> image_bytes(const std::string& entry) {
  // The prefixes are tried before bare base64, which has no mark of its own. For
  // "data:image/png;base64,AAAA" the comma is at 21, the header is the 16 characters
  // "image/png;base64", the hint is cut at the semicolon to "image/png", and "AAAA" is decoded.
  if (entry.size() > 4 && entry.starts_with("data:")) {
    auto comma = entry.find(',');
    if (comma == std::string::npos) return std::nullopt;
    std::string_view header = std::string_view(entry).substr(5, comma - 5);
    auto decoded = util::base64_decode(std::string_view(entry).substr(comma + 1));
    if (!decoded) return std::nullopt;
    return ImageBytes{std::move(*decoded), std::string(header.substr(0, header.find(';')))};
  }
  if (entry.size() >= 4 && entry.starts_with("http")) {
    files::RemoteFetchPolicy policy;
    // Off unless set: lets the loopback fakes of the tests serve images.
    const char* allow = std::getenv("ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK");
    policy.allow_loopback_for_tests = allow && std::string_view(allow) == "1";
    auto fetched = files::fetch_remote_image(entry, policy);
    if (!fetched) {
      logger::log_warning(logger::LogType::Image, "[ImageTool] Skipping generated image download: " + fetched.error());
      return std::nullopt;
    }
    // The fetch hands its data over as base64 text, so it is decoded before the signature is
    // looked at. The warning below covers both a failed decoding and bytes of no known image type.
    auto decoded = util::base64_decode(fetched->data);
    if (!decoded || files::image_signature_type(*decoded).empty()) {
      logger::log_warning(logger::LogType::Image, "[ImageTool] Skipping downloaded file without an image signature");
      return std::nullopt;
    }
    return ImageBytes{std::move(*decoded), fetched->mime_type};
  }
  // Bare base64 says nothing about its type, so PNG is given as the hint; detect_image_mime_type
  // still prefers the signature in the bytes.
  auto decoded = util::base64_decode(entry);
  if (!decoded) return std::nullopt;
  return ImageBytes{std::move(*decoded), "image/png"};
}

// The bytes outrank the hint, so JPEG data labelled "image/png" is reported and named as JPEG.
std::string detect_image_mime_type(std::string_view b, std::string_view hint) {
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  // RIFF is a container for other formats as well, so the form name at offset 8 must also match;
  // the four bytes between are the chunk size.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // Parameters, outer blanks and case are removed from the hint first: " Image/AVIF; q=1" becomes
  // "image/avif". A hint outside "image/", such as "application/octet-stream", falls back to PNG.
  std::string type = util::ascii_lower(util::trim_unicode(hint.substr(0, hint.find(';'))));
  return type.starts_with("image/") ? type : "image/png";
}

// Runs the whole tool call and returns only when the images are written or the call has failed.
// Whatever goes wrong is returned as an error result through failure.
NativeToolResult run_image_tool(NativeToolInvocation& call, const HostPathFilter& allowed) {
  const auto& context = call.context;
  const Json& args = call.arguments;
  if (!context.conversation_id) return failure(call, "conversation_id required");
  // A prompt of blanks only counts as missing, since it is trimmed before the test.
  const std::string prompt(util::trim_unicode(json::string_or_empty(args, "prompt")));
  if (prompt.empty()) return failure(call, "prompt is required");
  if (!call.executor.app) return failure(call, "application not available");
  const framework::AppHandle& app = *call.executor.app;

  const std::string raw = args.dump(2);
  fmt::print(stderr, "[IMAGE_TOOL_INPUT_DEBUG] tool='{}' raw_input=\n{}\n", call.tool_name, raw);
  dev_log(context, fmt::format("[IMAGE_TOOL_INPUT_DEBUG] {} raw_input", call.tool_name),
          {{"event_type", "image_tool_input_debug"}, {"tool_name", call.tool_name}, {"tool_call_id", call.call_id}},
          raw);

  const std::string model = image_model(context);
  const std::string api_key = context.image_generation_api_key.value_or("");
  // Trimming is for this test only; the key is later passed on as it was stored.
  if (util::trim_unicode(api_key).empty()) return failure(call, "image generation API key not available");

  image_generation::GenerateImageInput input;
  input.window = "main";
  input.model = model;
  input.size = size_for(args);
  input.image_size = json::string_member(args, "imageSize");
  input.quality = json::string_member(args, "quality");
  input.output_format = json::string_member(args, "outputFormat");
  input.background = json::string_member(args, "background");
  input.moderation = json::string_member(args, "moderation");
  if (auto compression = whole_number(args, "outputCompression")) {
    // The cap is applied before the cast: 300 becomes 100, whereas a bare cast to eight bits would
    // wrap it to 44. An absent, negative or fractional value leaves the field unset by this code.
    input.output_compression = static_cast<std::uint8_t>(std::min<std::uint64_t>(*compression, 100));
  }
  const auto count = whole_number(args, "count");
  // Keeps the number of images between 1 and 4: 0 gives 1, 9 gives 4, and a missing, negative or
  // fractional count gives 1.
  input.n = static_cast<std::uint32_t>(count ? std::clamp<std::uint64_t>(*count, 1, 4) : 1);
  const auto ids = collect_json_string_field(args.value("referenceImages", Json()), "id");
  input.prompt = prompt;
  // The style is appended to the copy that is sent, not to prompt, so the character count logged
  // below covers the user's text alone. "auto" and an empty string add nothing.
  if (const std::string* style = json::find_string(args, "style"); style && !style->empty() && *style != "auto") {
    input.prompt += "\n\nStyle: " + *style;
  }
  const std::string kind = reference_kind_name(args);
  const auto prompt_chars = util::utf8_char_count(prompt);
  fmt::print(stderr,
             "[IMAGE_TOOL_INPUT_DEBUG] tool='{}' model='{}' referenceImages_type='{}' parsed_reference_ids={} "
             "prompt_chars={}\n",
             call.tool_name, model, kind, ids.size(), prompt_chars);
  dev_log(context, fmt::format("[IMAGE_TOOL_INPUT_DEBUG] {} parsed input", call.tool_name),
          {{"event_type", "image_tool_parsed_input_debug"},
           {"tool_name", call.tool_name},
           {"tool_call_id", call.call_id},
           {"model", model},
           {"reference_images_type", kind},
           {"parsed_reference_ids", ids.size()},
           {"prompt_chars", prompt_chars}},
          std::nullopt);

  auto references = resolve_references(call, ids, allowed);
  // An edit whose references cannot be resolved stops here, before the service is asked, instead
  // of turning into a plain generation.
  if (references.error) return failure(call, *references.error);
  if (!references.images.empty()) input.images = std::move(references.images);
  if (!app.windows().exists("main")) return failure(call, "main window not available");

  // The generation registers its own token under the call key; the run's
  // cancellation fires it, and a cancellation that came first is seen after.
  const std::string call_key = call.native_call_id.value_or(call.call_id);
  input.conversation_id = call_key;
  input.apikey = api_key;
  input.provider_backend = context.image_generation_backend;
  input.seed = 1234567890;
  const framework::CancellationToken* token = call.token;
  if (token && token->is_cancelled()) return failure(call, "Native tool execution cancelled");
  std::optional<std::uint64_t> hook;
  // The callback holds its own copy of the key, so it does not depend on this function's locals.
  if (token) hook = token->on_cancel([call_key] { image_generation::cancel_registered_image_generation(call_key); });
  image_generation::EventSink events = [&app](std::string_view name, const Json& payload) {
    (void)app.emit_json(name, payload);  // a closed page is no failure
  };
  auto answer = image_generation::generate_image(input, app.app_data_dir(), events, image_generation::ImageCaller::Agent);
  // Taken off as soon as the generation ends, on success and failure alike, so that a later cancel
  // of the run does not fire for a call that is over.
  if (hook) token->remove_callback(*hook);
  // Asked before the answer's error is read, so a generation stopped by the cancel is reported as
  // cancelled and not with whatever error the stop caused. A finished answer is also given up
  // here, before anything is written.
  if (token && token->is_cancelled()) return failure(call, "Native tool execution cancelled");
  if (!answer) return failure(call, answer.error());

  auto data_dir = app.app_data_dir();
  if (!data_dir) return failure(call, "Failed to get app data dir: " + data_dir.error());
  // One folder per local day and conversation. The relative form is kept beside the absolute one
  // because the folder creation, the write and the record's "path" all start from the data folder.
  const std::string relative = fmt::format("app/message/{}/{}", files::local_date_text(), *context.conversation_id);
  const auto folder = *data_dir / relative;
  if (auto made = make_output_folder(*data_dir, relative); !made) {
    return failure(call, "Failed to create output directory: " + made.error());
  }

  Json records = Json::array();
  // The service has already answered (and been paid): an image that cannot
  // be written is still reported, never passed off as none generated.
  std::size_t unsaved = 0;
  std::string first_save_error;
  const Json* images = json::find_member(*answer, "images");
  // An answer without an "images" array is no error: the loop is skipped and the result says that
  // no images were generated.
  if (images && images->is_array()) {
    for (const Json& entry : *images) {
      if (!entry.is_string()) continue;
      auto image = image_bytes(entry.get<std::string>());
      // Entries that yield no bytes are left out and do not count as unsaved; only a failed write
      // does.
      if (!image || image->bytes.empty()) continue;
      const std::string mime = detect_image_mime_type(image->bytes, image->hint);
      const std::string id = util::new_uuid_v4();
      // The type found in the bytes decides the extension and the fresh id keeps names apart, so
      // JPEG data is saved as "generated_<id>.jpg".
      const std::string name = fmt::format("generated_{}.{}", id, extension_for(mime));
      const auto target = folder / name;
      // Through the folders again, from the data folder: one swapped for a
      // link since it was made must not take the image elsewhere.
      if (auto saved = util::write_file_beneath(*data_dir, std::filesystem::path(relative) / name, image->bytes,
                                                {.create_dirs = false, .new_mode = 0644, .sync = false});
          !saved) {
        // Only the first reason is kept for the message, while the counter goes on and the
        // remaining images are still tried.
        if (unsaved++ == 0) first_save_error = saved.error().text;
        continue;
      }
      records.push_back(Json{{"id", id},
                             {"name", name},
                             {"path", relative + "/" + name},
                             {"absolutePath", target.string()},
                             {"mimeType", mime},
                             {"size", image->bytes.size()},
                             {"model", model},
                             {"provider", context.image_generation_backend ? Json(*context.image_generation_backend)
                                                                           : Json(nullptr)}});
    }
  }
  // The call fails only when nothing at all was saved. If two of three images were written, the
  // result is a success whose text ends with "1 image could not be saved" and the reason.
  if (records.empty() && unsaved > 0) {
    return failure(call, "Images were generated but could not be saved: " + first_save_error);
  }
  std::string text;
  if (records.empty()) {
    text = "No images were generated.";
  } else if (records.size() == 1) {
    // The text repeats the id inside the link target because that is how it names the saved image
    // to whoever displays it.
    const auto id = records[0].value("id", ""), name = records[0].value("name", "");
    text = fmt::format("Image generated (ID: {}). Display it using: ![{}](#zarvo-image:{})", id, name, id);
  } else {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(fmt::format("![{}](#zarvo-image:{})", r.value("name", ""), r.value("id", "")));
    text = fmt::format("{} images generated. Display them using:\n{}", records.size(), fmt::join(lines, "\n"));
  }
  if (unsaved > 0) {
    text += fmt::format("\n{} image{} could not be saved: {}", unsaved, unsaved == 1 ? "" : "s", first_save_error);
  }
  // The records are moved into the output here, so the text that reads them has to be complete by
  // this point.
  Json output{{"ok", true},
              {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
              {"structuredContent",
               {{"ok", true}, {"action", call.tool_name}, {"data", {{"model", model}, {"images", std::move(records)}}},
                {"_msg", text}}}};
  return {call.call_id, call.tool_name, std::move(output), false};
}

}  // namespace zarvo::commands::agent::core::image_tools
