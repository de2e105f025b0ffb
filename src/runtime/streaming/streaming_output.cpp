#include "runtime/streaming/streaming_output.h"

#include <chrono>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>

#include "database/app_database.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "logger/logger.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_checkpoints.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/delay_queue.h"
#include "runtime/streaming/output_item_creation.h"
#include "util/ids.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::runtime::streaming {

namespace {

void dev_log(dev_logger::DevLogLevel level, std::string_view title) {
  dev_logger::push_dev_log(level, dev_logger::DevLogCategory::Provider, title);
}

void warn(std::string_view title) { dev_log(dev_logger::DevLogLevel::Warn, title); }

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// ---- journal writer ----------------------------------------------------------

// One writer per attempt: its own connection and its next sequence. Writers of
// different attempts never wait for each other, so a database held busy by one
// write (a finalize, a checkpoint) stalls only the stream that met it.
//
// Rows of a burst are coalesced: a row is written at once when the attempt's
// last commit is older than JOURNAL_COALESCE_WINDOW, otherwise it waits in
// `pending` and goes out with its neighbours in one transaction once the
// window has passed, at the next snapshot flush (so the journal is never
// behind the output item), by the drain timer FLUSH_DELAY after the burst's
// first waiting row (the snapshot of a large item is flushed less often, and
// the journal must not wait for it), or when a reader drains the attempt. A stream
// slower than one event per window therefore still writes every row at once;
// a fast one pays one commit per window instead of one per delta.
//
// Within the waiting rows, a text or thinking delta that follows one of the
// same kind (same block, same output item) is appended to that row instead of
// becoming its own: the rows of a batch are committed together or not at all,
// and the replay applies "a" then "b" exactly as it applies "ab", so no kill
// and no finalize can tell the difference. The merged row takes the sequence
// of its last delta, so the attempt's highest sequence and the order of its
// rows stay those of the unmerged journal.
struct PendingJournalRow {
  std::string id;
  std::string run_id;
  std::string job_id;
  std::optional<std::string> output_item_id;
  std::int64_t sequence = 0;
  std::string event_type;
  std::string payload;
  std::string created_at;
  // A delta row still open to the deltas after it: its payload is written out
  // only when the row is, so appending to it costs no serialisation.
  std::optional<json::Json> open_payload{};
};

struct AttemptWriter {
  std::mutex mutex;
  std::optional<database::Connection> connection;
  std::optional<database::Statement> insert;  // prepared once per connection
  std::optional<std::int64_t> last_sequence;
  std::vector<PendingJournalRow> pending;
  std::chrono::steady_clock::time_point last_commit{};
  bool drain_scheduled = false;
  // A write failed: rows may be missing from the table that the blocks hold.
  bool lost_rows = false;

  void drop() {
    insert.reset();
    connection.reset();
    last_sequence.reset();
    pending.clear();
    lost_rows = true;
  }
};

constexpr auto JOURNAL_COALESCE_WINDOW = std::chrono::milliseconds(20);
constexpr std::size_t JOURNAL_COALESCE_ROWS = 512;
// A merged delta row grows no further than this; the next delta starts a row.
constexpr std::size_t JOURNAL_MERGED_ROW_BYTES = 1 << 20;

constexpr std::string_view INSERT_JOURNAL_ROW =
    "INSERT INTO streaming_output_journal (id, run_id, job_id, attempt_id, output_item_id, sequence, event_type, "
    "payload_json, created_at, compacted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)";

// A finished attempt's connection with its prepared insert, for the next
// attempt to write with: opening a connection reads the whole schema before
// its first statement, a millisecond before a stream's first row.
struct IdleWriterConnection {
  database::Connection connection;
  std::optional<database::Statement> insert;  // destroyed before its connection
};
constexpr std::size_t IDLE_WRITER_CONNECTIONS = 4;

struct JournalRegistry {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::uint64_t db_generation = 0;  // of the database opening `path` was read at
  std::unordered_map<std::string, std::shared_ptr<AttemptWriter>> writers;
  std::vector<IdleWriterConnection> idle;  // of this generation's database
};

JournalRegistry& journal_registry() {
  static auto* registry = new JournalRegistry;  // outlives late delayed flushes
  return *registry;
}

std::expected<std::shared_ptr<AttemptWriter>, std::string> writer_for(std::string_view attempt_id) {
  // The path is read again only when the database was opened again: a copy
  // of it for every streamed delta cost more than the rest of the lookup.
  const std::uint64_t generation = database::app_db_generation();
  if (generation == 0) return std::unexpected(std::string("database path not initialized for streaming journal"));
  auto& registry = journal_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.db_generation != generation) {
    auto path = database::app_db_path();
    if (!path) return std::unexpected(std::string("database path not initialized for streaming journal"));
    if (registry.path != path) {
      registry.writers.clear();
      registry.path = std::move(path);
    }
    // A database opened again may be another file at the same path.
    registry.idle.clear();
    registry.db_generation = generation;
  }
  auto& slot = registry.writers[std::string(attempt_id)];
  if (!slot) slot = std::make_shared<AttemptWriter>();
  return slot;
}

