/*
 * Turns a list, check or cancel request from one run into database reads, a scheduler call and a
 * JSON answer. The action text picks the branch; each branch opens its own connection, loads run
 * records and passes them through the same summary builder, so a child looks alike in each answer.
 * Failures travel as text, while a fired token yields a value of its own that callers can tell
 * apart. Checking accepts more runs than cancelling does, which takes direct children only.
 */
#include "runtime/agents/agent_management.h"

#include <fmt/format.h>

#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::agents {

namespace {

// A non-object, a missing key and a non-text value all come back as none, so an oddly shaped
// snapshot or result leads to a fallback or a null and not to an exception.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::Json text_or_null(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); }

std::expected<database::Connection, std::string> open() {
  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", opened.error().text()));
  return std::move(*opened);
}

// `after` is set straight behind the id in the error, so it brings its own leading space: " after
// cancel" gives "failed to load child run r1 after cancel: ...".
std::expected<store::RunRecord, std::string> load_child(database::Connection& db, const std::string& id,
                                                        std::string_view after) {
  auto run = store::get_run(db, id);
  if (!run) return std::unexpected(fmt::format("failed to load child run {}{}: {}", id, after, run.error().text()));
  return std::move(*run);
}

ManageAgentResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<json::Json, std::string> child_run_agent_summary(const store::RunRecord& child) {
  auto assistant_id = text_member(child.config_snapshot, "assistantId");
  // The configuration the child was started with wins; its target agent is the fallback, and with
  // neither the field is null.
  if (!assistant_id) assistant_id = child.target_agent_id;
  json::Json summary = {{"agentId", child.id},
                        {"runId", child.id},
                        {"assistantId", text_or_null(assistant_id)},
                        {"assistantName", text_or_null(text_member(child.config_snapshot, "assistantName"))},
                        {"status", child.status},
                        {"updatedAt", child.updated_at}};
  // Only a waiting child costs a second connection. If that fails the whole summary fails, and
  // with it a list that contains the child.
  if (child.status == "waiting") {
    auto db = open();
    if (!db) return std::unexpected(db.error());
    auto waits = store::list_pending_waits_for_run(*db, child.id);
    if (!waits) {
      return std::unexpected(fmt::format("failed to load waits for child run {}: {}", child.id, waits.error().text()));
    }
    for (const auto& wait : *waits) {
      // Other kinds of wait are passed over and the first human reply ends the search, even when
      // its message is not text; the summary then has no pendingQuestion.
      if (wait.kind != "human_reply") continue;
      if (auto question = text_member(wait.request_payload, "message")) summary["pendingQuestion"] = *question;
      break;
    }
  }
  if (child.result) {
    auto result = text_member(*child.result, "textPreview");
    if (!result) result = text_member(*child.result, "result");
    if (result) summary["result"] = *result;
  }
  return summary;
}

ManageAgentResult execute_manage_agent_tool(const store::RunRecord& run, const ManageAgentToolArgs& args,
                                            const framework::CancellationToken& token) {
  // The token is polled between steps, so a database or scheduler call that has begun runs to its
  // end.
  auto cancelled = [&] { return token.is_cancelled(); };
  if (cancelled()) return std::unexpected(ManageAgentCancelled{});
  if (args.action == "list") {
    auto db = open();
    if (!db) return fail(db.error());
    auto children = store::list_child_runs(*db, run.id);
    if (!children) {
      return fail(fmt::format("failed to list child runs for parent {}: {}", run.id, children.error().text()));
    }
    json::Json list = json::Json::array();
    for (const auto& child : *children) {
      if (cancelled()) return std::unexpected(ManageAgentCancelled{});
      auto summary = child_run_agent_summary(child);
      if (!summary) return fail(summary.error());
      list.push_back(std::move(*summary));
    }
    return json::Json{{"success", true}, {"action", "list"}, {"children", std::move(list)}};
  }
  if (args.action == "check") {
    auto db = open();
    if (!db) return fail(db.error());
    if (!args.agent_id) return fail("agentId is required for manage_agent check");
    auto child = load_child(*db, *args.agent_id, "");
    if (!child) return fail(child.error());
    std::string_view scope;
    if (child->parent_run_id == run.id) {
      // A run started by p0 in conversation v, checked from run p1 of v, is no direct child but
      // passes as history. A run without a parent matches neither test, even in the same
      // conversation.
      scope = "direct_child";
    } else if (child->parent_run_id && child->conversation_id == run.conversation_id) {
      scope = "conversation_history";
    } else {
      return fail(fmt::format(
          "run {} is not a direct child of run {} and is not a historical child run in the same conversation",
          *args.agent_id, run.id));
    }
    auto summary = child_run_agent_summary(*child);
    if (!summary) return fail(summary.error());
    if (cancelled()) return std::unexpected(ManageAgentCancelled{});
    return json::Json{{"success", true}, {"action", "check"}, {"scope", scope}, {"agent", std::move(*summary)}};
  }
  if (args.action == "cancel") {
    if (!args.agent_id) return fail("agentId is required for manage_agent cancel");
    const auto& id = *args.agent_id;
    {
      // The block ends this connection's life before the scheduler is called; the parent test
      // comes first, so a foreign run is refused before anything changes.
      auto db = open();
      if (!db) return fail(db.error());
      auto child = load_child(*db, id, "");
      if (!child) return fail(child.error());
      if (child->parent_run_id != run.id) return fail(fmt::format("run {} is not a direct child of run {}", id, run.id));
    }
    // Last point to back out: once the scheduler has cancelled the child, the token is not asked
    // again and the outcome is reported.
    if (cancelled()) return std::unexpected(ManageAgentCancelled{});
    auto result = scheduler::cancel_run(id, fmt::format("Cancelled by parent run {}", run.id));
    if (!result) return fail(result.error());
    auto db = open();
    if (!db) return fail(db.error());
    // The record is read anew because the first copy predates the cancel. The outer status comes
    // from the scheduler's result, the one inside `agent` from this record.
    auto child = load_child(*db, id, " after cancel");
    if (!child) return fail(child.error());
    auto summary = child_run_agent_summary(*child);
    if (!summary) return fail(summary.error());
    return json::Json{{"success", true}, {"action", "cancel"}, {"agent", std::move(*summary)}, {"status", result->status}};
  }
  return fail(fmt::format("Unsupported manage_agent action `{}`", args.action));
}

}  // namespace zarvo::runtime::agents
