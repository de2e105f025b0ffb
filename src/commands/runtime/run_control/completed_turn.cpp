/*
 * Records a turn whose texts are already known as a run that is complete once written. The input
 * is checked and trimmed and the ids are made first; then one frame inserts the run, its user and
 * assistant items and their events, and marks the run completed. Each step returns its error at
 * once, so later steps do not run. The ids in the result decide which items are written.
 */
#include "commands/runtime/run_control/completed_turn.h"

#include <fmt/format.h>

#include "runtime/scheduler/runtime_frame.h"
#include "runtime/scheduler/start_interaction.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "util/text.h"

namespace zarvo::commands::runtime::run_control {
namespace {

namespace sched = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using json::Json;

constexpr std::string_view kLabel = "runtime_create_completed_turn";

// True for an empty text and for one of whitespace alone, so both count as not given.
bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

std::string_view target_kind_text(RuntimeTargetKind kind) {
  return kind == RuntimeTargetKind::Agent ? "agent" : "assistant";
}

// Call it only on a result known to have failed, as it reads the error without checking.
template <class R>
std::string cause(const R& result) {
  return result.error().text();
}

}  // namespace

Json text_content_json(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

// Walks the value down to its leaves. Numbers and booleans count, even 0 and false; null, blank
// strings and empty lists or objects do not. So [] and [{"type":"text","text":" "}] are empty,
// while [null, 0] is not.
bool json_has_meaningful_content(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean() || value.is_number()) return true;
  if (value.is_string()) return !blank(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (json_has_meaningful_content(element)) return true;
    }
    return false;
  }
  auto type = value.find("type");
  const bool typed = type != value.end() && type->is_string();
  // A text part is judged by its "text" alone: other members do not make up for a blank or absent
  // one.
  if (typed && type->get_ref<const std::string&>() == "text") {
    auto text = value.find("text");
    return text != value.end() && json_has_meaningful_content(*text);
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A part's type name says nothing by itself, so {"type":"image"} is empty. A "type" that is
    // not a string is weighed like any other member: {"type":3} has content.
    if (typed && it.key() == "type") continue;
    if (json_has_meaningful_content(it.value())) return true;
  }
  return false;
}

