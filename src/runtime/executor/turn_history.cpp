/*
 * Turns stored output items into provider messages and then makes their image parts fit to send.
 * The history builder passes each stored element through describe_attachment_for_prompt, which
 * rewords it as text, reads it as a provider part, or drops it by returning nothing. Image
 * preparation is a separate step that edits a finished message list in place, picking a media type
 * and reading local files into data URLs. The functions share no state, so everything they need
 * comes in as arguments. Image handling depends on message order, because the last user message
 * decides whether an unreadable image is an error.
 */
#include "runtime/executor/turn_history.h"

#include <cmath>

#include <fmt/format.h>

#include "commands/files/mime_types.h"
#include "json/members.h"
#include "logger/logger.h"
#include "runtime/compression/compression_text.h"
#include "runtime/executor/attachment_paths.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/file_access.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

// A local image is sent inline; anything larger stays on the machine.
constexpr std::uintmax_t MAX_INLINE_ATTACHMENT_BYTES = 50ull * 1024 * 1024;

using json::Json;
using providers::ChatRole;

// Gives null both for a missing key and for a value that is not an object, so callers need one
// check. The pointer refers into `object` and is good only while that stays alive and unchanged.
const Json* object_member(const Json& object, std::string_view key) {
  const Json* member = json::find_member(object, key);
  return member && member->is_object() ? member : nullptr;
}

// Developer messages become RuntimeContext; the other roles keep their names. The return after the
// switch is reached only by a value outside the listed roles, which is then treated as the user's.
ChatRole chat_role(compression::MessageRole role) {
  switch (role) {
    case compression::MessageRole::System: return ChatRole::System;
    case compression::MessageRole::Developer: return ChatRole::RuntimeContext;
    case compression::MessageRole::User: return ChatRole::User;
    case compression::MessageRole::Assistant: return ChatRole::Assistant;
    case compression::MessageRole::Tool: return ChatRole::Tool;
  }
  return ChatRole::User;
}

providers::ContentPart text_part(std::string text) { return providers::TextPart{std::move(text), std::nullopt}; }

// Nothing comes back for a file whose content is missing or blank, and the caller then leaves the
// part out altogether. Trimming serves only that test: the prompt gets the content with its
// original whitespace.
std::optional<providers::ContentPart> file_for_user(const Json& part) {
  const Json* file = object_member(part, "file");
  if (!file) return std::nullopt;
  const std::string* content = json::find_string(*file, "content");
  if (!content || util::trim_unicode(*content).empty()) return std::nullopt;
  const std::string* name = json::find_string(*file, "name");
  return text_part(fmt::format("The user has attached a file named \"{}\". Its content is:\n\n---\n{}\n---",
                               name ? *name : std::string("attached file"), *content));
}

// Unlike a file without content, audio without a transcript still yields a text, so the model
// knows that the attachment exists. A blank transcription is trimmed to empty and handled like a
// missing one.
std::optional<providers::ContentPart> audio_for_user(const Json& part) {
  const Json* audio = object_member(part, "audio");
  if (!audio) return std::nullopt;
  std::string transcription;
  if (const std::string* t = json::find_string(*audio, "transcription")) transcription = util::trim_unicode(*t);
  std::string name = "audio attachment";
  if (const std::string* n = json::find_string(*audio, "name")) {
    name = *n;
  } else if (const std::string* path = json::find_string(*audio, "hostPath")) {
    // With no stored name, the last path segment is used, so "/media/in/memo.m4a" is shown as
    // "memo.m4a" and the folders are not sent to the model.
    auto slash = path->rfind('/');
    name = slash == std::string::npos ? *path : path->substr(slash + 1);
  }
  if (!transcription.empty()) {
    return text_part(fmt::format(
        "The user has attached an audio file named \"{}\". Its transcript is:\n\n---\n{}\n---", name, transcription));
  }
  return text_part(fmt::format(
      "The user has attached an audio file named \"{}\". No transcript is available, but the attachment is part of "
      "the conversation context.",
      name));
}