// ---- projection emitters -----------------------------------------------------

// Delayed tasks run on detached threads that may still be finishing while the
// process exits, so what they touch is never destroyed.
std::mutex& emitters_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
ProjectionEmitters& emitters_slot() {
  static auto* emitters = new ProjectionEmitters;
  return *emitters;
}
std::mutex& tool_writer_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
ToolPreviewWriter& tool_writer_slot() {
  static auto* writer = new ToolPreviewWriter;
  return *writer;
}

struct ThrottleRegistry {
  std::mutex mutex;
  std::set<std::string> threads;
  std::set<std::string> runs;
};
ThrottleRegistry& throttle_registry() {
  static auto* registry = new ThrottleRegistry;
  return *registry;
}

// ---- journal payloads --------------------------------------------------------

struct Journalled {
  std::string_view type;
  std::string_view label;
  json::Json payload;
  std::optional<std::string_view> text_delta = std::nullopt;  // in place of the payload
};

json::Json sources_json(const std::vector<WebSearchSource>& sources) {
  json::Json out = json::Json::array();
  for (const auto& s : sources) out.push_back({{"title", s.title ? json::Json(*s.title) : json::Json()}, {"url", s.url}});
  return out;
}

std::optional<Journalled> journal_form(const ProviderStreamEvent& e) {
  return std::visit(
      [](const auto& ev) -> std::optional<Journalled> {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::TextDelta>) {
          if (ev.text.empty()) return std::nullopt;
          // No payload: the journal builds {"delta": text} only for a row of
          // its own, and a streamed answer's deltas mostly merge.
          return Journalled{"text_delta", "streaming text chunk", json::Json(), ev.text};
        } else if constexpr (std::is_same_v<T, event::ThoughtStart>) {
          return Journalled{"thinking_start", "thinking start",
                            {{"id", ev.id}, {"label", ev.label ? json::Json(*ev.label) : json::Json()}}};
        } else if constexpr (std::is_same_v<T, event::ThoughtDelta>) {
          if (ev.text.empty()) return std::nullopt;
          return Journalled{"thinking_delta", "thinking delta",
                            json::Json(json::Json::object_t{{"id", ev.id}, {"text", ev.text}})};
        } else if constexpr (std::is_same_v<T, event::ThoughtEnd>) {
          return Journalled{"thinking_end", "thinking end", {{"id", ev.id}}};
        } else if constexpr (std::is_same_v<T, event::WebSearchStart>) {
          return Journalled{"web_search_start", "web search start", {{"id", ev.id}, {"query", ev.query}}};
        } else if constexpr (std::is_same_v<T, event::WebSearchResults>) {
          return Journalled{"web_search_results", "web search results",
                            {{"id", ev.id}, {"sources", sources_json(ev.sources)}}};
        } else if constexpr (std::is_same_v<T, event::ClearText>) {
          return Journalled{"clear_text", "clear text", json::Json::object()};
        } else if constexpr (std::is_same_v<T, event::PlanUpdate>) {
          json::Json entries = json::Json::array();
          for (const auto& p : ev.entries) {
            entries.push_back({{"content", p.content}, {"priority", p.priority}, {"status", p.status}});
          }
          return Journalled{"plan_update", "plan update", {{"entries", std::move(entries)}}};
        } else {
          return std::nullopt;
        }
      },
      e);
}

// Applies a journalled event to the blocks; the text-delta result for the log.
std::optional<TextDeltaResult> apply_event(BlockList& list, const ProviderStreamEvent& e) {
  std::optional<TextDeltaResult> result;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::TextDelta>) {
          result = append_streaming_text_delta(list, ev.text);
        } else if constexpr (std::is_same_v<T, event::ThoughtStart>) {
          start_streaming_thinking_block(list, ev.id, ev.label);
        } else if constexpr (std::is_same_v<T, event::ThoughtDelta>) {
          append_streaming_thinking_delta(list, ev.id, ev.text);
        } else if constexpr (std::is_same_v<T, event::ThoughtEnd>) {
          end_streaming_thinking_block(list, ev.id);
        } else if constexpr (std::is_same_v<T, event::WebSearchStart>) {
          start_streaming_web_search_block(list, ev.id, ev.query);
        } else if constexpr (std::is_same_v<T, event::WebSearchResults>) {
          set_streaming_web_search_results(list, ev.id, ev.sources);
        } else if constexpr (std::is_same_v<T, event::ClearText>) {
          remove_streaming_text_blocks(list);
        } else if constexpr (std::is_same_v<T, event::PlanUpdate>) {
          replace_streaming_plan(list, ev.entries);
        }
      },
      e);
  return result;
}

