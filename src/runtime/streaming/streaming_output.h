#pragma once
// The streamed output of one run attempt: its shared state, the durable
// journal (one row per visible stream event, in order; the rows of a fast burst
// share one commit),
// the throttled flushes that rewrite the streaming assistant output item, and
// the handler through which every provider stream event enters.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/agent/providers/stream_events.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/claimed_job.h"
#include "runtime/store/runs.h"
#include "runtime/streaming/streaming_blocks.h"

namespace zarvo::runtime::streaming {

inline constexpr auto FLUSH_DELAY = std::chrono::milliseconds(75);
// Every flush rewrites the whole output item, so a fixed delay would make the
// bytes written grow with the square of the answer's length. A large item
// waits long enough that rewriting its blocks costs at most this many bytes a
// second (the row holds the text about three times: content, plain text and
// search text), so the bytes grow with the stream's duration only; small
// items (below about 2.4 KB) keep the plain delay. The page then lags a large
// item by its size over the budget (about 3 s at 100 KB); the journal, which
// recovery reads, is not slowed (see the journal writer).
inline constexpr std::size_t FLUSH_WRITE_BUDGET_PER_SECOND = 32 * 1024;

// The delay before the next flush of an item holding about `item_bytes`.
std::chrono::milliseconds flush_delay_for(std::size_t item_bytes);
// About how many bytes the blocks take once written as the output item.
std::size_t approximate_snapshot_bytes(const std::vector<StreamingBlock>& blocks);
inline constexpr auto PROJECTION_THROTTLE = std::chrono::milliseconds(40);

// The job a worker lane claimed, as the streaming output and the finalize
// operations read it.
using ClaimedJob = store::ClaimedJob;

struct StreamingOutputState {
  std::optional<std::int64_t> last_journal_sequence;
  std::uint64_t revision = 0;
  std::uint64_t pending_revision = 0;
  std::uint64_t flushed_revision = 0;
  std::uint64_t flush_generation = 0;
  bool flush_scheduled = false;
  bool flush_in_flight = false;
  bool closed = false;
  bool discarded = false;
  BlockList list;
  std::optional<std::string> output_item_id;
  store::AttemptTokenUsage usage;
  // Whether the attempt's journal replays to `list` (see
  // journal_rebuilds_blocks): the sequence of the first row journalled since
  // the list was last reset, and whether the two ever went apart.
  std::optional<std::int64_t> first_journal_sequence;
  bool list_left_journal = false;
};

// One attempt's state behind its lock. `journal_order` is taken before `mutex`
// by every writer that journals a change and then applies it, so that the
// journal and the blocks see the attempt's changes in the same order. It is
// per attempt: ordering across attempts buys nothing, and a process-wide lock
// would let one slow write stall every stream.
struct SharedStreamingState {
  std::mutex journal_order;
  std::string journal_attempt_id;  // under `mutex`: set by the first journalled event
  std::mutex mutex;
  std::condition_variable flush_done;
  StreamingOutputState state;
};

// Where the page's projections are refreshed; the executor installs the
// projection emitters, tests install recorders. Unset members do nothing.
struct ProjectionEmitters {
  std::function<std::optional<std::string>(const std::string& thread_id)> emit_thread;
  std::function<std::optional<std::string>(const std::string& run_id)> emit_run;
  // The refreshes while a reply streams: only for pages that follow the
  // thread, and only its newest rows. Unset, the two above serve.
  std::function<std::optional<std::string>(const std::string& thread_id)> stream_thread{};
  std::function<std::optional<std::string>(const std::string& run_id)> stream_run{};
  // After a run's final commit: `emit_thread` then `emit_run`, from one read
  // of the thread's rows. Unset, the two serve.
  std::function<std::optional<std::string>(const std::string& thread_id, const std::string& run_id)>
      emit_thread_and_run{};
};
void set_projection_emitters(ProjectionEmitters emitters);
const ProjectionEmitters& projection_emitters();

struct StreamEventContext {
  ClaimedJob job;
  store::RunRecord run;
  std::shared_ptr<SharedStreamingState> state;
};

// Stream events as the runtime consumes them.
namespace event {
struct TextDelta { std::string text; };
struct ThoughtStart { std::string id; std::optional<std::string> label; };
struct ThoughtDelta { std::string id; std::string text; };
struct ThoughtEnd { std::string id; };
struct ToolCallPending { std::string call_id; std::string tool_name; std::string tool_source; };
struct ToolCall { std::string call_id; std::string tool_name; std::string tool_source; json::Json arguments; };
struct Other { std::string id; json::Json value; };
struct WebSearchStart { std::string id; std::string query; };
struct WebSearchResults { std::string id; std::vector<WebSearchSource> sources; };
struct ClearText {};
struct PlanUpdate { std::vector<PlanEntry> entries; };
// The usage of one finished model call, as the adapters report it.
using CompletionUsage = providers::TokenUsageProjection;
struct Complete { CompletionUsage usage; std::string finish_reason = "stop"; };
}  // namespace event

using ProviderStreamEvent =
    std::variant<event::TextDelta, event::ThoughtStart, event::ThoughtDelta, event::ThoughtEnd,
                 event::ToolCallPending, event::ToolCall, event::Other, event::WebSearchStart,
                 event::WebSearchResults, event::ClearText, event::PlanUpdate, event::Complete>;

// Persists a streamed tool call as a tool execution; the executor installs it.
using ToolPreviewWriter = std::function<std::optional<std::string>(const StreamEventContext& context,
                                                                   const std::string& call_id,
                                                                   const std::string& tool_name,
                                                                   const std::string& tool_source,
                                                                   const std::optional<json::Json>& arguments)>;
void set_tool_preview_writer(ToolPreviewWriter writer);

void handle_provider_stream_event(const StreamEventContext& context, ProviderStreamEvent event);

void accumulate_attempt_usage(store::AttemptTokenUsage& usage, const event::Complete& complete);

// Appends one journal row and answers its sequence (1, 2, 3 ... per attempt).
// Call without holding the state lock. Rows of a fast burst are coalesced
// into one commit (see the writer); `drain_streaming_journal` writes them out.
std::expected<std::int64_t, std::string> append_streaming_journal_event(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    std::string_view event_type, const json::Json& payload);
// The same for a text delta, {"delta": text}.
std::expected<std::int64_t, std::string> append_streaming_journal_text_delta(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    std::string_view text);
// Writes the attempt's rows still waiting to be coalesced; readers of the
// journal table call it first. The error text when the write failed.
std::optional<std::string> drain_streaming_journal(std::string_view attempt_id);
// Drains, then drops the writer kept for the attempt (its connection and next
// sequence); the finalize calls it once the attempt's journal is compacted.
void forget_streaming_journal_attempt(std::string_view attempt_id);

// The attempt's rows still waiting to be coalesced, taken out of its writer
// unwritten: a finalize that stores the blocks and deletes the journal in one
// commit has no use for them. Unless discarded once that commit is made, they
// go back to the writer and are written when this is dropped, so the journal
// a later reader or a recovery sees lacks none of them.
class HeldJournalRows {
 public:
  struct Rows;
  HeldJournalRows();
  explicit HeldJournalRows(std::unique_ptr<Rows> rows);
  HeldJournalRows(HeldJournalRows&&) noexcept;
  HeldJournalRows& operator=(HeldJournalRows&&) noexcept;
  ~HeldJournalRows();
  // The rows will never be needed: the journal they belong to is gone.
  void discard();