std::optional<providers::ContentPart> interpreter_file(const Json& part, ChatRole role) {
  const Json* file = object_member(part, "file");
  if (!file) return std::nullopt;
  const std::string* n = json::find_string(*file, "name");
  const std::string name = n ? *n : std::string("attached file");
  const std::string* m = json::find_string(*file, "mimeType");
  const std::string mime = m ? *m : std::string("application/octet-stream");
  std::string size;
  // The size is optional wording: a missing, fractional or negative value leaves `size` empty and
  // the sentence still reads well. It is rounded to the nearest KB, so 1536 bytes give ", 2KB" and
  // 400 bytes give ", 0KB".
  if (auto it = file->find("size"); it != file->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    size = fmt::format(", {}KB", std::llround(static_cast<double>(it->get<std::uint64_t>()) / 1024.0));
  }
  if (role == ChatRole::User) {
    return text_part(fmt::format(
        "The user has attached a file named \"{}\" ({}{}). This file is available in your Python environment. You "
        "can access it using: open(\"{}\", \"rb\") or pandas.read_csv(\"{}\") etc.",
        name, mime, size, name, name));
  }
  return text_part(fmt::format(
      "[Generated file \"{}\" ({}{}) is available in your Python environment. Access it with: open(\"{}\", \"rb\")]",
      name, mime, size, name));
}

}  // namespace

std::optional<providers::ContentPart> describe_attachment_for_prompt(const Json& part, ChatRole role) {
  if (part.is_object()) {
    // Tested before the type, so it can hold back any kind of part. Only a boolean true counts;
    // the string "true" has no effect.
    auto exclude = part.find("providerExclude");
    if (exclude != part.end() && exclude->is_boolean() && exclude->get<bool>()) return std::nullopt;
  }
  if (const std::string* type = json::find_string(part, "type")) {
    if (*type == "plan" || *type == "web_search" || *type == "tool_interaction") return std::nullopt;
    // For a user message the helper's answer is final: if it returns nothing, the part is dropped
    // and does not reach the general reading below. In other roles "file" and "audio" parts do go
    // on to that reading.
    if (*type == "file" && role == ChatRole::User) return file_for_user(part);
    if (*type == "audio" && role == ChatRole::User) return audio_for_user(part);
    if (*type == "interpreter-attachment") return interpreter_file(part, role);
    // A thinking part is passed on only with its signature. One without it, or one that cannot be
    // read, is left out without failing the history.
    if (*type == "thinking") {
      auto read = providers::deserialize_content_part(part);
      if (!read) return std::nullopt;
      const auto* thinking = std::get_if<providers::ThinkingPart>(&*read);
      if (thinking && !thinking->signature) return std::nullopt;
      return std::move(*read);
    }
  }
  // A part that cannot be read as a provider part is dropped silently, so one odd stored element
  // does not block the whole conversation.
  auto read = providers::deserialize_content_part(part);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::vector<providers::ChatMessage> history_items_to_provider_messages(const store::RunRecord& run,
                                                                       const std::vector<store::OutputItemRecord>& items) {
  // The compression code groups the items into messages and calls back for each element. The role
  // is mapped inside the callback because the wording depends on it, and again below for the
  // finished message.
  auto messages = compression::history_items_to_provider_messages(
      run, items, [](compression::MessageRole role, const Json& element) {
        return describe_attachment_for_prompt(element, chat_role(role));
      });
  std::vector<providers::ChatMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) out.push_back(providers::ChatMessage{chat_role(m.role), std::move(m.parts)});
  return out;
}

std::string image_attachment_media_type(std::string_view path, std::string_view declared) {
  if (auto extension = commands::files::path_extension(path)) {
    if (auto guessed = commands::files::mime_type_for_extension(*extension); guessed && guessed->starts_with("image/")) {
      return std::string(*guessed);
    }
  }
  // Reached when the extension is missing, unknown or not an image type. The prefix test is
  // case-sensitive: for a path without extension, " image/webp " gives "image/webp", while
  // "IMAGE/WEBP" ends at the default.
  const auto trimmed = util::trim_unicode(declared);
  if (trimmed.starts_with("image/")) return std::string(trimmed);
  return "image/png";
}

