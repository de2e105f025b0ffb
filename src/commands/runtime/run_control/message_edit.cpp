/*
 * Replaces the text of a user message and records the change. edit_user_message checks the input,
 * then in one frame loads the item and its run, rewrites the content through
 * rebuild_user_message_content, touches the run and appends an update event. The checks come
 * before the first write, and an error at any step is returned in place of a result.
 */
#include "commands/runtime/run_control/message_edit.h"

#include <fmt/format.h>

#include "commands/runtime/run_control/run_lookup.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "util/text.h"

namespace zarvo::commands::runtime::run_control {

namespace sched = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using json::Json;

// First brings the old content into array form, then swaps the text. A plain "Hi" becomes one text
// part, which is then replaced; an image part followed by a text part keeps the image first.
// Blank, missing or other content gives an empty array, so the new text ends up alone.
Json rebuild_user_message_content(const std::optional<Json>& old_content, const std::string& text) {
  Json parts = Json::array();
  if (old_content) {
    const Json& old = *old_content;
    if (old.is_string()) {
      if (!util::trim_unicode(old.get_ref<const std::string&>()).empty()) {
        parts.push_back(Json{{"type", "text"}, {"text", old}});
      }
    } else if (old.is_array()) {
      parts = old;
    } else if (old.is_object()) {
      parts.push_back(old);
    }
  }
  Json part{{"type", "text"}, {"text", text}};
  for (auto& element : parts) {
    if (!element.is_object()) continue;
    auto type = element.find("type");
    if (type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "text") {
      // The whole part is replaced, so further fields of the old text part are lost. Later text
      // parts stay as they are. Returning at once also matters because `part` has been moved from.
      element = std::move(part);
      return parts;
    }
  }
  parts.insert(parts.begin(), std::move(part));
  return parts;
}

std::expected<EditUserMessageResult, std::string> edit_user_message(const EditUserMessageInput& input) {
  if (util::trim_unicode(input.message_id).empty()) return std::unexpected("messageId must not be empty");
  // The trimmed text is what gets stored and put in the event.
  const std::string text(util::trim_unicode(input.text));
  if (text.empty()) return std::unexpected("text must not be empty");
  const auto now = sched::read_frame_clock().now;

  EditUserMessageResult result;
  auto written = sched::run_in_frame("runtime_edit_user_message", "user message edit",
                                     [&](database::Connection& c) -> sched::OpResult<void> {
    auto item = store::get_output_item(c, input.message_id);
    if (!item) {
      return std::unexpected(fmt::format("failed to load output item {}: {}", input.message_id, item.error().text()));
    }
    if (item->type != "message") return std::unexpected(fmt::format("output item {} is not a message", input.message_id));
    if (item->role != "user") {
      return std::unexpected(fmt::format("output item {} is not a user message", input.message_id));
    }
    auto run = load_run(c, item->run_id);
    if (!run) return std::unexpected(run.error());
    // A run that has not ended may still be working from the old text, so the edit is refused.
    if (!store::is_terminal_run_status(run->status)) {
      return std::unexpected(
          fmt::format("cannot edit message {} while run {} is {}", input.message_id, run->id, run->status));
    }
    auto content = rebuild_user_message_content(item->content, text);
    std::optional<std::string> output_text;
    // Kept in step with the content, but not introduced for an item that had none.
    if (item->output_text) output_text = text;
    auto updated =
        store::update_output_item_content(c, item->id, content, output_text, item->summary, item->provider_payload);
    if (!updated) {
      return std::unexpected(fmt::format("failed to update user message {}: {}", item->id, updated.error().text()));
    }
    if (auto touched = store::touch_run_updated(c, run->id, now); !touched) {
      return std::unexpected(fmt::format("failed to touch run {} after edit: {}", run->id, touched.error().text()));
    }
    // Appended in the same frame as the rewrite: if this fails, the edit is reported as failed
    // too.
    auto appended = store::append_runtime_event(
        c, sched::domain_event(store::event_type::OUTPUT_ITEM_UPDATED, store::aggregate::OUTPUT_ITEM, item->id, now,
                               run->id, std::nullopt, std::nullopt,
                               Json{{"reason", "user_message_edit"},
                                    {"role", "user"},
                                    {"runId", run->id},
                                    {"text", text},
                                    {"type", "message"}}));
    if (!appended) {
      return std::unexpected(fmt::format("failed to append output item update event: {}", appended.error().text()));
    }
    result = {item->id, run->id, thread_of(*run)};
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return result;
}

}  // namespace zarvo::commands::runtime::run_control
