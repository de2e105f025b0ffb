/*
 * Turns a thread's runs, output items, pending waits and older messages into two views: the full
 * message list in time order, and a short summary with activity label, counts, preview and
 * version. Both start from the same message entries: those made from items, those made up for
 * cancelled runs, and those from the older messages, ordered by one comparison. The summary can
 * start from item heads alone, in which case it fetches an item's content when the preview search
 * gets to it. That late read is why the connection overload holds a read savepoint around the
 * entire build. Failed reads come back as error text, and a thread with nothing stored gives an
 * empty optional rather than an error.
 */
#include "runtime/projection/thread_summary.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/runtime/usage_projection.h"
#include "database/app_database.h"
#include "database/read_savepoint.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/imported_runs.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/sql_columns.h"
#include "runtime/store/run_waits.h"
#include "util/time.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;
using store::RunWaitRecord;
// Bounds that the saturating helpers clamp to; kMin is also the starting value when the highest
// run version is sought.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A product that overflows has two nonzero factors, so their signs alone tell which bound it
// passed: differing signs clamp to kMin, equal signs to kMax.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}
// A subtraction overflows upwards only when b is negative and downwards only when it is positive,
// so the sign of b picks the bound.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// The model after the provider prefix of the snapshot's "model" ("openai:gpt").
std::optional<std::string> read_snapshot_model_id(const store::RunRecord* run) {
  // A missing run, or a snapshot whose "model" gives no text, yields no model id rather than an
  // empty one.
  if (!run) return std::nullopt;
  auto model = text_of(member(run->config_snapshot, "model"));
  if (!model) return std::nullopt;
  // Only the first colon splits, so "a:b:c" gives "b:c", and a name without a colon is kept whole.
  auto colon = model->find(':');
  return std::string(colon == std::string_view::npos ? *model : model->substr(colon + 1));
}

// A user's message is complete whatever its run does, and so is a message whose run is not in the
// list. For the rest the words shift: a "paused" run gives "waiting", while a "waiting" run still
// counts as "streaming". A status not named here falls through to "completed".
std::string_view message_status_for_run(const store::RunRecord* run, std::string_view role) {
  if (role == "user" || !run) return "completed";
  const auto& s = run->status;
  if (s == "paused") return "waiting";
  if (s == "failed") return "error";
  if (s == "pending" || s == "running" || s == "waiting" || s == "cancelling") return "streaming";
  if (s == "cancelled") return "cancelled";
  return "completed";
}

std::optional<std::string> provider_of(const store::RunRecord& run) {
  if (auto p = text_of(member(run.config_snapshot, "providerKind"))) return std::string(*p);
  return std::nullopt;
}

// Copies one item into a message entry, with `run` null when the item's run is not among those
// given: the conversation id is then empty, the update time is the item's creation time, and
// provider and model stay unset. The run's target agent takes precedence over the conversation's
// assistant. An item read as a head has no content here and gets an empty array, which the preview
// search makes up for.
ThreadSnapshotMessage runtime_message_entry(const store::OutputItemRecord& item, const store::RunRecord* run,
                                            const std::string& assistant) {
  ThreadSnapshotMessage m;
  m.uuid = item.id;
  m.conversation_uuid = run ? run->conversation_id : "";
  m.role = item.role ? *item.role : "assistant";
  m.content = item.content ? *item.content : json::Json::array();
  m.assistant_uuid = run && run->target_agent_id ? *run->target_agent_id : assistant;
  m.created_at = item.created_at;
  m.updated_at = run ? run->updated_at : item.created_at;
  if (run) m.provider = provider_of(*run);
  m.model_id = read_snapshot_model_id(run);
  m.status = std::string(message_status_for_run(run, m.role));
  return m;
}