std::expected<std::string, std::string> read_attachment_as_data_url(const std::filesystem::path& data_dir,
                                                                    std::string_view path, std::string_view media_type) {
  auto resolved = resolve_attachment_path(data_dir, path);
  if (!resolved) return std::unexpected(resolved.error());
  // The file is read from the data folder's root without following a link
  // on the way (one planted in place of "uploads" would send whatever it
  // points to to the provider, named through the link or by the path it
  // points to); and the bound holds for the read itself, so a file that grows
  // after a look at its size is still not taken whole. An absolute path may
  // spell the data folder as it is written or as it resolves.
  auto below = [&](const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
    // This compares path text only and does not touch the disk. With root /data,
    // /data/uploads/a.png gives uploads/a.png, while /other/a.png gives ../other/a.png and is
    // refused by its first element.
    auto relative = resolved->lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
  };
  std::filesystem::path root = data_dir;
  auto relative = below(root);
  if (!relative) {
    // The resolved spelling is tried only when the written one does not match. `root` has to
    // change together with `relative`, since the read below joins the two. If resolving fails,
    // `relative` stays empty and the path is refused.
    std::error_code ec;
    root = std::filesystem::canonical(data_dir, ec);
    if (!ec) relative = below(root);
  }
  if (!relative) return std::unexpected(std::string("invalid attachment path: outside the attachment folders"));
  auto bytes = util::read_regular_file_beneath(root, *relative, MAX_INLINE_ATTACHMENT_BYTES);
  // The size limit gets its own message, which names the bound of 52428800 bytes; other read
  // errors keep the system's text.
  if (!bytes && bytes.error().error == EFBIG) {
    return std::unexpected(fmt::format("attachment {} is larger than {} bytes", resolved->string(),
                                       MAX_INLINE_ATTACHMENT_BYTES));
  }
  if (!bytes) {
    return std::unexpected(fmt::format("failed to read attachment {}: {}", resolved->string(), bytes.error().text));
  }
  // Base64 turns 3 bytes into 4 characters, so a 3 MiB image adds about 4 MiB to the request.
  return fmt::format("data:{};base64,{}", media_type, util::base64_encode(*bytes));
}

// The list is edited in place, so after an error the images handled before the failing one are
// already rewritten.
std::expected<void, std::string> prepare_image_attachments_for_provider(const std::filesystem::path& data_dir,
                                                                        commands::ai::ProviderKind kind,
                                                                        std::vector<providers::ChatMessage>& messages) {
  // The last user message brings the turn's own attachments; an image of an
  // earlier message that can no longer be read (the user deleted its file)
  // must not fail every later turn of the thread: the model is told it is
  // gone instead.
  std::size_t turn_message = messages.size();
  // For the roles User, Assistant, User, Tool this stops at index 2: messages 0 and 1 are
  // historic, 2 and 3 belong to the turn. Without a user message `turn_message` stays at the size
  // and every message is historic.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == providers::ChatRole::User) {
      turn_message = i;
      break;
    }
  }
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const bool historic = index < turn_message;
    for (auto& part : messages[index].content) {
      auto* image = std::get_if<providers::ImagePart>(&part);
      if (!image) continue;
      const std::string url(util::trim_unicode(image->image_url));
      if (url.empty() || url.starts_with("data:") || url.starts_with("https://")) continue;
      if (url.starts_with("http://")) {
        // This refusal also applies to earlier messages, because the leniency below covers only
        // images that cannot be read.
        if (kind == commands::ai::ProviderKind::Anthropic) {
          return std::unexpected(
              std::string("Anthropic image attachments must use HTTPS URLs or local persisted files"));
        }
        continue;
      }
      std::optional<std::string> unreadable;
      if (url.starts_with("blob:")) {
        unreadable = "image attachment still points at a temporary blob URL without a durable hostPath";
      } else {
        const auto media_type = image_attachment_media_type(url, image->media_type);
        auto data = read_attachment_as_data_url(data_dir, url, media_type);
        if (data) {
          image->image_url = std::move(*data);
          // Set together with the URL, so that the part's declared type agrees with the one inside
          // the data URL.
          image->media_type = media_type;
          continue;
        }
        unreadable = fmt::format("failed to prepare image attachment for provider: {}", data.error());
      }
      // Within the current turn the user expects the image to be seen, so the call fails instead
      // of going on without it.
      if (!historic) return std::unexpected(*unreadable);
      logger::log_warning(logger::LogType::System, "An earlier image attachment is left out of the turn: " + *unreadable);
      const auto name = url.starts_with("blob:") ? std::string() : std::filesystem::path(url).filename().string();
      // Assigning a text part destroys the image part, so `image` must not be used after this.
      // `url`, `name` and `unreadable` are separate strings and stay valid.
      part = providers::TextPart{
          name.empty() ? std::string("[An earlier image could not be read any more and is left out.]")
                       : fmt::format("[An earlier image ({}) could not be read any more and is left out.]", name),
          std::nullopt};
    }
  }
  return {};
}

}  // namespace zarvo::runtime::executor