std::expected<std::optional<std::string>, std::string> sync_once(const ClaimedJob& job, const store::RunRecord& run,
                                                                 const std::optional<std::string>& item_id,
                                                                 const std::vector<StreamingBlock>& blocks) {
  auto connection = store::kept_runtime_database();
  if (!connection) return std::unexpected(connection.error().text());
  auto transaction = store::begin_runtime_transaction(**connection, "runtime_executor_sync_streaming_output_item");
  if (!transaction) return std::unexpected(transaction.error().text());
  auto& db = transaction->connection();
  const auto now = util::now_rfc3339();
  if (auto touched = store::touch_run_progress(db, run.id, now); !touched) {
    return std::unexpected(fmt::format("failed to update run progress for {}: {}", run.id, touched.error().text()));
  }
  auto keep = upsert_streaming_output_item(db, run.id, job.job_id, job.attempt_id, item_id, blocks, now);
  if (!keep) return std::unexpected(keep.error());
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected(fmt::format("failed to commit streaming output update: {}", committed.error().text()));
  }
  schedule_run_progress_projections(run.id, run.thread_id);
  return *keep;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> upsert_streaming_output_item(
    database::Connection& db, std::string_view run_id, std::string_view job_id, std::string_view attempt_id,
    const std::optional<std::string>& item_id, const std::vector<StreamingBlock>& blocks, std::string_view now) {
  if (blocks.empty()) {
    if (item_id) {
      if (auto deleted = store::delete_output_item(db, *item_id); !deleted) {
        return std::unexpected(fmt::format("failed to delete streaming runtime output item {}: {}", *item_id,
                                           deleted.error().text()));
      }
    }
    return std::nullopt;
  }
  auto content = streaming_blocks_to_json(blocks);
  if (item_id) {
    auto updated = store::update_output_item_content(db, *item_id, content, streaming_blocks_text(blocks),
                                                     std::nullopt, std::nullopt);
    if (!updated) {
      return std::unexpected(fmt::format("failed to update streaming runtime output item {}: {}", *item_id,
                                         updated.error().text()));
    }
    return item_id;
  }
  auto created = create_output_item(db,
                                    NewMessageItem{std::string(run_id), "assistant", std::move(content),
                                                   streaming_blocks_text(blocks), std::nullopt, std::string(now)},
                                    EventContext{std::string(job_id), std::string(attempt_id)});
  if (!created) return std::unexpected(created.error());
  return std::move(*created);
}

void set_projection_emitters(ProjectionEmitters emitters) {
  std::lock_guard lock(emitters_mutex());
  emitters_slot() = std::move(emitters);
}

const ProjectionEmitters& projection_emitters() { return emitters_slot(); }

void set_tool_preview_writer(ToolPreviewWriter writer) {
  std::lock_guard lock(tool_writer_mutex());
  tool_writer_slot() = std::move(writer);
}

