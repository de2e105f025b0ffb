/*
 * Rebuilds the blocks of a streamed answer from the journal rows an attempt left behind, and can
 * store them as an interrupted output item. Replay lists the uncompacted rows in sequence order,
 * settles which output item they belong to and then applies them one by one to a block list; rows
 * that cannot be read are counted, logged and passed over. Salvage builds on replay: it closes the
 * blocks that were still open, writes them to the item, marks it interrupted and compacts the
 * journal. Both work on the caller's connection and leave opening and committing a transaction to
 * the caller.
 */
#include "runtime/finalize/journal_replay.h"

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/store/output_items.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::finalize {

namespace {

using streaming::BlockList;

// An empty string counts as present; only a missing field or one of another type is an error. The
// message names the field, so the skip log shows what the entry lacked.
std::expected<std::string, std::string> required(const json::Json& payload, const char* name) {
  if (payload.is_object()) {
    auto it = payload.find(name);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("streaming journal payload missing string field `{}`", name));
}

// Treats a field of the wrong type like a missing one, so a malformed optional field never causes
// an entry to be skipped.
std::optional<std::string> optional_string(const json::Json& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing `entries` field gives an empty plan, but one bad entry rejects the whole update, so a
// plan is never replaced by part of another.
std::expected<std::vector<streaming::PlanEntry>, std::string> plan_entries(const json::Json& payload) {
  std::vector<streaming::PlanEntry> out;
  auto it = payload.find("entries");
  if (it == payload.end()) return out;
  if (!it->is_array()) return std::unexpected(std::string("failed to parse streaming plan journal entries: not an array"));
  for (const auto& e : *it) {
    auto content = required(e, "content");
    auto priority = required(e, "priority");
    auto status = required(e, "status");
    if (!content || !priority || !status) {
      // Reports the first missing field in the order content, priority, status.
      return std::unexpected(fmt::format("failed to parse streaming plan journal entries: {}",
                                         !content ? content.error() : !priority ? priority.error() : status.error()));
    }
    out.push_back({*content, *priority, *status});
  }
  return out;
}

// Follows the same rule as the plan: no `sources` field means an empty list, and one source
// without a url rejects them all. A title may be absent.
std::expected<std::vector<streaming::WebSearchSource>, std::string> sources(const json::Json& payload) {
  std::vector<streaming::WebSearchSource> out;
  auto it = payload.find("sources");
  if (it == payload.end()) return out;
  if (!it->is_array()) {
    return std::unexpected(std::string("failed to parse streaming web search journal sources: not an array"));
  }
  for (const auto& s : *it) {
    auto url = required(s, "url");
    if (!url) return std::unexpected(fmt::format("failed to parse streaming web search journal sources: {}", url.error()));
    out.push_back({*url, optional_string(s, "title")});
  }
  return out;
}

// Applies one entry; an error text when it cannot be read (the list unchanged).
std::optional<std::string> apply_entry(BlockList& list, std::optional<std::string>& item_id, std::string_view type,
                                       const json::Json& p) {
  // Each branch reads and checks its fields before it touches the list. A new event type must keep
  // that order, because a failed entry is skipped and the replay goes on with the same list.
  if (type == "text_delta") {
    auto delta = required(p, "delta");
    if (!delta) return delta.error();
    streaming::append_streaming_text_delta(list, *delta);
  } else if (type == "clear_text") {
    streaming::remove_streaming_text_blocks(list);
  } else if (type == "plan_update") {
    auto entries = plan_entries(p);
    if (!entries) return entries.error();
    streaming::replace_streaming_plan(list, std::move(*entries));
  } else if (type == "thinking_start") {
    auto id = required(p, "id");
    if (!id) return id.error();
    streaming::start_streaming_thinking_block(list, *id, optional_string(p, "label"));
  } else if (type == "thinking_delta") {
    auto id = required(p, "id");
    if (!id) return id.error();
    auto text = required(p, "text");
    if (!text) return text.error();
    streaming::append_streaming_thinking_delta(list, *id, *text);
  } else if (type == "thinking_end") {
    auto id = required(p, "id");
    if (!id) return id.error();
    streaming::end_streaming_thinking_block(list, *id);
  } else if (type == "web_search_start") {
    auto id = required(p, "id");
    if (!id) return id.error();
    // A search may be journaled without its query; it then starts with an empty one instead of
    // being skipped.
    streaming::start_streaming_web_search_block(list, *id, optional_string(p, "query").value_or(""));
  } else if (type == "web_search_results") {
    auto id = required(p, "id");
    if (!id) return id.error();
    auto found = sources(p);
    if (!found) return found.error();
    streaming::set_streaming_web_search_results(list, *id, std::move(*found));
  } else if (type == "tool_progress") {
    auto id = required(p, "id");
    if (!id) return id.error();
    auto name = required(p, "name");
    if (!name) return name.error();
    auto status = required(p, "status");
    if (!status) return status.error();
    auto kind = required(p, "toolKind");
    if (!kind) return kind.error();
    // Comes after the four required fields have been read, so a rejected tool entry does not pause
    // the text either.
    streaming::pause_active_streaming_text(list);
    streaming::update_streaming_tool_block(list, *id, *name, *status, *kind, optional_string(p, "args"),
                                           optional_string(p, "output"), optional_string(p, "summary"));
  } else if (type == "retain_activity_for_tool_calls") {
    // Drops text and thinking but keeps the other blocks: text, tool, thinking becomes just the
    // tool.
    std::erase_if(list.blocks, [](const streaming::StreamingBlock& b) {
      return std::holds_alternative<streaming::TextBlock>(b) || std::holds_alternative<streaming::ThinkingBlock>(b);
    });
    // Forgets the item id as well, even one passed in by the caller of the replay, so the blocks
    // that remain are no longer tied to that item.
    item_id.reset();
  } else {
    return fmt::format("unknown streaming journal event type `{}`", type);
  }
  return std::nullopt;
}

}  // namespace

// Continues from the blocks already in `replay`, so rows can be applied in several batches as long
// as they arrive in sequence order. The blocks are moved out for the loop and back at its end,
// while the item id is changed in place.
void apply_streaming_journal_entries(const std::vector<RawJournalEntry>& rows, std::string_view attempt_id,
                                     StreamingJournalReplay& replay) {
  BlockList list;
  list.blocks = std::move(replay.blocks);
  for (const auto& row : rows) {
    auto payload = json::parse(row.payload_text);
    std::optional<std::string> failure;
    if (!payload) {
      failure = fmt::format("unreadable payload: {}", payload.error());
    } else {
      failure = apply_entry(list, replay.output_item_id, row.event_type, *payload);
    }
    if (failure) {
      // A skipped row does not advance `last_sequence`. If rows 1 and 3 apply and 2 is broken, the
      // result is skipped 1 and last sequence 3; if row 3 is the broken one, it stays at 2.
      ++replay.skipped;
      dev_logger::push_dev_log(
          dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::Provider,
          fmt::format("[Runtime Executor] Skipped streaming journal entry {} of attempt {}: {}", row.sequence,
                      attempt_id, *failure));
      continue;
    }
    replay.last_sequence = row.sequence;
  }
  replay.blocks = std::move(list.blocks);
}

// Returns an empty optional when there are no rows, which differs from a replay whose blocks ended
// up empty. The item id comes from the argument, else from the journal and, only if the caller
// allows it, from the run's latest assistant message.
std::expected<std::optional<StreamingJournalReplay>, std::string> replay_streaming_journal(
    database::Connection& connection, std::string_view run_id, std::string_view attempt_id,
    const std::optional<std::string>& output_item_id, bool fallback_to_latest_assistant) {
  // Raw rows: the payload is parsed row by row below, so a broken one is
  // skipped instead of failing the whole read.
  std::vector<RawJournalEntry> rows;
  auto statement = connection.prepare(
      "SELECT sequence, event_type, payload_json FROM streaming_output_journal "
      "WHERE attempt_id = ?1 AND compacted_at IS NULL ORDER BY sequence ASC");
  // The lambda gathers prepare, bind, step and column errors into one result, so they share the
  // message below. Such an error fails the replay, unlike a payload that is read but does not
  // parse.
  auto listed = [&]() -> database::DbResult<void> {
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(attempt_id); !bound) return bound;
    while (true) {
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      if (*step == database::StepResult::Done) return {};
      auto sequence = statement->get<std::int64_t>(0);
      auto type = statement->get<std::string>(1);
      auto payload = statement->get<std::string>(2);
      if (!sequence || !type || !payload) {
        return std::unexpected(!sequence ? sequence.error() : !type ? type.error() : payload.error());
      }
      rows.push_back({*sequence, std::move(*type), std::move(*payload)});
    }
  }();
  if (!listed) {
    return std::unexpected(fmt::format("failed to list uncompacted streaming journal for attempt {}: {}", attempt_id,
                                       listed.error().text()));
  }
  if (rows.empty()) return std::nullopt;

  StreamingJournalReplay replay;
  if (output_item_id) {
    replay.output_item_id = output_item_id;
  } else {
    auto latest = store::latest_journal_output_item_id(connection, attempt_id);
    if (!latest) {
      return std::unexpected(
          fmt::format("failed to load latest streaming journal output item id: {}", latest.error().text()));
    }
    replay.output_item_id = *latest;
    // Salvage allows this fallback; the success path does not and creates a new item when no id is
    // known.
    if (!replay.output_item_id && fallback_to_latest_assistant) {
      auto message = store::get_latest_assistant_message(connection, run_id);
      if (!message) {
        return std::unexpected(fmt::format("failed to load latest assistant output item for journal recovery: {}",
                                           message.error().text()));
      }
      // Only an item this attempt created: the run's newest assistant message
      // may be an earlier turn's tool-call message, which the salvage would
      // otherwise overwrite with this attempt's blocks.
      if (*message) {
        auto own = connection.query_row(
            "SELECT EXISTS (SELECT 1 FROM runtime_events WHERE type = 'output_item.created' AND aggregate_id = ?1 "
            "AND attempt_id = ?2)",
            [](const database::Statement& s) { return s.get<std::int64_t>(0); }, (*message)->id, attempt_id);
        if (!own) {
          return std::unexpected(fmt::format("failed to load latest assistant output item for journal recovery: {}",
                                             own.error().text()));
        }
        // If the message was not created by this attempt, the id stays empty and the replay still
        // goes ahead.
        if (*own != 0) replay.output_item_id = (*message)->id;
      }
    }
  }

  // The id must be settled first, because a `retain_activity_for_tool_calls` entry may clear it
  // during this call.
  apply_streaming_journal_entries(rows, attempt_id, replay);
  return replay;
}

}  // namespace zarvo::runtime::finalize

