/*
 * Records the tool calls of a model's answer, first as previews while the answer streams and then
 * for good once it is whole. Both paths go through upsert_tool_execution_row, which finds a row by
 * run and call id, so the final call takes over its preview's row. persist_provider_tool_calls
 * also advances the run's turn and stores the assistant message, all in one runtime write. The two
 * paths must agree on the turn number and on the stored tool name.
 */
#include "runtime/executor/tool_call_persistence.h"

#include <fmt/format.h>

#include "runtime/finalize/finalize_success.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_call_arguments.h"
#include "runtime/store/tool_executions.h"
#include "runtime/streaming/output_item_creation.h"
#include "runtime/streaming/streaming_output.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

using database::DbError;
using database::DbResult;

// The callbacks of run_runtime_write can fail only with a DbError, so message texts of this code's
// own travel inside one.
DbError failure(std::string text) { return DbError::misuse(std::move(text)); }

// Joins the text parts without a separator and skips parts of other types. No text part and only
// empty ones both give nothing, which the caller reads as an answer made of calls alone.
std::optional<std::string> text_of_parts(const json::Json& content) {
  std::string text;
  bool any = false;
  for (const auto& part : content) {
    if (!part.is_object() || part.value("type", std::string()) != "text") continue;
    if (auto it = part.find("text"); it != part.end() && it->is_string()) {
      text += it->get_ref<const std::string&>();
      any = true;
    }
  }
  if (!any || text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Every server id other than the two tested here counts as "mcp", so a further built-in server
// would need its own branch.
std::string_view tool_execution_domain(std::string_view server_id) {
  if (server_id == "zarvo") return "native";
  if (server_id == UNKNOWN_TOOL_SERVER) return "system";
  return "mcp";
}

namespace {

// The row for a call not begun yet, created or brought up to date.
DbResult<void> upsert_tool_execution_row(database::Connection& db, std::string_view run_id, std::int64_t turn,
                                         std::string_view call_id, std::string_view stored_name,
                                         std::string_view domain, const std::optional<json::Json>& args) {
  auto existing = store::find_unstarted_tool_execution(db, run_id, call_id);
  if (!existing) return std::unexpected(existing.error());
  // An existing row keeps its id while its details are refreshed, so repeated previews of one call
  // do not pile up as separate rows.
  if (*existing) {
    if (auto r = store::update_tool_execution_details(db, (*existing)->id, turn, domain, stored_name, args); !r) {
      return std::unexpected(r.error());
    }
    return {};
  }
  store::NewToolExecution execution;
  execution.id = store::new_runtime_id("tool");
  execution.run_id = std::string(run_id);
  execution.turn = turn;
  execution.call_id = std::string(call_id);
  execution.status = "created";
  execution.domain = std::string(domain);
  execution.tool_name = std::string(stored_name);
  execution.args = args;
  execution.created_at = util::now_rfc3339();
  if (auto r = store::insert_tool_execution(db, execution); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Returns the error text, so an empty optional means success.
std::optional<std::string> upsert_streaming_tool_preview(const store::RunRecord& run, std::string_view call_id,
                                                         std::string_view tool_name, std::string_view server_id,
                                                         const std::optional<json::Json>& args) {
  const auto now = util::now_rfc3339();
  auto written = store::run_runtime_write(
      "runtime_executor_upsert_streaming_tool_preview",
      [&](database::Connection& db) -> DbResult<std::optional<std::string>> {
        auto touched = store::touch_run_progress(db, run.id, now);
        if (!touched) return std::unexpected(touched.error());
        const std::string stored_name(resolve_legacy_tool_name(tool_name));
        // The run's turn count is raised only when the whole answer is persisted, so the preview
        // already uses the next number. With a count of 2 the row gets turn 3, the same value
        // persist_provider_tool_calls reads back after its update.
        auto upserted = upsert_tool_execution_row(db, run.id, run.turn_count + 1, call_id, stored_name,
                                                  tool_execution_domain(server_id),
                                                  store::persisted_tool_arguments(stored_name, args));
        if (!upserted) return std::unexpected(upserted.error());
        return touched->thread_id;
      },
      store::RuntimeLock::Deferred);
  if (!written) return fmt::format("failed to write streaming tool preview {} for run {}: {}", call_id, run.id,
                                   written.error().text());
  // Scheduled only after a successful write. The thread id comes from the run as touched in that
  // write, not from the caller's record.
  streaming::schedule_run_progress_projections(run.id, *written);
  return std::nullopt;
}

// Gives back the run as read after its turn was advanced; callers should go on with that record,
// since the count they held before is one behind. An answer without calls is refused before
// anything is written.
std::expected<store::RunRecord, std::string> persist_provider_tool_calls(const scheduler::ClaimedJob& job,
                                                                        const ProviderMessage& message,
                                                                        const ToolCallStreamingDisposition& disposition,
                                                                        const ToolServerLookup& servers) {
  // Pointers into `message.content`, valid because the message is not changed during the call.
  std::vector<const providers::ToolCallPart*> calls;
  json::Json content = json::Json::array();
  for (const auto& part : message.content) {
    if (const auto* call = std::get_if<providers::ToolCallPart>(&part)) calls.push_back(call);
    content.push_back(providers::serialize_content_part(part));
  }
  if (calls.empty()) {
    return std::unexpected(std::string("provider returned ToolCalls response without any tool_call parts"));
  }
  // Built before `content` is reworked below, so the payload keeps the parts as the provider gave
  // them.
  const json::Json payload = {{"role", message.role}, {"content", content}};
  if (!disposition.abandoned && !disposition.blocks.empty()) {
    // Some adapters answer a tool turn with the calls alone; the text they
    // streamed before the calls is then taken from the blocks.
    json::Json parts = json::Json::array();
    // Streamed text is added only when the answer brings none of its own, otherwise it would
    // appear twice.
    if (!text_of_parts(content)) {
      for (const auto& block : disposition.blocks) {
        if (const auto* text = std::get_if<streaming::TextBlock>(&block); text && !text->text.empty()) {
          parts.push_back({{"type", "text"}, {"text", text->text}});
        }
      }
    }
    // The calls follow the recovered text, as they were streamed: "Let me look." and an answer of
    // one call give a text part and then the call.
    parts.insert(parts.end(), content.begin(), content.end());
    auto built = finalize::build_final_assistant_content({message.role, parts}, disposition.blocks);
    if (!built) return std::unexpected(built.error());
    content = std::move(*built);
  }
  const auto now = util::now_rfc3339();
  const streaming::EventContext context{job.job_id, job.attempt_id};

  auto persisted = store::run_runtime_write(
      "runtime_executor_persist_provider_tool_calls", [&](database::Connection& db) -> DbResult<store::RunRecord> {
        // The turn is raised first and the run read back in the same write, so the rows below
        // carry the new number. If the update fails, the read is skipped and its error is reported
        // instead.
        auto advanced = db.execute(
            "UPDATE runs SET turn_count = turn_count + 1, last_progress_at = ?2, updated_at = ?2, "
            "version = version + 1 WHERE id = ?1",
            job.run_id, now);
        auto run = advanced ? store::get_run(db, job.run_id) : DbResult<store::RunRecord>(std::unexpected(advanced.error()));
        if (!run) {
          return std::unexpected(failure(fmt::format("failed to advance run turn for {}: {}", job.run_id, run.error().text())));
        }
        // Stays false in three cases that all lead to a new item: nothing was streamed to an item,
        // the stream was abandoned and its item deleted, or the update of the item failed.
        bool stored = false;
        if (disposition.item_id && disposition.abandoned) {
          if (auto r = store::delete_output_item(db, *disposition.item_id); !r) {
            return std::unexpected(failure(fmt::format("failed to delete abandoned streaming output item {}: {}",
                                                       *disposition.item_id, r.error().text())));
          }
        } else if (disposition.item_id) {
          // A vanished streaming item is not a failure: the message gets a new one.
          stored = store::update_output_item_content(db, *disposition.item_id, content, text_of_parts(content),
                                                     std::nullopt, payload)
                       .has_value();
        }
        if (!stored) {
          streaming::NewMessageItem item{job.run_id, message.role, content, std::nullopt, payload, now};
          if (auto created = streaming::create_output_item(db, item, context); !created) {
            return std::unexpected(failure(created.error()));
          }
        }
        for (const auto* call : calls) {
          // The server is looked up under the stored name, the one the row will carry, and not
          // under the name the model used.
          const std::string stored_name(resolve_legacy_tool_name(call->tool_name));
          const auto server = resolve_tool_server_id(servers, stored_name);
          const auto domain = tool_execution_domain(server);
          // Calls of one answer need ids of their own, which give_tool_calls_distinct_ids
          // provides: a second call with the same id would find the row just made for the first
          // and overwrite its details.
          auto upserted = upsert_tool_execution_row(db, job.run_id, run->turn_count, call->tool_call_id, stored_name,
                                                    domain, store::persisted_tool_arguments(stored_name, call->input));
          if (!upserted) {
            return std::unexpected(failure(fmt::format("failed to record runtime tool execution for {} on server {}: {}",
                                                       call->tool_name, server, upserted.error().text())));
          }
        }
        // Only an abandoned stream has its journal compacted here, after the message and the calls
        // that replace it have been written.
        if (disposition.abandoned) {
          if (auto r = store::compact_streaming_journal(db, job.attempt_id); !r) {
            return std::unexpected(failure(fmt::format("failed to compact abandoned streaming journal for tool calls: {}",
                                                       r.error().text())));
          }
        }
        return std::move(*run);
      });
  if (!persisted) return std::unexpected(persisted.error().text());
  return std::move(*persisted);
}

}  // namespace zarvo::runtime::executor