bool is_sqlite_lock_error(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (std::string_view needle : {"database is locked", "database table is locked", "sqlite_busy", "sqlite_locked"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

database::DbResult<void> insert_journal_row(AttemptWriter& w, std::string_view attempt_id,
                                            const PendingJournalRow& row) {
  if (!w.insert) {
    auto prepared = w.connection->prepare(INSERT_JOURNAL_ROW);
    if (!prepared) return std::unexpected(prepared.error());
    w.insert = std::move(*prepared);
  }
  w.insert->reset();
  const std::string payload = row.open_payload ? json::dump(*row.open_payload) : std::string();
  if (auto bound = w.insert->bind_all(row.id, row.run_id, row.job_id, attempt_id, row.output_item_id, row.sequence,
                                      row.event_type, row.open_payload ? payload : row.payload, row.created_at);
      !bound) {
    return bound;
  }
  return w.insert->run();
}

// The text member of a delta payload that rows can be merged on, or null: a
// text delta is exactly {"delta"}, a thinking delta exactly {"id", "text"}.
// Only well-formed UTF-8 qualifies: the writer replaces malformed bytes, and
// a character split across two deltas would be replaced in two rows but
// kept whole in one.
const std::string* mergeable_text(std::string_view event_type, const json::Json& payload) {
  if (!payload.is_object()) return nullptr;
  const char* member = nullptr;
  if (event_type == "text_delta" && payload.size() == 1) {
    member = "delta";
  } else if (event_type == "thinking_delta" && payload.size() == 2) {
    auto id = payload.find("id");
    if (id == payload.end() || !id->is_string()) return nullptr;
    member = "text";
  } else {
    return nullptr;
  }
  auto text = payload.find(member);
  if (text == payload.end() || !text->is_string()) return nullptr;
  const auto& value = text->get_ref<const std::string&>();
  return util::is_valid_utf8(value) ? &value : nullptr;
}

// Appends the delta to the last waiting row when both are deltas of the same
// kind, block and output item; false when it needs a row of its own.
// `text` is the delta's mergeable text; `thinking_id` a thinking delta's id.
bool merge_text_into_last_row(AttemptWriter& w, const std::optional<std::string>& output_item_id,
                              std::string_view event_type, std::string_view text, const json::Json* thinking_id,
                              std::int64_t sequence) {
  if (w.pending.empty()) return false;
  auto& last = w.pending.back();
  if (!last.open_payload || last.event_type != event_type || last.output_item_id != output_item_id) return false;
  const char* member = event_type == "text_delta" ? "delta" : "text";
  if (thinking_id && (*last.open_payload)["id"] != *thinking_id) return false;
  auto& merged = (*last.open_payload)[member].get_ref<std::string&>();
  if (merged.size() + text.size() > JOURNAL_MERGED_ROW_BYTES) return false;
  merged += text;
  last.sequence = sequence;
  return true;
}

bool merge_into_last_row(AttemptWriter& w, const std::optional<std::string>& output_item_id,
                         std::string_view event_type, const json::Json& payload, std::int64_t sequence) {
  const std::string* text = mergeable_text(event_type, payload);
  if (!text) return false;
  const json::Json* thinking_id = event_type == "thinking_delta" ? &*payload.find("id") : nullptr;
  return merge_text_into_last_row(w, output_item_id, event_type, *text, thinking_id, sequence);
}

// Writes the waiting rows in one transaction; the writer starts afresh on
// failure (the rows are lost to the journal, never to the blocks).
database::DbResult<void> write_pending(AttemptWriter& w, std::string_view attempt_id) {
  if (w.pending.empty()) return {};
  auto written = [&]() -> database::DbResult<void> {
    if (auto began = w.connection->exec("BEGIN IMMEDIATE"); !began) return began;
    for (const auto& row : w.pending) {
      if (auto inserted = insert_journal_row(w, attempt_id, row); !inserted) {
        (void)w.connection->exec("ROLLBACK");
        return inserted;
      }
    }
    if (auto committed = w.connection->exec("COMMIT"); !committed) {
      (void)w.connection->exec("ROLLBACK");
      return committed;
    }
    return {};
  }();
  if (!written) {
    w.drop();
    return written;
  }
  w.pending.clear();
  w.last_commit = delay_clock_now();
  return {};
}

void take_idle_connection(AttemptWriter& w) {
  auto& registry = journal_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.idle.empty()) return;
  w.connection = std::move(registry.idle.back().connection);
  w.insert = std::move(registry.idle.back().insert);
  registry.idle.pop_back();
}

// One row for the event: `payload`, or, when it is null, a text delta's
// {"delta": text}, which is built only when the text needs a row of its own
// (a burst's deltas merge into the row before them).
std::expected<std::int64_t, std::string> append_journal_row(const ClaimedJob& job, const store::RunRecord& run,
                                                            const std::optional<std::string>& output_item_id,
                                                            std::string_view event_type, const json::Json* given,
                                                            std::string_view text) {
  auto writer = writer_for(job.attempt_id);
  if (!writer) return std::unexpected(writer.error());
  auto& w = **writer;
  std::lock_guard lock(w.mutex);
  if (!w.connection) {
    take_idle_connection(w);
    if (!w.connection) {
      auto opened = store::open_runtime_database();
      if (!opened) return std::unexpected(opened.error().text());
      // Its commits leave the log's checkpoints to the background thread, as
      // the writer's do: SQLite's own, in the commit that finds the log long
      // (after a long answer's finalize), would copy the log and sync both
      // files on the stream's thread, before the delta reaches the page.
      store::checkpoint_in_background(*opened);
      w.connection = std::move(*opened);
    }
  }
  if (!w.last_sequence) {
    auto seeded = store::max_streaming_journal_sequence(*w.connection, job.attempt_id);
    if (!seeded) {
      w.drop();
      return std::unexpected(fmt::format("failed to seed streaming journal sequence for attempt {}: {}",
                                         job.attempt_id, seeded.error().text()));
    }
    w.last_sequence = *seeded;
  }
  const std::int64_t sequence = *w.last_sequence + 1;
  json::Json built;
  auto payload_json = [&]() -> const json::Json& {
    if (given) return *given;
    if (built.is_null()) built = json::Json(json::Json::object_t{{"delta", std::string(text)}});
    return built;
  };
  // What mergeable_text answers for a text delta's payload, without building it.
  const bool text_mergeable = !given && util::is_valid_utf8(text);
  auto new_row = [&](bool open) {
    const json::Json& payload = payload_json();
    PendingJournalRow row{store::new_runtime_id("stream_journal"), run.id, job.job_id, output_item_id, sequence,
                          std::string(event_type), std::string(), util::now_rfc3339()};
    if (open) {
      row.open_payload = payload;
    } else {
      row.payload = json::dump(payload);
    }
    return row;
  };
  const auto now = delay_clock_now();
  database::DbResult<void> written;
  if (w.pending.empty() && now - w.last_commit >= JOURNAL_COALESCE_WINDOW) {
    written = insert_journal_row(w, job.attempt_id, new_row(false));
    if (written) w.last_commit = now;
  } else {
    const bool merged =
        given ? merge_into_last_row(w, output_item_id, event_type, *given, sequence)
              : text_mergeable && merge_text_into_last_row(w, output_item_id, event_type, text, nullptr, sequence);
    if (!merged) w.pending.push_back(new_row(given ? mergeable_text(event_type, *given) != nullptr : text_mergeable));
    if (now - w.last_commit >= JOURNAL_COALESCE_WINDOW || w.pending.size() >= JOURNAL_COALESCE_ROWS) {
      written = write_pending(w, job.attempt_id);
    }
    if (!w.pending.empty() && !w.drain_scheduled) {
      w.drain_scheduled = true;
      run_after(FLUSH_DELAY, [writer = *writer, attempt_id = job.attempt_id] {
        {
          std::lock_guard lock(writer->mutex);
          writer->drain_scheduled = false;
        }
        (void)drain_streaming_journal(attempt_id);
      });
    }
  }
  if (!written) {
    // Start afresh: the next append reopens and reseeds from the table.
    w.drop();
    return std::unexpected(
        fmt::format("failed to append streaming output journal event: {}", written.error().text()));
  }
  w.last_sequence = sequence;
  return sequence;
}

}  // namespace

std::expected<std::int64_t, std::string> append_streaming_journal_event(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    std::string_view event_type, const json::Json& payload) {
  return append_journal_row(job, run, output_item_id, event_type, &payload, {});
}

std::expected<std::int64_t, std::string> append_streaming_journal_text_delta(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    std::string_view text) {
  return append_journal_row(job, run, output_item_id, "text_delta", nullptr, text);
}

bool journal_rebuilds_blocks(SharedStreamingState& shared) {
  std::string attempt_id;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state.list_left_journal || shared.state.first_journal_sequence != 1) return false;
    attempt_id = shared.journal_attempt_id;
  }
  std::shared_ptr<AttemptWriter> writer;
  {
    auto& registry = journal_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.writers.find(attempt_id);
    if (found == registry.writers.end()) return false;  // forgotten: nothing known of its rows
    writer = found->second;
  }
  std::lock_guard lock(writer->mutex);
  return !writer->lost_rows;
}