namespace zarvo::runtime::finalize {

// Brings blocks that were cut off to a resting state, so a stored item does not show text still
// streaming or a tool still running. Block types not handled here, such as plans, stay as they
// are.
void finish_streaming_blocks(std::vector<streaming::StreamingBlock>& blocks, std::string_view status) {
  static constexpr std::string_view FINAL[] = {"error", "failed", "complete", "canceled", "completed", "cancelled"};
  for (auto& block : blocks) {
    if (auto* text = std::get_if<streaming::TextBlock>(&block)) {
      text->streaming = false;
    } else if (auto* thinking = std::get_if<streaming::ThinkingBlock>(&block)) {
      thinking->ended = true;
    } else if (auto* search = std::get_if<streaming::WebSearchBlock>(&block)) {
      // A search takes the given status whatever it had before, unlike a tool below.
      search->status = std::string(status);
    } else if (auto* tool = std::get_if<streaming::ToolBlock>(&block)) {
      // A tool that already reached an end keeps its own outcome: with "failed" given, "running"
      // becomes "failed" but "complete" stays. The list holds both spellings of cancelled.
      if (std::ranges::find(FINAL, tool->status) == std::end(FINAL)) tool->status = std::string(status);
      // Cleared for finished tools too, since nothing can answer a confirmation or a wait once the
      // attempt has ended.
      tool->confirmation.reset();
      tool->wait.reset();
    }
  }
}

// Returns the id of the item that holds the salvaged blocks. The optional is empty when there was
// no journal or when the upsert kept no item; neither is an error. `failed` only chooses between
// "failed" and "cancelled" for blocks that were still open.
std::expected<std::optional<std::string>, std::string> salvage_streaming_journal(
    database::Connection& connection, std::string_view run_id, std::string_view job_id, std::string_view attempt_id,
    std::string_view now, bool failed) {
  auto replay = replay_streaming_journal(connection, run_id, attempt_id, std::nullopt, true);
  if (!replay) return std::unexpected(replay.error());
  if (!*replay) return std::nullopt;
  auto& blocks = (*replay)->blocks;
  finish_streaming_blocks(blocks, failed ? "failed" : "cancelled");
  // The blocks must be finished before this call, as it writes them in their current state.
  auto kept = streaming::upsert_streaming_output_item(connection, run_id, job_id, attempt_id,
                                                      (*replay)->output_item_id, blocks, now);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    if (auto marked = store::mark_output_item_interrupted(connection, **kept); !marked) {
      return std::unexpected(fmt::format("failed to mark salvaged output item {} interrupted: {}", **kept,
                                         marked.error().text()));
    }
  }
  // Runs even when no item was kept, so the same rows are not replayed again by a later salvage.
  if (auto compacted = store::compact_streaming_journal(connection, attempt_id); !compacted) {
    return std::unexpected(
        fmt::format("failed to compact streaming journal for attempt {}: {}", attempt_id, compacted.error().text()));
  }
  streaming::forget_streaming_journal_attempt(attempt_id);
  return *kept;
}

}  // namespace zarvo::runtime::finalize