// Keeps the first spelling of each name and the order of first appearance, trimmed: "Ada", " ada
// ", "Bob" gives "Ada", "Bob". Names that are blank after trimming are dropped, so the result can
// be empty even when the input is not.
std::vector<std::string> dedupe_names_case_insensitive(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto lower = [](std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which the bytes
    // of non-ASCII names can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    auto trimmed = trim_copy(name);
    if (trimmed.empty() || !seen.insert(lower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace

// No names give no text, which callers use to choose a label without names. Two names are joined
// without a comma, three or more with one before the "and": "A, B, and C".
std::optional<std::string> join_display_names(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
  return out + "and " + names.back();
}

// A missing conversation row and a null column both come back as an empty optional; any other
// database error is returned as text.
std::expected<std::optional<std::string>, std::string> read_conversation_assistant_uuid(
    database::Connection& db, std::string_view conversation_id) {
  auto got = db.query_row(
      "SELECT assistant_uuid FROM conversations WHERE uuid = ?1",
      [](const database::Statement& s) -> database::DbResult<std::optional<std::string>> {
        if (s.column_is_null(0)) return std::optional<std::string>{};
        auto t = s.column_text(0);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
      },
      conversation_id);
  if (got) return std::move(*got);
  if (got.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<std::string>{};
  return std::unexpected(got.error().text());
}

// Appends one entry for each item of type "message", in item order, and after those the entries
// for cancelled runs. The summary depends on this layout to tell by position which entries came
// from items, so an entry added or skipped in the first loop must be matched in its
// `item_messages` count.
std::vector<ThreadSnapshotMessage> build_runtime_thread_messages(std::span<const store::RunRecord> runs,
                                                                 std::span<const store::OutputItemRecord> items,
                                                                 const std::string& assistant) {
  std::unordered_map<std::string, const store::RunRecord*> by_id;
  // Holds pointers into `runs`, good for this call only, since the span does not own the records.
  for (const auto& r : runs) by_id[r.id] = &r;
  std::vector<ThreadSnapshotMessage> out;
  std::unordered_set<std::string> answered;
  for (const auto& item : items) {
    if (item.type != "message") continue;
    auto it = by_id.find(item.run_id);
    out.push_back(runtime_message_entry(item, it == by_id.end() ? nullptr : it->second, assistant));
    // Any role but "user" counts as an answer, a missing role included, which matches the
    // "assistant" default in the entry.
    if (item.role != "user") answered.insert(item.run_id);
  }
  for (const auto& run : runs) {
    // A run cancelled before it answered would leave no trace in the list, so it gets an entry of
    // its own. If it produced even one non-user message, that message stands for it and no extra
    // entry is made.
    if (run.status != "cancelled" || answered.contains(run.id)) continue;
    ThreadSnapshotMessage m;
    m.uuid = "cancelled_row:" + run.id;
    m.conversation_uuid = run.conversation_id;
    m.role = "assistant";
    // Given the form of ordinary message content, an array with one text block, so that text
    // extraction treats it like any other message.
    m.content = json::Json::array({json::Json{{"type", "text"}, {"text", cancellation_message_text(run)}}});
    m.assistant_uuid = run.target_agent_id ? *run.target_agent_id : assistant;
    // Placed at the time the run ended, or at its last update when no completion time is stored.
    m.created_at = run.completed_at ? *run.completed_at : run.updated_at;
    m.updated_at = run.updated_at;
    m.provider = provider_of(run);
    m.model_id = read_snapshot_model_id(&run);
    m.status = "cancelled";
    out.push_back(std::move(m));
  }
  return out;
}

// Gives exactly one entry per older message, in the same order. These have no run to take a status
// from, so they are all marked completed.
std::vector<ThreadSnapshotMessage> collect_legacy_message_entries(const std::vector<LegacyThreadMessage>& legacy) {
  std::vector<ThreadSnapshotMessage> out;
  out.reserve(legacy.size());
  for (const auto& l : legacy) {
    ThreadSnapshotMessage m;
    m.uuid = l.uuid;
    m.conversation_uuid = l.conversation_uuid;
    m.role = l.role;
    m.content = parse_legacy_content(l.content);
    m.assistant_uuid = l.assistant_uuid;
    m.created_at = l.created_at;
    m.updated_at = l.updated_at;
    m.provider = l.provider;
    m.snippet_uuid = l.snippet_uuid;
    m.files = l.files;
    m.token_count = l.token_count;
    m.model_id = l.model_id;
    m.status = "completed";
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Orders by creation time, then update time, then id, so entries made at the same moment keep one
// fixed order between builds. Times are compared as text, not parsed.
bool message_before(const ThreadSnapshotMessage& a, const ThreadSnapshotMessage& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
  return a.uuid < b.uuid;
}

}  // namespace

std::vector<ThreadSnapshotMessage> merge_thread_messages(std::vector<ThreadSnapshotMessage> runtime,
                                                         std::vector<ThreadSnapshotMessage> legacy) {
  // The runtime entries go in first and the sort is stable, so on a full tie a runtime entry stays
  // ahead of an older message.
  for (auto& m : legacy) runtime.push_back(std::move(m));
  std::stable_sort(runtime.begin(), runtime.end(), message_before);
  return runtime;
}

std::expected<ThreadRunsAndItems, std::string> load_thread_runs_and_items(database::Connection& db,
                                                                          std::string_view thread_id) {
  // The two reads are not wrapped in a transaction here; a caller that needs runs and items from
  // one state of the database must already hold one.
  auto runs = store::list_runs_for_thread(db, thread_id);
  if (!runs) {
    return std::unexpected(fmt::format("failed to read runtime runs for thread {}: {}", thread_id, runs.error().text()));
  }
  // The items are those of the thread's runs: none without runs.
  if (runs->empty()) return ThreadRunsAndItems{std::move(*runs), {}};
  auto items = store::list_output_items_for_thread(db, thread_id);
  if (!items) {
    return std::unexpected(
        fmt::format("failed to read runtime output items for thread {}: {}", thread_id, items.error().text()));
  }
  return ThreadRunsAndItems{std::move(*runs), std::move(*items)};
}

std::expected<ThreadMessageSnapshot, std::string> build_thread_message_snapshot(std::string_view thread_id) {
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(fmt::format("failed to open runtime database: {}", kept.error().text()));
  database::Connection* db = *kept;
  auto loaded = load_thread_runs_and_items(*db, thread_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto* runs = &loaded->runs;
  auto* items = &loaded->items;
  // A thread without runs has no conversation id on record here, so the thread's own id is used to
  // look up the conversation.
  std::string conversation_id = runs->empty() ? std::string(thread_id) : runs->front().conversation_id;
  auto assistant = read_conversation_assistant_uuid(*db, conversation_id);
  if (!assistant) {
    return std::unexpected(
        fmt::format("failed to read conversation assistant for {}: {}", conversation_id, assistant.error()));
  }
  auto legacy = list_legacy_thread_messages(*db, thread_id);
  if (!legacy) return std::unexpected(legacy.error());
  auto runtime = build_runtime_thread_messages(*runs, *items, assistant->value_or(""));
  auto legacy_entries = collect_legacy_message_entries(*legacy);
  ThreadMessageSnapshot snapshot;
  // The source has to be worked out before the next line, which moves both lists away.
  snapshot.source = cr::thread_message_source(!runtime.empty(), !legacy_entries.empty());
  snapshot.messages = merge_thread_messages(std::move(runtime), std::move(legacy_entries));
  return snapshot;
}

// Picks one state by rank: approvals, then replies, then children at work, and the runs' own
// statuses only when no wait is pending. One pending approval therefore hides any number of
// running runs. Both spans should cover the runs below the thread as well, since names and child
// targets are looked up among `all_runs`.
std::pair<std::optional<cr::ThreadActivityState>, std::optional<std::string>> summarize_thread_activity(
    std::span<const store::RunRecord> all_runs, std::span<const RunWaitRecord> all_waits) {
  std::unordered_map<std::string, const store::RunRecord*> by_id;
  for (const auto& r : all_runs) by_id[r.id] = &r;
  // Names the runs that own the waits. Waits whose run is unknown or has no display name are
  // passed over; if none is left, the label falls back to its wording without names.
  auto owner_names = [&](const std::vector<const RunWaitRecord*>& waits) {
    std::vector<std::string> names;
    for (const auto* w : waits) {
      auto it = by_id.find(w->run_id);
      if (it == by_id.end()) continue;
      if (auto n = run_display_name(*it->second)) names.push_back(*n);
    }
    return join_display_names(dedupe_names_case_insensitive(names));
  };
  auto run_names = [](const std::vector<const store::RunRecord*>& runs) {
    std::vector<std::string> names;
    for (const auto* r : runs) {
      if (auto n = run_display_name(*r)) names.push_back(*n);
    }
    return dedupe_names_case_insensitive(names);
  };
  std::vector<const RunWaitRecord*> approvals, replies, children;
  for (const auto& w : all_waits) {
    // A wait of any other kind joins none of the three lists, yet it still makes `all_waits`
    // non-empty and so ends at the waiting label at the bottom.
    if (w.kind == "tool_approval" || w.kind == "memory_approval") approvals.push_back(&w);
    else if (w.kind == "human_reply") replies.push_back(&w);
    else if (w.kind == "child_run") children.push_back(&w);
  }
  std::vector<const store::RunRecord*> active, waiting_active;
  for (const auto& r : all_runs) {
    if (!run_is_active(r.status)) continue;
    active.push_back(&r);
    if (r.status == "waiting") waiting_active.push_back(&r);
  }
  using S = cr::ThreadActivityState;
  if (!approvals.empty()) {
    auto names = owner_names(approvals);
    return {S::Approval, names ? "Waiting for approval on " + *names : "Waiting for approval"};
  }
  if (!replies.empty()) {
    auto names = owner_names(replies);
    return {S::Waiting, names ? fmt::format("Waiting for reply before {} can continue", *names) : "Waiting for reply"};
  }
  std::vector<const store::RunRecord*> targets;
  for (const auto* w : children) {
    if (!w->target_run_id) continue;
    auto it = by_id.find(*w->target_run_id);
    if (it == by_id.end()) continue;
    const auto& s = it->second->status;
    // Only children that are starting, working or being cancelled count as targets. A child that
    // is itself waiting or has finished does not make the thread "Running".
    if (s == "pending" || s == "running" || s == "cancelling") targets.push_back(it->second);
  }
  auto waiting_label = [&]() -> std::pair<std::optional<S>, std::optional<std::string>> {
    auto names = join_display_names(run_names(waiting_active));
    return {S::Waiting, names ? "Waiting for " + *names : "Waiting"};
  };
  if (!children.empty() && !targets.empty()) {
    auto names = run_names(targets);
    // The plural follows the distinct names, not the runs: two children both called "Ada" give
    // "Subagent working: Ada".
    std::string word = names.size() > 1 ? "Subagents" : "Subagent";
    auto joined = join_display_names(names);
    return {S::Running, joined ? fmt::format("{} working: {}", word, *joined) : word + " working"};
  }
  // With no waits pending the runs' statuses decide, in this order: waiting, paused, pending,
  // running. A single pending run thus shows "Pending" even beside a running one, and a thread
  // with none of these has neither state nor label.
  if (all_waits.empty()) {
    if (!waiting_active.empty()) return waiting_label();
    std::vector<const store::RunRecord*> paused;
    for (const auto& r : all_runs) {
      if (r.status == "paused") paused.push_back(&r);
    }
    if (!paused.empty()) {
      auto names = join_display_names(run_names(paused));
      return {S::Paused, names ? fmt::format("Paused {} after restart", *names) : "Paused after restart"};
    }
    for (const auto* r : active) {
      if (r->status == "pending") return {S::Pending, "Pending"};
    }
    for (const auto* r : active) {
      if (r->status == "running" || r->status == "cancelling") return {S::Running, "Running"};
    }
    return {std::nullopt, std::nullopt};
  }
  // Reached when waits are pending but none of the cases above applied, such as a child wait whose
  // target has already finished.
  return waiting_label();
}

std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    std::string_view thread_id) {
  auto db = database::thread_app_db_connection();
  if (!db) return std::unexpected(fmt::format("failed to open runtime database: {}", db.error().text()));
  return build_thread_summary_projection(**db, thread_id);
}

namespace {

// Declared ahead of its definition because both public overloads below call it.
std::expected<std::optional<ThreadSummaryProjection>, std::string> summarize_thread(
    database::Connection& connection, std::string_view thread_id, const ThreadRunsAndItems& loaded, bool heads_only);

}  // namespace

std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    database::Connection& connection, std::string_view thread_id) {
  // Runs, item heads, waits, older messages and the previews' contents are
  // read in one snapshot, as one read of the whole thread would be.
  auto reading = database::ReadSavepoint::begin(connection, "thread_summary_read");
  // The savepoint object must live until this function returns, because `summarize_thread` goes on
  // reading through the same connection, down to the contents for the preview.
  if (!reading) {
    return std::unexpected(fmt::format("failed to begin the thread summary read: {}", reading.error().text()));
  }
  auto runs = store::list_run_heads_for_thread(connection, thread_id);
  if (!runs) {
    return std::unexpected(fmt::format("failed to read runtime runs for thread {}: {}", thread_id, runs.error().text()));
  }
  ThreadRunsAndItems loaded{std::move(*runs), {}};
  if (!loaded.runs.empty()) {
    auto heads = store::list_output_item_heads_for_thread(connection, thread_id);
    if (!heads) {
      return std::unexpected(
          fmt::format("failed to read runtime output items for thread {}: {}", thread_id, heads.error().text()));
    }
    loaded.items = std::move(*heads);
  }
  // The flag tells the summary that contents are absent from these items. Passing false here would
  // make answers look empty and leave the preview to cancelled runs or older messages.
  return summarize_thread(connection, thread_id, loaded, true);
}

std::expected<std::optional<ThreadSummaryProjection>, std::string> build_thread_summary_projection(
    database::Connection& connection, std::string_view thread_id, const ThreadRunsAndItems& loaded) {
  // The caller's items carry their contents, so nothing is read again for the preview. No
  // savepoint is opened on this path: the remaining reads match `loaded` only if the caller holds
  // a read transaction.
  return summarize_thread(connection, thread_id, loaded, false);
}

namespace {

// With `heads_only` the items carry no contents: an answer's content is read
// when the preview reaches it (most often only the last one).
std::expected<std::optional<ThreadSummaryProjection>, std::string> summarize_thread(
    database::Connection& connection, std::string_view thread_id, const ThreadRunsAndItems& loaded, bool heads_only) {
  auto* db = &connection;
  const auto* runs = &loaded.runs;
  const auto* items = &loaded.items;
  // Pending waits belong to the thread's runs: none without runs.
  std::vector<RunWaitRecord> thread_waits;
  if (!runs->empty()) {
    auto waits = store::list_pending_waits_for_thread(*db, thread_id);
    if (!waits) {
      return std::unexpected(
          fmt::format("failed to read runtime waits for thread {}: {}", thread_id, waits.error().text()));
    }
    thread_waits = std::move(*waits);
  }
  auto legacy = list_legacy_thread_messages(*db, thread_id);
  if (!legacy) return std::unexpected(legacy.error());
  auto descendants = collect_descendant_runs(*db, thread_id, *runs);
  if (!descendants) return std::unexpected(descendants.error());
  // Waits of the runs below join the thread's own, so an approval pending in a child run shows on
  // the thread and counts in `pending_wait_count`.
  std::vector<RunWaitRecord> all_waits = std::move(thread_waits);
  for (const auto& d : *descendants) {
    auto got = store::list_pending_waits_for_run(*db, d.id);
    if (!got) {
      return std::unexpected(fmt::format("failed to read runtime waits for child run {}: {}", d.id, got.error().text()));
    }
    for (auto& w : *got) all_waits.push_back(std::move(w));
  }
  // The thread's runs and those below them; copied only when there are such.
  std::vector<store::RunRecord> joined;
  std::span<const store::RunRecord> all_runs = *runs;
  if (!descendants->empty()) {
    joined = *runs;
    for (auto& d : *descendants) joined.push_back(std::move(d));
    // The span is pointed at `joined` only once it is full, as a later push_back could reallocate
    // and leave the span dangling. The descendants have been moved from by now and must not be
    // read again.
    all_runs = joined;
  }
  cr::ThreadSummarySource source = cr::ThreadSummarySource::Native;
  // With no runtime records at all, older messages alone make a legacy summary, and their absence
  // means no summary. A thread that has both stays native.
  if (all_runs.empty() && items->empty() && all_waits.empty()) {
    if (legacy->empty()) return std::optional<ThreadSummaryProjection>{};
    source = cr::ThreadSummarySource::Legacy;
  }
  std::string conversation_id = runs->empty() ? std::string(thread_id) : runs->front().conversation_id;
  // The conversation's assistant and completion acknowledgement in one read
  // of its row; a missing row gives neither.
  struct ConversationFacts {
    std::optional<std::string> assistant, seen_run, seen_at;
  };
  auto facts = db->query_row(
      "SELECT assistant_uuid, runtime_seen_completed_run_id, runtime_seen_completed_at FROM conversations "
      "WHERE uuid = ?1",
      [](const database::Statement& s) -> database::DbResult<ConversationFacts> {
        ConversationFacts out;
        for (auto r : {read_column(s, 0, out.assistant), read_column(s, 1, out.seen_run), read_column(s, 2, out.seen_at)}) {
          if (!r) return std::unexpected(r.error());
        }
        return out;
      },
      conversation_id);
  ConversationFacts conversation;
  if (facts) {
    // A missing conversation row leaves all three values unset; any other failure ends the build.
    conversation = std::move(*facts);
  } else if (facts.error().kind != database::DbError::Kind::QueryReturnedNoRows) {
    return std::unexpected(fmt::format("failed to read runtime completion ack for conversation {}: {}",
                                       conversation_id, facts.error().text()));
  }
  const std::optional<std::string> assistant_value = conversation.assistant;
  const auto* assistant = &assistant_value;
  std::pair<std::optional<std::string>, std::optional<std::string>> seen{conversation.seen_run, conversation.seen_at};
  // The merged order over positions: the runtime entries first (those made
  // from items before the cancellation rows), then the older messages, as
  // merge_thread_messages sorts them.
  auto messages = build_runtime_thread_messages(*runs, *items, assistant->value_or(""));
  // Entries at positions below this count came from items. With 3 message items, 1 cancelled run
  // and 2 older messages, positions 0 to 2 are items, 3 is the cancellation and 4 and 5 are the
  // older ones.
  const auto item_messages = static_cast<std::size_t>(
      std::count_if(items->begin(), items->end(), [](const auto& i) { return i.type == "message"; }));
  for (auto& m : collect_legacy_message_entries(*legacy)) messages.push_back(std::move(m));
  // Positions are sorted instead of the messages, because a message's place in the unsorted list
  // is what tells whether its content still has to be read.
  std::vector<std::size_t> order(messages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return message_before(messages[a], messages[b]); });

  // The latest update among the older messages in milliseconds, an unreadable time counting as 0.
  // It takes the place of a run version when the thread has no runs.
  std::int64_t legacy_fallback = 0;
  for (const auto& l : *legacy) legacy_fallback = std::max(legacy_fallback, util::parse_rfc3339_millis(l.updated_at).value_or(0));
  std::optional<std::string> updated;
  auto greater = [&](const std::string& t) {
    if (!updated || t > *updated) updated = t;
  };
  // Only the first kind of record present is used: runs, else items, else waits. The older
  // messages are then always weighed in. The comparison is on the text of the times, like the
  // message order.
  if (!all_runs.empty()) {
    for (const auto& r : all_runs) greater(r.updated_at);
  } else if (!items->empty()) {
    for (const auto& i : *items) greater(i.created_at);
  } else {
    for (const auto& w : all_waits) greater(w.created_at);
  }
  for (const auto& l : *legacy) greater(l.updated_at);

  ThreadSummaryProjection s;
  s.id = fmt::format("thread_summary:{}", thread_id);
  s.kind = cr::kThreadSummaryKind;
  s.thread_id = std::string(thread_id);
  s.conversation_id = conversation_id;
  s.updated_at = updated ? *updated : util::now_rfc3339();
  s.source = source;
  auto [state, label] = summarize_thread_activity(all_runs, all_waits);
  s.activity_state = state;
  s.activity_label = std::move(label);
  const store::RunRecord* latest = nullptr;
  // Looks at the thread's own runs, not those below them. Equal completion times are settled by
  // update time and then by id, so the choice does not hang on the order of the list.
  for (const auto& r : *runs) {
    if (r.status != "completed" || !r.completed_at) continue;
    if (!latest || std::tie(*r.completed_at, r.updated_at, r.id) >= std::tie(*latest->completed_at, latest->updated_at, latest->id)) {
      latest = &r;
    }
  }
  if (latest) {
    s.latest_completed_run_id = latest->id;
    s.latest_completed_at = latest->completed_at;
  }
  s.seen_completed_run_id = seen.first;
  s.seen_completed_at = seen.second;
  std::int64_t m = 0, u = 0;
  std::unordered_set<std::string> answered_runs;
  for (const auto& i : *items) {
    if (i.type != "message") continue;
    ++m;
    if (i.role == "user") ++u;
    else answered_runs.insert(i.run_id);
  }
  const auto l = static_cast<std::int64_t>(messages.size());
  // Counts user messages, plus one for each run that answered however many messages it wrote, plus
  // the entries that came from no item. With 2 user messages, 3 answers from one run, 1
  // cancellation and 4 older messages, l is 10 and m is 5, giving 2 + 1 + 5 = 8.
  s.message_count = cr::saturating_add(cr::saturating_add(u, static_cast<std::int64_t>(answered_runs.size())), sat_sub(l, m));
  if (!messages.empty()) s.latest_message_at = messages[order.back()].created_at;
  // Walks from newest to oldest and stops at the first message with visible text, so an answer
  // without text yields to the one before it. If all are blank the preview stays unset.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto& message = messages[*it];
    std::string text;
    // Cancellation entries and older messages already hold their content; looking up a
    // cancellation's made-up id among the items would fail the build.
    if (heads_only && *it < item_messages) {
      auto item = store::get_output_item(*db, message.uuid);
      if (!item) {
        return std::unexpected(
            fmt::format("failed to read runtime output item {}: {}", message.uuid, item.error().text()));
      }
      text = extract_message_text(item->content ? *item->content : json::Json::array());
    } else {
      text = extract_message_text(message.content);
    }
    if (!is_blank(text)) {
      s.latest_message_preview = std::move(text);
      break;
    }
  }
  for (const auto& r : all_runs) s.active_run_count += run_is_active(r.status) ? 1 : 0;
  s.pending_wait_count = static_cast<std::int64_t>(all_waits.size());
  std::int64_t v = legacy_fallback;
  if (!all_runs.empty()) {
    // Starts from the lowest value so that the runs alone decide; a negative result is raised to 0
    // when it is packed below.
    v = kMin;
    for (const auto& r : all_runs) v = std::max(v, r.version);
  }
  const std::int64_t t = util::parse_rfc3339_millis(s.updated_at).value_or(0);
  // Packs the parts into one number, the update time weighing most. A time of 1700000000000 ms,
  // run version 3, 12 messages, 15 items and 1 wait add up as 1700000000000000000 + 30000 + 1200 +
  // 90 + 1 = 1700000000000031291. Each step saturates, so an extreme input ends at a bound instead
  // of wrapping round.
  std::int64_t version = sat_mul(t, 1000000);
  version = cr::saturating_add(version, sat_mul(std::max<std::int64_t>(v, 0), 10000));
  // The caps keep each count within its own digits: at most 9900 for messages, 90 for items and 9
  // for waits. Raising a cap without changing the multipliers would let one count spill into the
  // next.
  version = cr::saturating_add(version, std::min<std::int64_t>(l, 99) * 100);
  version = cr::saturating_add(version, std::min<std::int64_t>(static_cast<std::int64_t>(items->size()), 9) * 10);
  version = cr::saturating_add(version, std::min<std::int64_t>(s.pending_wait_count, 9));
  s.version = version;
  return std::optional<ThreadSummaryProjection>(std::move(s));
}

}  // namespace

}  // namespace zarvo::runtime::projection