void reset_streaming_blocks(SharedStreamingState& shared) {
  std::lock_guard lock(shared.mutex);
  shared.state.output_item_id.reset();
  shared.state.list = {};
  shared.state.closed = false;
  shared.state.first_journal_sequence.reset();
  shared.state.list_left_journal = false;
}

namespace {

// Writes the writer's waiting rows; its lock is held. The error text when the
// write failed.
std::optional<std::string> drain_writer(AttemptWriter& w, std::string_view attempt_id) {
  if (!w.pending.empty() && !w.connection) {
    // Dropped meanwhile: its rows went with its connection.
    w.pending.clear();
    w.lost_rows = true;
    return std::nullopt;
  }
  if (auto written = write_pending(w, attempt_id); !written) {
    auto failure = fmt::format("failed to append streaming output journal event: {}", written.error().text());
    warn(fmt::format("[Runtime Executor] Failed to journal buffered events: {}", failure));
    return failure;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> drain_streaming_journal(std::string_view attempt_id) {
  std::shared_ptr<AttemptWriter> writer;
  {
    auto& registry = journal_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.writers.find(std::string(attempt_id));
    if (found == registry.writers.end()) return std::nullopt;
    writer = found->second;
  }
  std::lock_guard lock(writer->mutex);
  return drain_writer(*writer, attempt_id);
}

struct HeldJournalRows::Rows {
  std::string attempt_id;
  std::shared_ptr<AttemptWriter> writer;
  std::vector<PendingJournalRow> pending;
};

HeldJournalRows::HeldJournalRows() = default;
HeldJournalRows::HeldJournalRows(std::unique_ptr<Rows> rows) : rows_(std::move(rows)) {}
HeldJournalRows::HeldJournalRows(HeldJournalRows&&) noexcept = default;
HeldJournalRows& HeldJournalRows::operator=(HeldJournalRows&& other) noexcept {
  if (this != &other) {
    HeldJournalRows dropped(std::move(*this));  // gives back what this held
    rows_ = std::move(other.rows_);
  }
  return *this;
}

HeldJournalRows::~HeldJournalRows() {
  if (!rows_ || rows_->pending.empty()) return;
  auto& w = *rows_->writer;
  std::lock_guard lock(w.mutex);
  // Older than anything queued since: they go first.
  w.pending.insert(w.pending.begin(), std::make_move_iterator(rows_->pending.begin()),
                   std::make_move_iterator(rows_->pending.end()));
  (void)drain_writer(w, rows_->attempt_id);  // a failure is logged and marks the rows lost
}

void HeldJournalRows::discard() {
  if (rows_) rows_->pending.clear();
}

HeldJournalRows hold_streaming_journal_rows(std::string_view attempt_id) {
  std::shared_ptr<AttemptWriter> writer;
  {
    auto& registry = journal_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.writers.find(std::string(attempt_id));
    if (found == registry.writers.end()) return {};
    writer = found->second;
  }
  auto rows = std::make_unique<HeldJournalRows::Rows>();
  rows->attempt_id = std::string(attempt_id);
  {
    std::lock_guard lock(writer->mutex);
    rows->pending = std::move(writer->pending);
    writer->pending.clear();
  }
  rows->writer = std::move(writer);
  return HeldJournalRows(std::move(rows));
}

void forget_streaming_journal_attempt(std::string_view attempt_id) {
  (void)drain_streaming_journal(attempt_id);
  std::shared_ptr<AttemptWriter> writer;
  const std::uint64_t generation = database::app_db_generation();
  auto& registry = journal_registry();
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.writers.find(std::string(attempt_id));
    if (found == registry.writers.end()) return;
    writer = std::move(found->second);
    registry.writers.erase(found);
  }
  // Only a connection whose writes all went out is kept: a failed one was
  // dropped already, and rows still waiting would need it.
  std::optional<IdleWriterConnection> idle;
  {
    std::lock_guard lock(writer->mutex);
    if (!writer->connection || !writer->pending.empty()) return;
    idle.emplace(IdleWriterConnection{std::move(*writer->connection), std::move(writer->insert)});
    writer->insert.reset();
    writer->connection.reset();
    writer->last_sequence.reset();
  }
  std::lock_guard lock(registry.mutex);
  if (registry.db_generation == generation && registry.idle.size() < IDLE_WRITER_CONNECTIONS) {
    registry.idle.push_back(std::move(*idle));
  }
}

void accumulate_attempt_usage(store::AttemptTokenUsage& usage, const event::Complete& complete) {
  const auto& u = complete.usage;
  auto& totals = usage.totals;
  totals.input_tokens = saturating_add(totals.input_tokens, u.input_tokens);
  totals.output_tokens = saturating_add(totals.output_tokens, u.output_tokens);
  std::optional<std::int64_t> cache_read;
  if (u.cache_read_tokens) cache_read = *u.cache_read_tokens;
  else if (u.cached_tokens) cache_read = *u.cached_tokens;
  std::int64_t uncached = 0;
  if (u.uncached_input_tokens) {
    uncached = *u.uncached_input_tokens;
  } else {
    uncached = u.input_tokens;
    if (u.cache_creation_tokens) uncached = std::max<std::int64_t>(0, uncached - *u.cache_creation_tokens);
    if (cache_read) uncached = std::max<std::int64_t>(0, uncached - *cache_read);
  }
  totals.uncached_input_tokens = saturating_add(totals.uncached_input_tokens, uncached);
  if (u.cache_creation_tokens) {
    totals.cache_creation_tokens = saturating_add(totals.cache_creation_tokens, *u.cache_creation_tokens);
  }
  if (cache_read) {
    totals.cache_read_tokens = saturating_add(totals.cache_read_tokens, *cache_read);
    totals.cached_tokens = saturating_add(totals.cached_tokens, *cache_read);
  }
  usage.last_call.input_tokens = u.input_tokens;
  usage.last_call.output_tokens = u.output_tokens;
  usage.last_call.uncached_input_tokens = uncached;
  usage.last_call.cache_creation_tokens = u.cache_creation_tokens.value_or(0);
  usage.last_call.cache_read_tokens = cache_read.value_or(0);
  usage.last_call.cached_tokens = cache_read.value_or(0);
  usage.finish_reason = complete.finish_reason;
}

void handle_provider_stream_event(const StreamEventContext& context, ProviderStreamEvent e) {
  auto& shared = *context.state;
  if (auto* complete = std::get_if<event::Complete>(&e)) {
    std::lock_guard lock(shared.mutex);
    accumulate_attempt_usage(shared.state.usage, *complete);
    return;
  }
  if (std::holds_alternative<event::ToolCallPending>(e) || std::holds_alternative<event::ToolCall>(e)) {
    {
      std::lock_guard lock(shared.mutex);
      pause_active_streaming_text(shared.state.list);
      shared.state.list_left_journal = true;  // a change no journal row records
    }
    const bool pending = std::holds_alternative<event::ToolCallPending>(e);
    std::optional<std::string> failure;
    ToolPreviewWriter writer;
    {
      std::lock_guard lock(tool_writer_mutex());
      writer = tool_writer_slot();
    }
    if (writer) {
      if (pending) {
        const auto& ev = std::get<event::ToolCallPending>(e);
        failure = writer(context, ev.call_id, ev.tool_name, ev.tool_source, std::nullopt);
      } else {
        const auto& ev = std::get<event::ToolCall>(e);
        failure = writer(context, ev.call_id, ev.tool_name, ev.tool_source, ev.arguments);
      }
    }
    if (failure) {
      warn(fmt::format(fmt::runtime(pending ? "[Runtime Executor] Failed to persist streaming tool preview: {}"
                               : "[Runtime Executor] Failed to persist streaming tool start: {}"),
                       *failure));
    }
    return;
  }
  auto journalled = journal_form(e);
  if (!journalled) return;  // empty deltas and events the stream does not keep

  std::optional<TextDeltaResult> text_result;
  {
    std::lock_guard order(shared.journal_order);
    std::optional<std::string> item_id;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.state.closed) return;
      item_id = shared.state.output_item_id;
      if (shared.journal_attempt_id.empty()) shared.journal_attempt_id = context.job.attempt_id;
    }
    auto sequence =
        journalled->text_delta
            ? append_streaming_journal_text_delta(context.job, context.run, item_id, *journalled->text_delta)
            : append_streaming_journal_event(context.job, context.run, item_id, journalled->type, journalled->payload);
    if (!sequence) {
      warn(fmt::format("[Runtime Executor] Failed to journal {}: {}", journalled->label, sequence.error()));
      return;
    }
    {
      std::lock_guard lock(shared.mutex);
      auto& state = shared.state;
      if (state.closed) {
        state.list_left_journal = true;  // journalled, never applied
        return;
      }
      text_result = apply_event(state.list, e);
      if (!state.first_journal_sequence) state.first_journal_sequence = *sequence;
      state.last_journal_sequence = *sequence;
      state.revision = saturating_increment(state.revision);
      state.pending_revision = state.revision;
    }
    schedule_streaming_flush(context);
  }
  if (text_result) {
    // Compiled: every streamed delta logs this line, and reading its format
    // anew each time was a few percent of a delta's whole handling.
    // Written on the stack: the log copies the title in.
    fmt::memory_buffer title;
    fmt::format_to(std::back_inserter(title),
                   FMT_COMPILE("[typewriter-debug][runtime] TextChunk mode={} delta_len={} total_text_len={} run={}"),
                   text_result->mode, std::get<event::TextDelta>(e).text.size(), text_result->total_len,
                   context.run.id);
    dev_log(dev_logger::DevLogLevel::Debug, std::string_view(title.data(), title.size()));
  }
}

