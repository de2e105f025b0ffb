/*
 * Branching runs in two stages: a plan is first resolved and checked against the stored thread,
 * then the transcript is copied into a new conversation. The plan carries the boundary run, an
 * optional message to cut at and an optional continuation, and it is the only thing passed between
 * the stages. The copy reads the source thread again inside its own scheduler frame, so it checks
 * the boundary once more. A continuation is only described here and handed back in the outcome;
 * starting it is left to the caller.
 */
#include "commands/runtime/run_control/thread_branch.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "commands/conversations/conversation_changes.h"
#include "database/app_database.h"
#include "commands/runtime/run_control/run_lookup.h"
#include "runtime/scheduler/runtime_frame.h"
#include "util/text.h"

namespace zarvo::commands::runtime::run_control {
namespace {

namespace sched = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using database::Connection;
using json::Json;
using Kind = BranchThreadTargetKind;

template <class T>
using Result = std::expected<T, std::string>;

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// The new run is to go on with the boundary run's target, workspace and configuration. The stored
// kind is text, so a value other than "agent" or "assistant" is an error instead of a silent
// default.
Result<BranchContinuation> build_branch_continuation(const store::RunRecord& run) {
  BranchContinuation out;
  if (run.target_kind == "agent") {
    out.target_kind = RuntimeTargetKind::Agent;
  } else if (run.target_kind == "assistant") {
    out.target_kind = RuntimeTargetKind::Assistant;
  } else {
    return std::unexpected(fmt::format("unsupported runtime target kind: {}", run.target_kind));
  }
  out.task = trimmed(run.task);
  // A task made only of whitespace is empty after trimming, so the continuation still gets a
  // usable one.
  if (out.task.empty()) out.task = "Continue conversation";
  out.target_agent_id = run.target_agent_id;
  out.target_agent_revision_id = run.target_agent_revision_id;
  out.workspace_id = run.workspace_id;
  out.workspace_ref = run.workspace_ref;
  out.config_snapshot = run.config_snapshot;
  return out;
}

struct SourceConversation {
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> active_resources;
};

// Has three outcomes: the row, an empty optional when there is no such conversation, and an error
// for other database failures. The empty case is legal because a thread id need not name a
// conversation, and the clone then falls back to the boundary run's data.
Result<std::optional<SourceConversation>> load_source_conversation(Connection& c, const std::string& uuid) {
  auto row = c.query_row(
      "SELECT name, assistant_uuid, active_resources FROM conversations WHERE uuid = ?1",
      [](const database::Statement& s) -> database::DbResult<SourceConversation> {
        SourceConversation out;
        auto name = s.column_text(0);
        if (!name) return std::unexpected(name.error());
        auto assistant = s.column_text(1);
        if (!assistant) return std::unexpected(assistant.error());
        out.name = std::move(*name);
        out.assistant_uuid = std::move(*assistant);
        // NULL leaves the optional empty, which keeps "no resources stored" apart from an empty
        // text.
        if (s.column_type(2) != database::ColumnType::Null) {
          auto resources = s.column_text(2);
          if (!resources) return std::unexpected(resources.error());
          out.active_resources = std::move(*resources);
        }
        return out;
      },
      uuid);
  if (row) return std::optional<SourceConversation>(std::move(*row));
  if (row.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<SourceConversation>();
  return std::unexpected(fmt::format("failed to load source conversation {}: {}", uuid, row.error().text()));
}

// The run pointer refers into the vector of runs loaded by clone_thread_branch, so that vector
// must not grow, shrink or go away while copies are in use.
struct CopiedRun {
  const store::RunRecord* run;
  std::vector<store::OutputItemRecord> items;
};

}  // namespace

std::optional<std::string> find_preceding_user_turn(const std::vector<store::RunRecord>& runs,
                                                    const std::vector<store::OutputItemRecord>& items,
                                                    std::string_view run_id) {
  auto at = std::find_if(runs.begin(), runs.end(), [&](const auto& run) { return run.id == run_id; });
  if (at == runs.end()) return std::nullopt;
  std::map<std::string_view, const store::OutputItemRecord*> by_id;
  // The map's keys are views into the items' own ids, so it is valid only while items is left
  // unchanged.
  for (const auto& item : items) by_id.emplace(item.id, &item);
  // A reverse iterator built from at + 1 points at the run itself, so the search begins there and
  // walks back. For a run at index 2 it visits 2, 1 and 0. This relies on runs being listed oldest
  // first.
  for (auto it = std::make_reverse_iterator(at + 1); it != runs.rend(); ++it) {
    if (!it->initiating_message_id) continue;
    auto found = by_id.find(*it->initiating_message_id);
    // An initiating message that is missing from items, or is not a user message, does not end the
    // search; an earlier run may still supply one.
    if (found != by_id.end() && found->second->type == "message" && found->second->role == "user") {
      return found->second->id;
    }
  }
  return std::nullopt;
}

Result<BranchPlan> resolve_branch_plan(Connection& c, const BranchThreadInput& input) {
  // Trimming serves only the blank check; the id is used afterwards exactly as sent.
  if (util::trim_unicode(input.thread_id).empty()) return std::unexpected("threadId must not be empty");
  BranchPlan plan;
  plan.source_thread_id = input.thread_id;
  const auto& target = input.target;
  if (target.kind == Kind::Turn) return std::unexpected("Turn targets are only supported for message deletion.");
  if (target.kind == Kind::OutputItem) {
    if (input.action != "split") return std::unexpected("Output-item branching only supports split");
    auto item = store::get_output_item(c, target.id);
    if (!item) return std::unexpected(fmt::format("failed to load output item {}: {}", target.id, item.error().text()));
    if (item->type != "message") return std::unexpected(fmt::format("Output item '{}' is not branchable", item->id));
    if (item->role != "user") return std::unexpected(fmt::format("Output item '{}' is not a user row", item->id));
    auto run = load_run(c, item->run_id);
    if (!run) return std::unexpected(run.error());
    // The item is found by its id alone, so this check stops a request that names one thread from
    // branching at a message of another.
    if (thread_of(*run) != input.thread_id) {
      return std::unexpected(fmt::format("Output item '{}' does not belong to thread '{}'", item->id, input.thread_id));
    }
    if (run->status != store::run_status::COMPLETED) {
      return std::unexpected(fmt::format("Run '{}' is not branchable", run->id));
    }
    plan.boundary_run = std::move(*run);
    plan.boundary_message_id = item->id;
  } else {
    auto run = load_run(c, target.id);
    if (!run) return std::unexpected(run.error());
    if (thread_of(*run) != input.thread_id) {
      return std::unexpected(fmt::format("Run '{}' does not belong to thread '{}'", run->id, input.thread_id));
    }
    if (run->status != store::run_status::COMPLETED) {
      return std::unexpected(fmt::format("Run '{}' is not branchable", run->id));
    }
    if (input.action == "regenerate") {
      auto runs = store::list_runs_for_thread(c, input.thread_id);
      if (!runs) {
        return std::unexpected(
            fmt::format("failed to list runs for thread {}: {}", input.thread_id, runs.error().text()));
      }
      auto items = store::list_output_items_for_thread(c, input.thread_id);
      if (!items) {
        return std::unexpected(
            fmt::format("failed to list output items for thread {}: {}", input.thread_id, items.error().text()));
      }
      // The cut is placed at the user message, so the reply to be regenerated is left out of the
      // copy. The message may belong to an earlier run: if r2 has no initiating message and r1
      // began with m1, regenerating r2 cuts at m1.
      plan.boundary_message_id = find_preceding_user_turn(*runs, *items, run->id);
      if (!plan.boundary_message_id) {
        return std::unexpected(fmt::format("Run '{}' cannot regenerate without a preceding user turn", run->id));
      }
    } else if (input.action != "split") {
      return std::unexpected(fmt::format("unsupported branch action: {}", input.action));
    }
    // The move comes after the regenerate branch because that branch still reads the run's id for
    // the lookup and the error text.
    plan.boundary_run = std::move(*run);
  }
  // Regenerating always needs a continuation, since the old reply is cut away. A split gets one
  // only when autoContinue is present and true.
  if (input.action == "regenerate" || input.auto_continue.value_or(false)) {
    auto continuation = build_branch_continuation(plan.boundary_run);
    if (!continuation) return std::unexpected(continuation.error());
    plan.continuation = std::move(*continuation);
  }
  return plan;
}

Result<BranchOutcome> clone_thread_branch(const BranchPlan& plan) {
  // The conversation id starts empty and is filled in by the lambda below, which captures outcome
  // by reference. The outcome is returned only if the frame succeeded.
  BranchOutcome outcome{plan.source_thread_id, {}, plan.continuation};
  const auto& source = plan.source_thread_id;
  auto written = sched::run_in_frame("runtime_branch_thread", "branch thread", [&](Connection& c) -> Result<void> {
    auto conversation = load_source_conversation(c, source);
    if (!conversation) return std::unexpected(conversation.error());
    const auto& boundary = plan.boundary_run;
    // The title falls back from the source's name to the boundary run's task and then to a fixed
    // word. A name of spaces with the task "Plan trip" gives "Branch of Plan trip".
    std::string title = *conversation ? trimmed((*conversation)->name) : std::string();
    if (title.empty()) title = trimmed(boundary.task);
    if (title.empty()) title = "conversation";
    conversations::NewConversation created;
    created.name = fmt::format("Branch of {}", title);
    if (*conversation) created.assistant_uuid = trimmed((*conversation)->assistant_uuid);
    if (created.assistant_uuid.empty()) created.assistant_uuid = boundary.target_agent_id.value_or("");
    // The parent link is set only when the source conversation was found, so it cannot point at a
    // missing row.
    if (*conversation) created.parent_uuid = source;
    auto inserted = conversations::insert_conversation(c, created);
    if (!inserted) return std::unexpected(inserted.error());
    outcome.conversation_id = inserted->uuid;
    if (*conversation && (*conversation)->active_resources) {
      auto copied = c.execute("UPDATE conversations SET active_resources = ?2 WHERE uuid = ?1", outcome.conversation_id,
                              *(*conversation)->active_resources);
      if (!copied) return std::unexpected(fmt::format("failed to copy thread resources: {}", copied.error().text()));
    }

    auto runs = store::list_runs_for_thread(c, source);
    if (!runs) return std::unexpected(fmt::format("failed to list runs for source thread {}: {}", source, runs.error().text()));
    // The plan was resolved earlier on another connection, so the boundary run may be gone from
    // the thread by now; the copy then stops with an error.
    auto end = std::find_if(runs->begin(), runs->end(), [&](const auto& run) { return run.id == boundary.id; });
    if (end == runs->end()) {
      return std::unexpected(fmt::format("Boundary run '{}' was not found in thread '{}'", boundary.id, source));
    }
    std::vector<CopiedRun> copies;
    bool met_boundary_message = false;
    // The range includes the boundary run. Computing end + 1 is valid because the not-found case
    // has already returned.
    for (auto it = runs->begin(); it != end + 1; ++it) {
      auto items = store::list_output_items_for_run(c, it->id);
      if (!items) return std::unexpected(fmt::format("failed to list output items for run {}: {}", it->id, items.error().text()));
      // Only messages are copied, and items of other types are dropped before the cut is made.
      std::erase_if(*items, [](const auto& item) { return item.type != "message"; });
      // Sorting must come before the cut, because "everything after the boundary" depends on this
      // order. Creation time and then id settle equal sequence numbers, which keeps the result
      // stable.
      std::sort(items->begin(), items->end(), [](const auto& a, const auto& b) {
        return std::tie(a.sequence, a.created_at, a.id) < std::tie(b.sequence, b.created_at, b.id);
      });
      if (plan.boundary_message_id) {
        auto at = std::find_if(items->begin(), items->end(),
                               [&](const auto& item) { return item.id == *plan.boundary_message_id; });
        if (at != items->end()) {
          // The boundary message itself is kept: with items u1, a1 and the boundary u1, only u1
          // remains.
          items->erase(at + 1, items->end());
          met_boundary_message = true;
        }
      }
      // Runs left without messages are skipped, so each entry in copies has at least one item. The
      // finalizing step below relies on that.
      if (!items->empty()) copies.push_back({&*it, std::move(*items)});
      if (met_boundary_message) break;
    }
    if (copies.empty()) return std::unexpected("No branchable transcript rows were found for the requested target");
    // Without this check an unmatched boundary would copy everything up to the boundary run,
    // including the part that was meant to be cut.
    if (plan.boundary_message_id && !met_boundary_message) {
      return std::unexpected("The requested branch boundary could not be resolved in thread history");
    }

    std::map<std::string, std::string> new_ids;
    // All new ids are made before the first insert, so root and parent links can be translated
    // whatever order the runs come in.
    for (const auto& copy : copies) new_ids[copy.run->id] = store::new_runtime_id("run");
    auto mapped = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
      if (!id) return std::nullopt;
      auto found = new_ids.find(*id);
      return found == new_ids.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    for (const auto& copy : copies) {
      const auto& from = *copy.run;
      store::NewRun run;
      run.id = new_ids[from.id];
      // A root that was not copied has no new id, so the run becomes its own root; a parent that
      // was not copied is simply left empty. Neither link ever points back into the source thread.
      run.root_run_id = mapped(from.root_run_id).value_or(run.id);
      run.parent_run_id = mapped(from.parent_run_id);
      // emplace returns the stored string, so one statement gives both fields the new
      // conversation's id.
      run.conversation_id = run.thread_id.emplace(outcome.conversation_id);
      run.target_kind = from.target_kind;
      run.target_agent_id = from.target_agent_id;
      run.target_agent_revision_id = from.target_agent_revision_id;
      run.config_snapshot = from.config_snapshot;
      run.status = from.status;
      run.task = from.task;
      run.workspace_id = from.workspace_id;
      run.workspace_ref = from.workspace_ref;
      run.created_at = from.created_at;
      run.updated_at = from.updated_at;
      if (auto done = store::insert_run(c, run); !done) {
        return std::unexpected(fmt::format("failed to clone run {}: {}", from.id, done.error().text()));
      }
    }
    // Items go in on a second pass, once all the cloned runs they refer to exist.
    for (const auto& copy : copies) {
      const std::string& run_id = new_ids[copy.run->id];
      std::optional<std::string> initiating;
      std::string last;
      for (const auto& from : copy.items) {
        store::NewOutputItem item;
        item.id = store::new_runtime_id("out");
        item.run_id = run_id;
        item.sequence = from.sequence;
        // The source's role and content are optional, so gaps are filled with "assistant" and an
        // empty array.
        item.role = from.role.value_or("assistant");
        item.call_id = from.call_id;
        item.name = from.name;
        item.arguments_text = from.arguments_text;
        item.content = from.content.value_or(Json::array());
        item.output_text = from.output_text;
        item.summary = from.summary;
        item.provider_payload = from.provider_payload;
        item.created_at = from.created_at;
        if (auto done = store::insert_message_output_item(c, item); !done) {
          return std::unexpected(fmt::format("failed to clone output item {}: {}", from.id, done.error().text()));
        }
        // Translates the run's initiating message to its copy. If that message was not copied,
        // initiating stays empty and the old id is not carried over.
        if (copy.run->initiating_message_id == from.id) initiating = item.id;
        last = item.id;
      }
      // These two links can be written only now, because the ids of the copied items did not exist
      // when the run was inserted. The last item in sorted order becomes the latest one.
      auto finalized = c.execute(
          "UPDATE runs SET initiating_message_id = ?2, latest_output_item_id = ?3 WHERE id = ?1", run_id, initiating,
          last);
      if (!finalized) {
        return std::unexpected(fmt::format("failed to finalize cloned run {}: {}", copy.run->id, finalized.error().text()));
      }
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return outcome;
}

Result<BranchOutcome> execute_branch_thread(const BranchThreadInput& input) {
  // Opening the connection inside the lambda limits its life to the resolution: it is released
  // before the clone starts its own frame.
  auto plan = [&]() -> Result<BranchPlan> {
    auto connection = database::open_app_db_connection();
    if (!connection) return std::unexpected(fmt::format("failed to open runtime database: {}", connection.error().text()));
    return resolve_branch_plan(*connection, input);
  }();
  if (!plan) return std::unexpected(plan.error());
  return clone_thread_branch(*plan);
}

}  // namespace zarvo::commands::runtime::run_control
