/*
 * Builds the content of a child run's first user message from a task, an optional context and
 * attachments chosen by id. The refs are matched against what an installed collector finds in the
 * parent's output items, and the matches become both a readable list in the text and separate
 * content parts. The collector is process-wide state behind a mutex and has to be installed before
 * refs can resolve. The text and content builders touch neither that state nor the database.
 */
#include "runtime/scheduler/child_input.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;

// Allocated once and not deleted, so the mutex stays usable while other static objects are
// destroyed at exit. The collector slot below is kept the same way.
std::mutex& collector_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Read and written under collector_mutex; the reference returned here carries no lock of its own.
AttachmentCollector& collector_slot() {
  static auto* slot = new AttachmentCollector;
  return *slot;
}

// "image/" and at least those six characters.
bool is_image(const DelegatableAttachment& attachment) { return attachment.mime_type.starts_with("image/"); }

// The image test comes before the interpreter flag, so an attachment with mime type image/png and
// the flag set still becomes an image_url part. An image without a url uses its host path as the
// url. DelegatableAttachment holds no size, hence the 0 in the two file forms.
std::optional<Json> attachment_content_part(const DelegatableAttachment& a) {
  if (!a.host_path) return std::nullopt;
  if (is_image(a)) {
    return Json{{"type", "image_url"},
                {"image_url",
                 {{"id", a.id},
                  {"url", a.url.value_or(*a.host_path)},
                  {"hostPath", *a.host_path},
                  {"mimeType", a.mime_type},
                  {"name", a.name},
                  {"source", "delegated"}}}};
  }
  if (a.interpreter_attachment) {
    return Json{{"type", "interpreter-attachment"},
                {"file",
                 {{"id", a.id}, {"name", a.name}, {"hostPath", *a.host_path}, {"mimeType", a.mime_type}, {"size", 0}}}};
  }
  return Json{{"type", "file"},
              {"file",
               {{"id", a.id},
                {"name", a.name},
                {"path", *a.host_path},
                {"mimeType", a.mime_type},
                {"size", 0},
                {"type", "document"}}}};
}

}  // namespace

// Replaces an earlier collector. A resolve call that has already copied the old one finishes with
// it.
void set_delegatable_attachment_collector(AttachmentCollector collector) {
  std::lock_guard lock(collector_mutex());
  collector_slot() = std::move(collector);
}

// Task "Sum" with context "  a b  " gives "Sum", a blank line, "Context:" and "a b". A context of
// blanks gives just "Sum".
std::string build_child_task_text(std::string_view task, const std::optional<std::string>& context) {
  std::string text(task);
  if (!context) return text;
  auto trimmed = util::trim_unicode(*context);
  if (trimmed.empty()) return text;
  return text + "\n\nContext:\n" + std::string(trimmed);
}

OpResult<std::vector<DelegatableAttachment>> resolve_child_attachment_refs(const store::RunRecord& parent,
                                                                          const std::vector<std::string>& refs) {
  std::vector<DelegatableAttachment> out;
  if (refs.empty()) return out;
  auto connection = frame_connection();
  if (!connection) return std::unexpected(connection.error());
  // A parent in a thread can pass on attachments from the thread's earlier runs too, while one
  // without a thread is limited to its own items.
  auto items = parent.thread_id ? store::list_output_items_for_thread(**connection, *parent.thread_id)
                                : store::list_output_items_for_run(**connection, parent.id);
  if (!items) {
    return std::unexpected(fmt::format("failed to load parent {} output items for attachment refs: {}",
                                       parent.thread_id ? "thread" : "run", items.error().text()));
  }
  AttachmentCollector collect;
  {
    // The lock covers the copy alone. Calling the collector while holding it would block other
    // callers for the whole scan, and would deadlock if the collector installed another one.
    std::lock_guard lock(collector_mutex());
    collect = collector_slot();
  }
  const auto visible = collect ? collect(*items) : std::vector<DelegatableAttachment>{};
  std::set<std::string> seen;
  for (const auto& raw : refs) {
    std::string ref(util::trim_unicode(raw));
    // insert reports false for an id already seen, so the refs " a1 ", "" and "a1" yield one
    // attachment.
    if (ref.empty() || !seen.insert(ref).second) continue;
    auto found = std::find_if(visible.begin(), visible.end(), [&](const auto& a) { return a.id == ref; });
    if (found == visible.end()) {
      // The hint names just the visible attachments that have a host path, because the others
      // would be refused by the next check.
      std::vector<std::string> delegatable;
      for (const auto& a : visible) {
        if (a.host_path) delegatable.push_back(a.id);
      }
      auto tail = delegatable.empty()
                      ? std::string(" No delegatable attachment refs are currently visible.")
                      : fmt::format(" Available delegatable refs: {}.", fmt::join(delegatable, ", "));
      return std::unexpected(fmt::format("Unknown attachment ref `{}` for spawn_agent.{}", ref, tail));
    }
    if (!found->host_path) {
      return std::unexpected(
          fmt::format("Attachment ref `{}` cannot be delegated because it has no durable host path.", ref));
    }
    out.push_back(*found);
  }
  return out;
}

// The list in the text and the parts after it keep the same order, numbered from 1, so index 0 is
// attachment_1. An attachment without a host path would be listed but get no part;
// resolve_child_attachment_refs refuses those, so its results give one part per listed line.
Json build_child_input_content(const std::string& text, const std::vector<DelegatableAttachment>& attachments) {
  std::string message = text;
  if (!attachments.empty()) {
    std::string block = "Passed attachment references:";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const auto& a = attachments[i];
      block += fmt::format("\n- attachment_{}: id={}, kind={}, name=\"{}\", mime={}", i + 1, a.id,
                           is_image(a) ? "image" : "file", a.name, a.mime_type);
    }
    block +=
        "\nUse these exact ids when calling tools with attachment/image reference fields, including "
        "zarvo_image_generate.referenceImages, or when forwarding selected refs to another agent via "
        "spawn_agent.attachmentRefs. Only the attachments listed here were passed from the parent.";
    message += "\n\n" + block;
  }
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", message}});
  for (const auto& a : attachments) {
    if (auto part = attachment_content_part(a)) content.push_back(std::move(*part));
  }
  return content;
}

}  // namespace zarvo::runtime::scheduler