std::chrono::milliseconds flush_delay_for(std::size_t item_bytes) {
  const auto budget_ms = std::chrono::milliseconds(item_bytes * 1000 / FLUSH_WRITE_BUDGET_PER_SECOND);
  return std::max(FLUSH_DELAY, budget_ms);
}

std::size_t approximate_snapshot_bytes(const std::vector<StreamingBlock>& blocks) {
  constexpr std::size_t PER_BLOCK = 64;  // keys, ids and ordering stamps
  std::size_t total = 0;
  for (const auto& block : blocks) {
    total += PER_BLOCK;
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      total += text->text.size();
    } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      total += thinking->thinking.size();
    } else if (const auto* tool = std::get_if<ToolBlock>(&block)) {
      total += tool->args.value_or("").size() + tool->output.value_or("").size() +
               tool->summary.value_or("").size();
    } else if (const auto* plan = std::get_if<PlanBlock>(&block)) {
      for (const auto& entry : plan->items) total += entry.content.size() + PER_BLOCK;
    } else if (const auto* search = std::get_if<WebSearchBlock>(&block)) {
      total += search->sources.size() * PER_BLOCK * 4;
    }
  }
  return total;
}

void schedule_streaming_flush(const StreamEventContext& context) {
  std::uint64_t generation = 0;
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(context.state->mutex);
    auto& state = context.state->state;
    if (state.closed || state.flush_scheduled || state.flush_in_flight ||
        state.flushed_revision >= state.pending_revision) {
      return;
    }
    state.flush_scheduled = true;
    state.flush_generation = saturating_increment(state.flush_generation);
    generation = state.flush_generation;
    delay = flush_delay_for(approximate_snapshot_bytes(state.list.blocks));
  }
  run_after(delay, [context, generation] { flush_streaming_snapshot(context, generation); });
}