 private:
  std::unique_ptr<Rows> rows_;
};
HeldJournalRows hold_streaming_journal_rows(std::string_view attempt_id);

void schedule_streaming_flush(const StreamEventContext& context);
void flush_streaming_snapshot(const StreamEventContext& context, std::uint64_t generation);
// Stops scheduled flushes, optionally closes the state, and returns once no
// flush is in flight. A pause drains the journal; a close leaves the rows
// still waiting to the finalize, which takes the journal next.
void close_streaming_flush_state(SharedStreamingState& shared, bool close);

// The turn ended in tool calls: journals "retain_activity_for_tool_calls" (so
// a later salvage never replays this turn's text into another item), then
// takes the turn's text and thinking blocks (finished) and its output item id
// out of the state, which keeps the other blocks as the next item's activity.
// Nothing is journalled when nothing was streamed.
struct RetainedTurnOutput {
  std::vector<StreamingBlock> blocks;
  std::optional<std::string> output_item_id;
};
std::expected<RetainedTurnOutput, std::string> finish_streamed_tool_call_output(const ClaimedJob& job,
                                                                               const store::RunRecord& run,
                                                                               SharedStreamingState& shared);

// Whether replaying the attempt's journal would rebuild exactly the state's
// blocks, so a finalize may take the blocks instead: the journal's first row
// is the first event applied to them since they were last reset (no earlier
// turn left rows), every journalled event was applied to them and nothing
// else changed them, and no row was lost to a failed write (rows still
// waiting to be written hold the same events). Call once the flushes are
// closed.
bool journal_rebuilds_blocks(SharedStreamingState& shared);
// Empties the blocks for a new turn of the attempt (its journal goes on).
void reset_streaming_blocks(SharedStreamingState& shared);

bool is_sqlite_lock_error(std::string_view text);

// Writes the blocks as the streaming assistant output item (created, updated,
// or deleted when there are no blocks) and answers the item id to keep.
std::expected<std::optional<std::string>, std::string> sync_streaming_output_item(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    const std::vector<StreamingBlock>& blocks);

// The same on the caller's transaction, without the progress mark.
std::expected<std::optional<std::string>, std::string> upsert_streaming_output_item(
    database::Connection& connection, std::string_view run_id, std::string_view job_id, std::string_view attempt_id,
    const std::optional<std::string>& output_item_id, const std::vector<StreamingBlock>& blocks, std::string_view now);

// Coalesces projection emissions per key: at most one per 40 ms window.
enum class ProjectionKind { Thread, Run };
void schedule_throttled_projection_emit(ProjectionKind kind, const std::string& key);
// A running run's rows changed (a streamed delta, a tool call started or
// finished): its thread's and its own views are refreshed the streaming way,
// coalesced, and for a followed thread its newest rows only. The whole views
// go out at the run's commits; an answer of thousands of calls would
// otherwise send the whole thread twice per call.
void schedule_run_progress_projections(const std::string& run_id, const std::optional<std::string>& thread_id);

}  // namespace zarvo::runtime::streaming