std::expected<CreateCompletedTurnResult, std::string> create_completed_turn(const CreateCompletedTurnInput& input) {
  if (blank(input.conversation_id)) return std::unexpected("conversationId must not be empty");
  if (blank(input.task)) return std::unexpected("task must not be empty");

  std::optional<std::string> user_text;
  if (input.user_text && !blank(*input.user_text)) user_text = std::string(util::trim_unicode(*input.user_text));
  std::optional<std::string> assistant_text;
  if (input.assistant_text && !blank(*input.assistant_text)) {
    assistant_text = std::string(util::trim_unicode(*input.assistant_text));
  }
  // Content given by the caller wins over the text; the text is wrapped as content just where none
  // was given.
  std::optional<Json> user_content = input.user_content_json;
  if (!user_content && user_text) user_content = text_content_json(*user_text);
  // The given content alone decides; a text beside empty content adds nothing.
  const bool has_user = user_content && json_has_meaningful_content(*user_content);
  // This guarantees at least one item below. Empty user content with a user text and no assistant
  // text is refused here too.
  if (!has_user && !assistant_text) return std::unexpected("completed turn must include user or assistant content");

  // Without a thread id of its own, the turn goes to the thread that has the conversation's id.
  const std::string thread_id =
      input.thread_id && !blank(*input.thread_id) ? *input.thread_id : input.conversation_id;
  std::optional<std::string> client_token;
  if (input.client_token && !blank(*input.client_token)) client_token = input.client_token;
  // Read once, so the run, its items and its events all carry the same time.
  const auto now = sched::read_frame_clock().now;

  CreateCompletedTurnResult result;
  result.run_id = store::new_runtime_id("run");
  result.conversation_id = input.conversation_id;
  result.thread_id = thread_id;
  // An id is made just for an item that will be written; the frame below tests these ids rather
  // than the inputs.
  if (has_user) result.user_output_item_id = store::new_runtime_id("out");
  if (assistant_text) result.assistant_output_item_id = store::new_runtime_id("out");
  const auto kind = target_kind_text(input.target_kind);

  // Captures by reference, so `now` and `result` must outlive its use; both do, as the frame runs
  // within this function.
  auto event = [&](std::string_view type, std::string_view aggregate, const std::string& id, Json payload) {
    return sched::domain_event(type, aggregate, id, now, result.run_id, std::nullopt, std::nullopt,
                               std::move(payload));
  };
  auto written = sched::run_in_frame(kLabel, "runtime completed turn", [&](database::Connection& c)
                                                                           -> sched::OpResult<void> {
    store::NewRun run;
    // The run is its own root.
    run.id = run.root_run_id = result.run_id;
    run.conversation_id = input.conversation_id;
    run.thread_id = thread_id;
    // Names the user item before that item is inserted; it is empty for a turn with assistant text
    // alone.
    run.initiating_message_id = result.user_output_item_id;
    run.target_kind = std::string(kind);
    run.target_agent_id = input.target_agent_id;
    run.target_agent_revision_id = input.target_agent_revision_id;
    run.config_snapshot = input.config_snapshot.value_or(Json::object());
    // Inserted as pending and completed at the end of the frame, when the latest item is known.
    run.status = std::string(store::run_status::PENDING);
    run.task = input.task;
    run.workspace_id = input.workspace_id;
    run.workspace_ref = input.workspace_ref;
    run.created_at = run.updated_at = now;
    if (auto inserted = store::insert_run(c, run); !inserted) {
      return std::unexpected("failed to create completed runtime run: " + cause(inserted));
    }
    auto created = store::append_runtime_event(
        c, event(store::event_type::RUN_CREATED, store::aggregate::RUN, result.run_id,
                 Json{{"conversationId", input.conversation_id},
                      {"synthetic", true},
                      {"targetKind", kind},
                      {"task", input.task},
                      {"threadId", thread_id}}));
    if (!created) return std::unexpected("failed to append completed run.created event: " + cause(created));

    // Inserts the item and then its event, each failure under the caller's own message. `content`
    // and `output_text` are separate, so user content given as JSON can stand beside a different
    // plain text.
    auto add_item = [&](const std::string& id, std::int64_t sequence, std::string_view role, Json content,
                        std::optional<std::string> output_text, std::optional<Json> payload,
                        std::string_view insert_failure, std::string_view event_failure) -> sched::OpResult<void> {
      store::NewOutputItem item;
      item.id = id;
      item.run_id = result.run_id;
      item.sequence = sequence;
      item.role = std::string(role);
      item.content = std::move(content);
      item.output_text = std::move(output_text);
      item.provider_payload = std::move(payload);
      item.created_at = now;
      if (auto inserted = store::insert_message_output_item(c, item); !inserted) {
        return std::unexpected(fmt::format("{}: {}", insert_failure, cause(inserted)));
      }
      auto appended = store::append_runtime_event(
          c, event(store::event_type::OUTPUT_ITEM_CREATED, store::aggregate::OUTPUT_ITEM, id,
                   Json{{"role", role}, {"runId", result.run_id}, {"synthetic", true}, {"type", "message"}}));
      if (!appended) return std::unexpected(fmt::format("{}: {}", event_failure, cause(appended)));
      return {};
    };
    if (result.user_output_item_id) {
      // The client token goes with the user item; a turn without one does not store it.
      auto added = add_item(*result.user_output_item_id, 1, "user", *user_content, user_text,
                            sched::client_token_json(client_token), "failed to create completed user output item",
                            "failed to append completed user output event");
      if (!added) return added;
    }
    if (result.assistant_output_item_id) {
      // Sequences run from 1 without a gap: the assistant's item is 2 after a user's, and 1 when
      // it stands alone.
      auto added = add_item(*result.assistant_output_item_id, result.user_output_item_id ? 2 : 1, "assistant",
                            text_content_json(*assistant_text), assistant_text, std::nullopt,
                            "failed to create completed assistant output item",
                            "failed to append completed assistant output event");
      if (!added) return added;
    }
    // The assistant's item is the later of the two. It cannot be empty, since a turn with neither
    // was refused above.
    const auto latest = result.assistant_output_item_id ? result.assistant_output_item_id : result.user_output_item_id;
    auto completed =
        store::mark_run_completed(c, result.run_id, Json{{"kind", "synthetic_completed_turn"}}, latest, now);
    if (!completed) return std::unexpected("failed to complete synthetic runtime run: " + cause(completed));
    auto done = store::append_runtime_event(
        c, event(store::event_type::RUN_COMPLETED, store::aggregate::RUN, result.run_id,
                 Json{{"runId", result.run_id}, {"status", "completed"}, {"synthetic", true}}));
    if (!done) return std::unexpected("failed to append completed run.completed event: " + cause(done));
    return {};
  });
  // On failure the ids made above are dropped with the result, and the caller gets the message
  // alone.
  if (!written) return std::unexpected(written.error());
  return result;
}

}  // namespace zarvo::commands::runtime::run_control