void flush_streaming_snapshot(const StreamEventContext& context, std::uint64_t generation) {
  auto& shared = *context.state;
  std::optional<std::string> item_id;
  std::vector<StreamingBlock> blocks;
  std::uint64_t pending = 0;
  {
    std::lock_guard lock(shared.mutex);
    auto& state = shared.state;
    if (state.closed || !state.flush_scheduled || state.flush_generation != generation ||
        state.pending_revision <= state.flushed_revision) {
      state.flush_scheduled = false;
      return;
    }
    state.flush_scheduled = false;
    state.flush_in_flight = true;
    item_id = state.output_item_id;
    blocks = state.list.blocks;
    pending = state.pending_revision;
  }
  // The journal first: the snapshot must never be ahead of it.
  (void)drain_streaming_journal(context.job.attempt_id);
  auto synced = sync_streaming_output_item(context.job, context.run, item_id, blocks);
  bool again = false;
  {
    std::lock_guard lock(shared.mutex);
    auto& state = shared.state;
    state.flush_in_flight = false;
    if (!synced) {
      warn(fmt::format("[Runtime Executor] Failed to persist scheduled streaming snapshot: {}", synced.error()));
    } else {
      state.output_item_id = *synced;
      state.flushed_revision = std::max(state.flushed_revision, pending);
    }
    again = !state.closed && state.flushed_revision < state.pending_revision && !state.flush_scheduled;
  }
  shared.flush_done.notify_all();
  if (again) schedule_streaming_flush(context);
}

