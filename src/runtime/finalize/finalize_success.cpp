/*
 * Stores a model's final answer and closes its attempt, job and run as completed, all in one write
 * transaction. The content is built from the final message and the blocks seen while streaming,
 * which come from the journal or from the request, and goes into the streamed output item if there
 * is one or into a new one otherwise. Journal handling brackets the transaction: rows are drained
 * or held before it opens, and held rows are discarded only after the commit. Publishing to
 * projections and to a parent run also waits for the commit. The outer entry point reruns the
 * whole sequence while SQLite reports a lock, and the guard at the start of each pass decides
 * whether the worker may still finish the job.
 */
#include "runtime/finalize/finalize_success.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "runtime/finalize/finalize_events.h"
#include "runtime/finalize/journal_replay.h"
#include "runtime/store/jobs.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/output_item_creation.h"
#include "util/time.h"

namespace zarvo::runtime::finalize {

namespace {

using streaming::StreamingBlock;

// Function-local statics are built on first use, so a handler can be installed during static
// initialisation without depending on the order of translation units. The slot below must only be
// touched with this mutex held.
std::mutex& child_handler_mutex() {
  static std::mutex mutex;
  return mutex;
}
ChildResultHandler& child_handler_slot() {
  static ChildResultHandler handler;
  return handler;
}

// Adds without signed overflow, which would be undefined behaviour. Overflow needs both operands
// to have the same sign, so the sign of b alone tells which limit was passed: the maximum plus 3
// stays at the maximum.
std::int64_t clamp_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Gives a message part the place of the block it stands for. Parts made from one block share its
// creation time and count up from its sequence: with sequence 7, offsets 0, 1 and 2 give 7, 8 and
// 9. A part that is not an object comes back unchanged, as it has nowhere to hold the stamps.
json::Json stamped(json::Json part, const streaming::BlockOrder& order, std::int64_t offset) {
  if (part.is_object()) {
    part[std::string(streaming::BLOCK_ORDER_CREATED_AT)] = order.created_at;
    part[std::string(streaming::BLOCK_ORDER_SEQUENCE)] = clamp_add(order.sequence, offset);
  }
  return part;
}

// Needs an `order` member in every alternative of the variant, or it does not compile. The
// reference points into the block, so it must not outlive it.
const streaming::BlockOrder& order_of(const StreamingBlock& block) {
  return std::visit([](const auto& b) -> const streaming::BlockOrder& { return b.order; }, block);
}

}  // namespace

// Replaces any earlier handler; an empty one turns the handover off. A call already under way
// keeps running the copy it took.
void set_child_result_handler(ChildResultHandler handler) {
  std::lock_guard lock(child_handler_mutex());
  child_handler_slot() = std::move(handler);
}

std::optional<std::string> hand_child_result(const store::RunRecord& run, const json::Json& envelope) {
  ChildResultHandler handler;
  {
    // The lock covers only the copy. The handler runs after it is released, so it may install
    // another handler or hand over a further result without deadlocking on this non-recursive
    // mutex.
    std::lock_guard lock(child_handler_mutex());
    handler = child_handler_slot();
  }
  if (!handler) return std::nullopt;
  return handler(run, envelope);
}

// Joins the text parts with no separator, so "Hel" and "lo" give "Hello"; thinking and other part
// types are left out. A message without any text yields nullopt rather than an empty string, which
// later becomes a null text preview.
std::optional<std::string> concat_response_text(const FinalMessage& message) {
  std::string text;
  if (message.content.is_array()) {
    for (const auto& part : message.content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        text += part["text"].get<std::string>();
      }
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// The id in the run's config snapshot wins over the target agent, which is used only when the
// snapshot has no string under that key.
std::optional<std::string> run_assistant_id(const store::RunRecord& run) {
  if (run.config_snapshot.is_object()) {
    auto it = run.config_snapshot.find("assistantId");
    if (it != run.config_snapshot.end() && it->is_string()) return it->get<std::string>();
  }
  return run.target_agent_id;
}

std::optional<std::string> run_assistant_name(const store::RunRecord& run) {
  if (run.config_snapshot.is_object()) {
    auto it = run.config_snapshot.find("assistantName");
    if (it != run.config_snapshot.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Merges the message's parts with the streamed blocks in block order. Text blocks mark where their
// assigned parts go, while tools, searches and the like are added in their own JSON form. Once a
// thinking block comes before any text, the whole message is placed there: for blocks thinking
// (sequence 4), tool, text and parts thinking, text, the result is thinking (4), text (5), tool,
// and the text block adds nothing.
std::expected<json::Json, std::string> build_final_assistant_content(const FinalMessage& message,
                                                                    const std::vector<StreamingBlock>& blocks) {
  if (!message.content.is_array()) return std::unexpected(std::string("failed to convert final assistant content into array"));
  const json::Json& parts = message.content;
  // Decides how thinking blocks are treated below: if the message has its own thinking parts they
  // replace the streamed ones, otherwise the streamed blocks are converted and kept.
  bool has_thinking = false;
  for (const auto& p : parts) {
    if (p.is_object() && (p.value("type", "") == "thinking" || p.value("type", "") == "redactedThinking")) {
      has_thinking = true;
    }
  }
  std::vector<const streaming::TextBlock*> text_blocks;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<streaming::TextBlock>(&b)) text_blocks.push_back(t);
  }
  // One group is expected per text block, in the order of `text_blocks`; the loop pairs them by
  // counting text blocks with `next_group`, so both must follow the same block order.
  auto groups = streaming::assign_parts_to_text_blocks(parts, text_blocks);
  json::Json out = json::Json::array();
  std::size_t next_group = 0;
  bool placed = false;
  for (const auto& block : blocks) {
    if (std::holds_alternative<streaming::TextBlock>(block)) {
      placed = true;
      if (next_group < groups.size()) {
        for (auto& part : groups[next_group]) out.push_back(std::move(part));
        groups[next_group].clear();
      }
      ++next_group;
    } else if (std::holds_alternative<streaming::ThinkingBlock>(block) && has_thinking) {
      // The message already has its place, so this streamed thinking is dropped instead of being
      // stored beside the message's own thinking parts.
      if (placed) continue;
      placed = true;
      std::int64_t index = 0;
      for (const auto& part : parts) out.push_back(stamped(part, order_of(block), index++));
      // Emptying the groups keeps later text blocks from adding the same parts a second time.
      for (auto& group : groups) group.clear();
    } else if (auto value = streaming::streaming_block_to_json(block)) {
      out.push_back(std::move(*value));
    }
  }
  // Neither a text block nor a usable thinking block marked a place, for example when only tools
  // were streamed. The message then follows them, so its parts are not lost.
  if (!placed) {
    for (const auto& part : parts) out.push_back(part);
  }
  return out;
}

// Stores the usage and returns its JSON for the attempt.completed event. Without usage it writes
// nothing and returns an empty optional, which is a success and not an error.
std::expected<std::optional<json::Json>, std::string> record_attempt_usage(
    database::Connection& connection, std::string_view attempt_id, const std::optional<store::AttemptTokenUsage>& usage) {
  if (!usage) return std::nullopt;
  if (auto updated = store::update_attempt_token_usage(connection, attempt_id, *usage); !updated) {
    return std::unexpected(fmt::format("failed to update attempt usage for {}: {}", attempt_id, updated.error().text()));
  }
  const auto& t = usage->totals;
  return json::Json{{"cacheCreationTokens", t.cache_creation_tokens},
                    {"cacheReadTokens", t.cache_read_tokens},
                    {"cachedTokens", t.cached_tokens},
                    {"finishReason", usage->finish_reason ? json::Json(*usage->finish_reason) : json::Json()},
                    {"inputTokens", t.input_tokens},
                    {"outputTokens", t.output_tokens},
                    {"uncachedInputTokens", t.uncached_input_tokens}};
}

// A false result means the claim is gone, an error that the query failed; callers must keep the
// two apart. The join also rejects an attempt that belongs to another job. EXISTS yields exactly
// one row, so a missing attempt reads as 0.
std::expected<bool, std::string> finalize_guard_holds(database::Connection& connection, const ClaimedJob& job) {
  auto holds = connection.query_row(
      "SELECT EXISTS (SELECT 1 FROM run_attempts a JOIN jobs j ON j.id = a.job_id "
      "WHERE a.id = ?1 AND a.status = 'running' AND j.id = ?2 AND j.status = 'claimed' AND j.claimed_by = ?3)",
      [](const database::Statement& s) { return s.get<std::int64_t>(0); }, job.attempt_id, job.job_id, job.worker_id);
  if (!holds) {
    return std::unexpected(fmt::format("failed to check the claim of job {}: {}", job.job_id, holds.error().text()));
  }
  return *holds != 0;
}

std::optional<std::string> publish_completed_run(const store::RunRecord& run, const std::string& output_item_id,
                                                 const std::optional<std::string>& text_preview) {
  // The combined emitter is preferred when the run has a thread. Otherwise the thread and run
  // emitters are called one after the other, and each is skipped if it is not installed.
  const auto& emitters = streaming::projection_emitters();
  if (run.thread_id && emitters.emit_thread_and_run) {
    if (auto failed = emitters.emit_thread_and_run(*run.thread_id, run.id)) return failed;
  } else {
    if (run.thread_id && emitters.emit_thread) {
      if (auto failed = emitters.emit_thread(*run.thread_id)) return failed;
    }
    if (emitters.emit_run) {
      if (auto failed = emitters.emit_run(run.id)) return failed;
    }
  }
  if (!run.parent_run_id) return std::nullopt;
  auto id = run_assistant_id(run);
  auto name = run_assistant_name(run);
  // The envelope has the same keys for every child, with null for an unknown id, name or preview
  // and an empty object for a missing result, so the handler need not test for absent keys.
  const json::Json envelope = {{"assistantId", id ? json::Json(*id) : json::Json()},
                               {"assistantName", name ? json::Json(*name) : json::Json()},
                               {"childRunId", run.id},
                               {"outputItemId", output_item_id},
                               {"payload", run.result ? *run.result : json::Json::object()},
                               {"status", "completed"},
                               {"textPreview", text_preview ? json::Json(*text_preview) : json::Json()}};
  return hand_child_result(run, envelope);
}

// Makes one attempt at the finalize. Everything between the guard and the commit depends on an
// early return rolling the transaction back, so effects outside the database, such as forgetting
// the attempt or publishing, belong after the commit. `now` is taken once so that all rows and
// events carry the same time.
std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_success(const SuccessRequest& request) {
  const auto& job = request.job;
  const auto now = util::now_rfc3339();
  json::Json provider_payload = {{"content", request.message.content}, {"role", request.message.role}};
  auto final_text = concat_response_text(request.message);

  auto connection = store::kept_runtime_database();
  if (!connection) return std::unexpected(connection.error().text());
  // Rows still waiting to be coalesced must be in the table the replay reads.
  // Without a replay they are held back: the compaction deletes the journal
  // in the commit that stores the blocks, and a finalize that fails before
  // it writes them on its way out.
  streaming::HeldJournalRows held;
  if (request.skip_journal_replay) {
    held = streaming::hold_streaming_journal_rows(job.attempt_id);
  } else {
    (void)streaming::drain_streaming_journal(job.attempt_id);
  }
  // Immediate: the guard read and the writes after it see one state, and a
  // deferred read-then-write cannot fail on the upgrade.
  auto transaction = store::begin_runtime_write_transaction(**connection, "runtime_execute_claimed_job_success");
  if (!transaction) return std::unexpected(transaction.error().text());
  auto& db = transaction->connection();

  auto guard = finalize_guard_holds(db, job);
  if (!guard) return std::unexpected(guard.error());
  if (!*guard) return FinalizeOutcome::GuardLost;  // rolled back; nothing written

  if (auto advanced = db.execute(
          "UPDATE runs SET turn_count = turn_count + 1, last_progress_at = ?2, updated_at = ?2, version = version + 1 "
          "WHERE id = ?1",
          request.run_id, now);
      !advanced) {
    return std::unexpected(fmt::format("failed to advance run turn for {}: {}", request.run_id, advanced.error().text()));
  }
  // An UPDATE that matches no row still succeeds in SQLite, so the run is read as well, and an
  // error from that read ends the finalize here.
  if (auto run = store::get_run(db, request.run_id); !run) {
    return std::unexpected(fmt::format("failed to advance run turn for {}: {}", request.run_id, run.error().text()));
  }

  // The two sources have different precedence. An item id given by the request is kept and the
  // journal only fills a gap, whereas blocks from the journal replace the request's blocks unless
  // the replay produced none.
  std::optional<std::string> item_id = request.streamed_item_id;
  std::optional<std::vector<StreamingBlock>> blocks = request.blocks;
  if (!request.skip_journal_replay) {
    auto replay = replay_streaming_journal(db, request.run_id, job.attempt_id, request.streamed_item_id, false);
    if (!replay) return std::unexpected(replay.error());
    if (*replay) {
      if (!item_id) item_id = (*replay)->output_item_id;
      if (!(*replay)->blocks.empty()) blocks = std::move((*replay)->blocks);
    }
  }

  json::Json content;
  if (blocks && !blocks->empty()) {
    auto built = build_final_assistant_content(request.message, *blocks);
    if (!built) return std::unexpected(built.error());
    content = std::move(*built);
  } else {
    content = request.message.content;
  }

  std::optional<std::string> final_item_id;
  // A failed update is not returned as an error: `final_item_id` stays empty and a new item is
  // created below. That is why content and payload are passed here without being moved; only the
  // creation may consume them.
  if (item_id) {
    if (auto updated = store::update_output_item_content(db, *item_id, content, final_text, std::nullopt,
                                                         provider_payload)) {
      final_item_id = item_id;
    }
  }
  if (!final_item_id) {
    auto created = streaming::create_output_item(
        db,
        streaming::NewMessageItem{request.run_id, request.message.role, std::move(content), final_text,
                                  std::move(provider_payload), now},
        streaming::EventContext{job.job_id, job.attempt_id});
    if (!created) return std::unexpected(created.error());
    final_item_id = std::move(*created);
  }

  auto usage = record_attempt_usage(db, job.attempt_id, request.usage);
  if (!usage) return std::unexpected(usage.error());

  if (auto done = store::mark_attempt_completed(db, job.attempt_id, now); !done) {
    return std::unexpected(fmt::format("failed to complete attempt {}: {}", job.attempt_id, done.error().text()));
  }
  // The job, run and events all refer to this id, so the output item has to be settled before any
  // of them is written.
  const json::Json job_result = {{"outputItemId", *final_item_id}, {"status", "completed"}};
  if (auto done = store::mark_job_completed(db, job.job_id, job_result, now); !done) {
    return std::unexpected(fmt::format("failed to complete job {}: {}", job.job_id, done.error().text()));
  }
  // The provider's own finish reason ("length", "content_filter" ...), "stop"
  // when the attempt saw none.
  std::string finish_reason = "stop";
  if (request.usage && request.usage->finish_reason) finish_reason = *request.usage->finish_reason;
  // The item has the text: the run's result takes it as its preview, moved
  // rather than copied (a long answer's whole text).
  json::Json run_result = {{"finishReason", finish_reason},
                           {"outputItemId", *final_item_id},
                           {"textPreview", final_text ? json::Json(std::move(*final_text)) : json::Json()}};
  // `final_text` has been moved from by now and must not be read again. Code that needs the
  // preview takes it from the completed run's result, as the child handover does below.
  auto completed = store::mark_run_completed(db, request.run_id, std::move(run_result), final_item_id, now);
  if (!completed) {
    return std::unexpected(fmt::format("failed to complete run {}: {}", request.run_id, completed.error().text()));
  }
  const store::RunRecord run = std::move(completed->record);

  // Each event is paired with its own error text, which must hold exactly one placeholder. They
  // are appended in array order: attempt, job, run.
  const std::pair<store::NewRuntimeEvent, const char*> events[] = {
      {domain_event(store::aggregate::ATTEMPT, job.attempt_id, store::event_type::ATTEMPT_COMPLETED, now, request.run_id, job.job_id, job.attempt_id,
                    {{"jobId", job.job_id},
                     {"status", "completed"},
                     {"usage", *usage ? **usage : json::Json()},
                     {"workerId", job.worker_id}}),
       "failed to append attempt.completed runtime event: {}"},
      {domain_event(store::aggregate::JOB, job.job_id, store::event_type::JOB_COMPLETED, now, request.run_id, job.job_id, job.attempt_id,
                    {{"kind", job.kind}, {"runId", request.run_id}, {"status", "completed"}}),
       "failed to append job.completed runtime event: {}"},
      {domain_event(store::aggregate::RUN, request.run_id, store::event_type::RUN_COMPLETED, now, request.run_id, job.job_id, job.attempt_id,
                    {{"attemptId", job.attempt_id},
                     {"jobId", job.job_id},
                     {"outputItemId", *final_item_id},
                     {"status", "completed"}}),
       "failed to append run.completed runtime event: {}"},
  };
  for (const auto& [event, message] : events) {
    if (auto appended = store::append_runtime_event(db, event); !appended) {
      return std::unexpected(fmt::format(fmt::runtime(message), appended.error().text()));
    }
  }

  // Runs in the same transaction as the item, so a rollback leaves the journal available for
  // another replay.
  if (auto compacted = store::compact_streaming_journal(db, job.attempt_id); !compacted) {
    return std::unexpected(fmt::format("failed to compact completed streaming journal: {}", compacted.error().text()));
  }
  // The commit consumes the transaction, so `db` must not be used after this line.
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected(fmt::format("failed to commit successful runtime execution: {}", committed.error().text()));
  }
  // Must wait for the commit: until then, any early return has to write the held rows out.
  held.discard();
  streaming::forget_streaming_journal_attempt(job.attempt_id);

  // Only a child's result carries its preview further, to its parent.
  std::optional<std::string> child_preview;
  if (run.parent_run_id && run.result && run.result->is_object()) {
    if (auto preview = run.result->find("textPreview"); preview != run.result->end() && preview->is_string()) {
      child_preview = preview->get<std::string>();
    }
  }
  // The run is already committed as completed, so an error from here reports only that the
  // projections or the parent were not reached.
  if (auto failed = publish_completed_run(run, *final_item_id, child_preview)) return std::unexpected(*failed);
  return FinalizeOutcome::Finalized;
}

// Runs up to six times, with at most 2300 ms of waiting in between. Each pass starts from the
// guard with the same unchanged request. Errors other than a lock are returned at once, as is
// GuardLost, which counts as a result.
std::expected<FinalizeOutcome, std::string> finalize_success(const SuccessRequest& request) {
  static constexpr int DELAYS_MS[] = {50, 150, 300, 600, 1200};
  for (std::size_t n = 0;; ++n) {
    auto result = runtime_execute_claimed_job_success(request);
    // The order of these tests matters: `error()` is read only when there is no result, and
    // reaching n = 5 returns before the five-element delay table would be indexed out of range.
    if (result || !streaming::is_sqlite_lock_error(result.error()) || n == std::size(DELAYS_MS)) return result;
    logger::log_warning(logger::LogType::System, "[RuntimeDB] finalize_success retrying after SQLite lock",
                        json::dump({{"attempt", n + 1},
                                    {"delayMs", DELAYS_MS[n]},
                                    {"error", result.error()},
                                    {"jobId", request.job.job_id},
                                    {"runId", request.run_id}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(DELAYS_MS[n]));
  }
}

}  // namespace zarvo::runtime::finalize