void close_streaming_flush_state(SharedStreamingState& shared, bool close) {
  std::unique_lock lock(shared.mutex);
  if (close) shared.state.closed = true;
  shared.state.flush_scheduled = false;
  shared.state.flush_generation = saturating_increment(shared.state.flush_generation);
  // Woken by the flush as it ends; no polling.
  shared.flush_done.wait(lock, [&] { return !shared.state.flush_in_flight; });
  auto attempt_id = shared.journal_attempt_id;
  lock.unlock();
  // Whoever stops the flushes reads or rewrites the journal next. Taking the
  // journal order first lets an append already past the closed check land
  // before this returns, so no row comes after the reader took the journal.
  // A closed state's rows are left to the finalize that follows (it drains
  // them, or holds them back when its commit deletes the journal): written
  // here, a long answer's last rows went to the table only to be deleted.
  std::lock_guard order(shared.journal_order);
  if (!close && !attempt_id.empty()) (void)drain_streaming_journal(attempt_id);
}

std::expected<RetainedTurnOutput, std::string> finish_streamed_tool_call_output(const ClaimedJob& job,
                                                                               const store::RunRecord& run,
                                                                               SharedStreamingState& shared) {
  close_streaming_flush_state(shared, false);
  std::lock_guard order(shared.journal_order);
  std::optional<std::string> item_id;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state.list.blocks.empty() && !shared.state.output_item_id) return RetainedTurnOutput{};
    item_id = shared.state.output_item_id;
    if (shared.journal_attempt_id.empty()) shared.journal_attempt_id = job.attempt_id;
  }
  auto sequence =
      append_streaming_journal_event(job, run, item_id, "retain_activity_for_tool_calls", json::Json::object());
  if (!sequence) return std::unexpected(sequence.error());
  RetainedTurnOutput out;
  std::lock_guard lock(shared.mutex);
  auto& state = shared.state;
  for (auto& block : state.list.blocks) {
    if (auto* text = std::get_if<TextBlock>(&block)) {
      TextBlock copy = *text;
      copy.streaming = false;
      out.blocks.emplace_back(std::move(copy));
    } else if (auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      ThinkingBlock copy = *thinking;
      copy.ended = true;
      out.blocks.emplace_back(std::move(copy));
    }
  }
  std::erase_if(state.list.blocks, [](const StreamingBlock& b) {
    return std::holds_alternative<TextBlock>(b) || std::holds_alternative<ThinkingBlock>(b);
  });
  state.revision = saturating_increment(state.revision);
  state.pending_revision = state.revision;
  state.last_journal_sequence = *sequence;
  out.output_item_id = std::exchange(state.output_item_id, std::nullopt);
  return out;
}

std::expected<std::optional<std::string>, std::string> sync_streaming_output_item(
    const ClaimedJob& job, const store::RunRecord& run, const std::optional<std::string>& output_item_id,
    const std::vector<StreamingBlock>& blocks) {
  static constexpr int DELAYS_MS[] = {50, 150, 300, 600, 1200, 2400, 4800};
  for (std::size_t attempt = 0;; ++attempt) {
    auto result = sync_once(job, run, output_item_id, blocks);
    if (result || !is_sqlite_lock_error(result.error())) return result;
    if (attempt == std::size(DELAYS_MS)) {
      return std::unexpected(
          fmt::format("failed to sync streaming output after SQLite lock retries: {}", result.error()));
    }
    const int delay = DELAYS_MS[attempt];
    logger::log_warning(logger::LogType::System, "[RuntimeDB] sync_streaming_output_item retrying after SQLite lock",
                        json::dump({{"attempt", attempt + 1},
                                    {"delayMs", delay},
                                    {"error", result.error()},
                                    {"jobId", job.job_id},
                                    {"runId", run.id}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

void schedule_run_progress_projections(const std::string& run_id, const std::optional<std::string>& thread_id) {
  if (thread_id) schedule_throttled_projection_emit(ProjectionKind::Thread, *thread_id);
  schedule_throttled_projection_emit(ProjectionKind::Run, run_id);
}

void schedule_throttled_projection_emit(ProjectionKind kind, const std::string& key) {
  auto& registry = throttle_registry();
  {
    std::lock_guard lock(registry.mutex);
    auto& pending = kind == ProjectionKind::Thread ? registry.threads : registry.runs;
    if (!pending.insert(key).second) return;
  }
  run_after(PROJECTION_THROTTLE, [kind, key] {
    {
      auto& registry = throttle_registry();
      std::lock_guard lock(registry.mutex);
      (kind == ProjectionKind::Thread ? registry.threads : registry.runs).erase(key);
    }
    ProjectionEmitters emitters;
    {
      std::lock_guard lock(emitters_mutex());
      emitters = emitters_slot();
    }
    const auto& emit_thread = emitters.stream_thread ? emitters.stream_thread : emitters.emit_thread;
    const auto& emit_run = emitters.stream_run ? emitters.stream_run : emitters.emit_run;
    if (kind == ProjectionKind::Thread) {
      if (!emit_thread) return;
      if (auto failed = emit_thread(key)) {
        warn(fmt::format("[Runtime Executor] Failed to emit throttled streaming projection for thread {}: {}", key,
                         *failed));
      }
    } else {
      if (!emit_run) return;
      if (auto failed = emit_run(key)) {
        warn(fmt::format("[Runtime Executor] Failed to emit throttled streaming run projection for run {}: {}", key,
                         *failed));
      }
    }
  });
}

}  // namespace zarvo::runtime::streaming
