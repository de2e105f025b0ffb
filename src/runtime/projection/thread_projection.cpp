/*
 * Builds one thread's projection from its runs, items, waits, older messages and the runs below
 * it, and separately digests or samples the same database rows. The digest path steps each table
 * through add_rows, which feeds the sums and a ShapeReader from a single read;
 * read_thread_row_shapes fills the same shapes without digesting. The build reads the records
 * first, then derives jobs, rows, usage, compression and the updated time, and last the facts that
 * need the finished projection. The unstamped builds leave the version alone;
 * build_thread_projection adds it on top of them.
 */
#include "runtime/projection/thread_projection.h"

#include <unordered_set>

#include <fmt/format.h>

#include "commands/runtime/message_row_actions.h"
#include "commands/runtime/projection_version.h"
#include "database/app_database.h"
#include "database/row_digest.h"
#include "runtime/projection/compression.h"
#include "runtime/projection/imported_runs.h"
#include "runtime/projection/legacy_rows.h"
#include "runtime/projection/message_rows.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/thread_first_window.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/thread_summary.h"
#include "runtime/projection/thread_rewrite.h"
#include "runtime/projection/thread_tail.h"
#include "runtime/store/output_items.h"
#include "runtime/store/row_reader.h"
#include "util/siphash.h"
#include "util/time.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;

// Moves the value out of a database result, or turns its error into a text that names what was
// read and for which id. The result is consumed either way, so callers pass a temporary or a moved
// one.
template <class T>
std::expected<T, std::string> load(database::DbResult<T>&& result, std::string_view what, std::string_view id) {
  if (!result) return std::unexpected(fmt::format("failed to read {} {}: {}", what, id, result.error().text()));
  return std::move(*result);
}

// Compares as plain text, byte by byte, so it finds the latest time only among timestamps written
// in one format. An equal candidate leaves the best as it is.
void take_greater(std::optional<std::string>& best, const std::string& candidate) {
  if (!best || candidate > *best) best = candidate;
}

// The rows of a query, in any order: the sum of their digests and their count.
struct RowsDigest {
  // Unsigned and free to wrap. Addition gives the same sum in whatever order the rows come, which
  // is why the digest statements need no ORDER BY.
  std::uint64_t sum = 0;
  // Kept beside the sum so that a row whose digest happens to be 0 still changes the outcome.
  std::uint64_t count = 0;
};

// Every row is added to `all`, and those whose first column (their run) is
// not `apart` to `rest` too.
struct RowsDigests {
  // Without a run kept apart the two are equal, since each row then goes to both.
  RowsDigest all, rest;
};

// Where a row goes in the digests run by run: its run's items, its run's
// other rows, or the rows of no run.
enum class RunPart { Items, Others };

// Which shapes a table's rows give (see ThreadRowShapes).
enum class ShapeTable { None, Runs, Items, Executions, Waits, Attempts, Events, Unowned, Descendants };

// The columns a table's shapes are read from, by name.
std::span<const std::string_view> shape_columns(ShapeTable table) {
  // The order here is the index ShapeReader::read passes to text and optional_text: 0 is the id, 1
  // the status, 6 the parent run. Moving a name means moving its index there too.
  static constexpr std::string_view runs[] = {"id",         "status",        "conversation_id", "created_at",
                                              "updated_at", "initiating_message_id", "parent_run_id"};
  static constexpr std::string_view items[] = {"id",       "run_id", "type", "created_at", "role", "sequence",
                                               "provider_payload_json", "content_json"};
  static constexpr std::string_view executions[] = {"run_id", "created_at", "call_id"};
  static constexpr std::string_view attempts[] = {"finished_at"};
  switch (table) {
    case ShapeTable::Runs: return runs;
    case ShapeTable::Items: return items;
    case ShapeTable::Executions: return executions;
    case ShapeTable::Attempts: return attempts;
    // Tables without shape columns are only counted, or ignored for None. read_thread_row_shapes
    // also takes the empty span as the sign that one row is enough.
    default: return {};
  }
}

// Reads the columns of the shapes off the rows the digest steps through, as
// the digest read them (`v`, one value a column).
class ShapeReader {
 public:
  using Values = std::span<const database::ColumnValue>;
  // A null `out` means that no shapes are wanted: read then returns at once and the digest goes on
  // alone.
  ShapeReader(ThreadRowShapes* out, ShapeTable table) : out_(out), table_(table) {}

  // Once a value of an unexpected type has set `unreadable`, later rows are skipped, so the shapes
  // may be partial. Whoever uses them has to check that mark first.
  void read(const database::Statement& s, Values v) {
    if (!out_ || out_->unreadable) return;
    switch (table_) {
      case ShapeTable::None: return;
      case ShapeTable::Waits: ++out_->waits; return;
      case ShapeTable::Events: ++out_->events; return;
      case ShapeTable::Unowned: ++out_->unowned; return;
      case ShapeTable::Descendants: ++out_->descendant_runs; return;
      default: break;
    }
    // Needed only by the tables whose columns are looked up by name; the counted ones have
    // returned above.
    if (!resolve(s)) return;
    switch (table_) {
      case ShapeTable::Runs: {
        auto& r = out_->runs.emplace_back();
        text(v, 0, r.id);
        text(v, 1, r.status);
        text(v, 2, r.conversation_id);
        text(v, 3, r.created_at);
        text(v, 4, r.updated_at);
        optional_text(v, 5, r.initiating_message_id);
        optional_text(v, 6, r.parent_run_id);
        return;
      }
      case ShapeTable::Items: {
        auto& i = out_->items.emplace_back();
        text(v, 0, i.id);
        text(v, 1, i.run_id);
        text(v, 2, i.type);
        text(v, 3, i.created_at);
        optional_text(v, 4, i.role);
        // No null is let through here, unlike the text columns: a sequence that is not an integer
        // makes the shapes unreadable.
        const auto& sequence = v[at_[5]];
        if (sequence.type != database::ColumnType::Integer) out_->unreadable = true;
        else i.sequence = sequence.integer;
        read_payload(v[at_[6]], i);
        read_content(v[at_[7]], i);
        return;
      }
      case ShapeTable::Executions: {
        auto& e = out_->executions.emplace_back();
        text(v, 0, e.run_id);
        text(v, 1, e.created_at);
        optional_text(v, 2, e.call_id);
        return;
      }
      case ShapeTable::Attempts: {
        // Unfinished attempts are counted as well, but a null finish time takes no part in the
        // latest one.
        ++out_->attempts;
        std::optional<std::string> finished;
        optional_text(v, 0, finished);
        if (finished && (!out_->latest_attempt_finish || *finished > *out_->latest_attempt_finish)) {
          out_->latest_attempt_finish = std::move(finished);
        }
        return;
      }
      default: return;
    }
  }

 private:
  // The columns' places, found by name on the first row.
  bool resolve(const database::Statement& s) {
    // Set before the search, so the search runs once per reader. A failed search is not taken for
    // a good one on the next row, because `unreadable` stops read before it gets here.
    if (resolved_) return true;
    resolved_ = true;
    // A long thread's rows: spared the moves of a growing list.
    if (table_ == ShapeTable::Items) out_->items.reserve(1024);
    if (table_ == ShapeTable::Runs) out_->runs.reserve(512);
    const int count = s.column_count();
    for (auto name : shape_columns(table_)) {
      int found = -1;
      // Past the first column, which names the row's run for the digest.
      for (int c = 1; c < count && found < 0; ++c) {
        // The first column of that name wins. A missing one makes the shapes unreadable instead of
        // leaving a gap in `at_`, whose places must match shape_columns one for one.
        if (s.column_name(c) == name) found = c;
      }
      if (found < 0) {
        out_->unreadable = true;
        return false;
      }
      at_.push_back(static_cast<std::size_t>(found));
    }
    return true;
  }

  // A text, and a null as an empty one, as the statement's text view reads them.
  void text(Values v, int column, std::string& into) {
    // Two steps of indexing: `column` is the place in shape_columns, and `at_` turns it into the
    // place in this statement's row.
    const auto& c = v[at_[static_cast<std::size_t>(column)]];
    if (c.type == database::ColumnType::Text || c.type == database::ColumnType::Null) into.assign(c.bytes);
    else out_->unreadable = true;
  }
  void optional_text(Values v, int column, std::optional<std::string>& into) {
    const auto& c = v[at_[static_cast<std::size_t>(column)]];
    if (c.type == database::ColumnType::Null) return;
    if (c.type == database::ColumnType::Text) into.emplace(c.bytes);
    else out_->unreadable = true;
  }

  // The client token and the interrupted mark, as the item's record reads
  // them. A finished answer's payload holds its whole text: its parse is the
  // one the reads of the item's record share, not one of its own each time.
  void read_payload(const database::ColumnValue& c, ThreadRowShapes::Item& item) {
    if (c.type == database::ColumnType::Null) return;
    if (c.type != database::ColumnType::Text) {
      out_->unreadable = true;
      return;
    }
    auto parsed = store::shared_column_json(c.bytes);
    if (!parsed) {
      out_->unreadable = true;
      return;
    }
    const json::Json& payload = **parsed;
    // A client token that is absent or not a text leaves the item's token unset and is no error.
    if (auto t = text_of(member(payload, "clientToken"))) item.client_token = std::string(*t);
    item.interrupted = store::is_interrupted_payload(payload);
  }

  // One text part written as the store writes it, either key first, or a
  // text alone.
  static void read_content(const database::ColumnValue& c, ThreadRowShapes::Item& item) {
    // Sets the content to Blank for a null, and to Text for one of the three spellings below. In
    // other cases it returns with the item's initial value in place, and `unreadable` is not
    // touched.
    if (c.type == database::ColumnType::Null) {
      item.content = ThreadRowShapes::Content::Blank;
      return;
    }
    if (c.type != database::ColumnType::Text) return;
    std::string_view text = c.bytes;
    std::string_view suffix;
    // The prefix is 10 characters long and the one with the type first is 24; the numbers removed
    // must follow the literals. The suffix is what has to remain after the text's closing quote.
    if (text.starts_with(R"([{"text":")")) {
      text.remove_prefix(10);
      suffix = R"(","type":"text"}])";
    } else if (text.starts_with(R"([{"type":"text","text":")")) {
      text.remove_prefix(24);
      suffix = R"("}])";
    } else if (text.starts_with('"')) {
      text.remove_prefix(1);
      suffix = R"(")";
    } else {
      return;
    }
    bool letters = false;
    std::size_t i = 0;
    // Stops at the first quote that is not escaped, which ends the JSON string.
    for (; i < text.size() && text[i] != '"'; ++i) {
      const char c = text[i];
      if (c == '\\') {
        // An escape says nothing of letters, nor do the four hex digits of a u escape.
        if (i + 1 < text.size() && text[i + 1] == 'u') i += 4;
        ++i;
        continue;
      }
      // ASCII digits count as letters here, and characters beyond ASCII do not: "42" gives true,
      // "..." and a lone "é" give false.
      letters = letters || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    // The rest must equal the suffix exactly, so a second part or a further key is refused. The
    // size test comes first because a cut-off escape can push `i` past the end, where substr would
    // throw.
    if (i >= text.size() || text.substr(i) != suffix) return;
    item.content = ThreadRowShapes::Content::Text;
    item.has_letters = letters;
  }

  // Not owned; it has to outlive the reader.
  ThreadRowShapes* out_;
  ShapeTable table_;
  std::vector<std::size_t> at_;
  bool resolved_ = false;
};

// Steps a bound statement to its end and adds each row to the digests. The statement's first
// column must be the row's run id, or null for a row of no run; shapes, `by_run` and `apart` all
// rest on that layout.
database::DbResult<void> add_rows(database::Statement& statement, RowsDigests& into,
                                  std::optional<std::string_view> apart, RunSourceDigests* by_run, RunPart part,
                                  ShapeReader& shapes) {
  // Points into the map across later insertions, so `runs` must be a map whose entries keep their
  // address when it grows.
  std::pair<const std::string, RunSourceDigest>* last = nullptr;
  std::vector<database::ColumnValue> columns;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) return {};
    // This call also fills `columns`, so it has to come before the shape reader and the run
    // lookup, which read the row from there.
    const auto digest = database::row_digest(statement, columns);
    shapes.read(statement, columns);
    into.all.sum += digest;
    ++into.all.count;
    const bool of_a_run = columns[0].type != database::ColumnType::Null;
    std::optional<std::string_view> run;
    // The run is worked out only when somebody asks for it. `run` views the current row's bytes
    // and is used up before the next step.
    if (of_a_run && (apart || by_run)) {
      if (columns[0].type != database::ColumnType::Text) {
        // The statement's own read tells why it is no run id.
        if (auto id = statement.column_text_view(0); !id) return std::unexpected(id.error());
      }
      run = columns[0].bytes;
    }
    if (by_run) {
      // A run's rows mostly come one after another: its entry is looked up
      // once for them.
      RunSourceDigest* d = &by_run->unowned;
      if (run && last && last->first == *run) {
        d = &last->second;
      } else if (run) {
        auto it = by_run->runs.find(*run);
        if (it == by_run->runs.end()) it = by_run->runs.emplace(std::string(*run), RunSourceDigest{}).first;
        last = &*it;
        d = &it->second;
      }
      if (part == RunPart::Items) {
        d->items += digest;
        ++d->item_count;
      } else {
        d->others += digest;
        ++d->other_count;
      }
    }
    // Rows of no run stay in `rest`. With rows of runs A, A, B and none, and A kept apart, `all`
    // counts 4 and `rest` counts 2.
    if (apart && run && *run == *apart) continue;
    into.rest.sum += digest;
    ++into.rest.count;
  }
}

// Tables read by run: the thread's own runs' rows and each descendant's.
// Events only of the kinds the view shows: a run's other events are many and
// change nothing in it.
// Items only by the columns their records hold: the search text repeats the
// content, and no view reads it.
struct RunTable {
  // Goes into the SQL by formatting, not as a bound parameter, so it must stay a constant of this
  // code, as must `columns`.
  std::string_view table;
  bool events = false;
  std::string_view columns = "x.*";
};
// The hash takes the tables in this order, so reordering them, or changing the columns of one,
// gives other digests for unchanged rows.
constexpr RunTable kRunTables[] = {{"output_items", false, ZARVO_OUTPUT_ITEM_COLUMNS("x.")},
                                   {"tool_executions"},
                                   {"run_waits"},
                                   {"jobs"},
                                   {"run_attempts"},
                                   {"runtime_events", true}};

// jobs falls to None: its rows change the digests but add nothing to the shapes.
ShapeTable shape_table_of(const RunTable& t) {
  return t.table == "output_items"      ? ShapeTable::Items
         : t.table == "tool_executions" ? ShapeTable::Executions
         : t.table == "run_waits"       ? ShapeTable::Waits
         : t.table == "run_attempts"    ? ShapeTable::Attempts
         : t.events                     ? ShapeTable::Events
                                        : ShapeTable::None;
}

// The thread's older messages and compressed context: their first column
// names no run.
constexpr std::string_view kUnownedRows[] = {
    "SELECT NULL, * FROM messages WHERE conversation_uuid = ?1",
    "SELECT NULL, * FROM compression_memory_records WHERE scope_kind = 'thread' AND scope_ref = ?1",
    "SELECT NULL, * FROM observational_memory_states WHERE scope_kind = 'thread' AND scope_ref = ?1",
};

// The runs below the thread's own that stand in other threads or in none.
database::DbResult<std::vector<std::string>> runs_below_elsewhere(database::Connection& db, std::string_view thread_id) {
  // Descendants in the thread itself are left out, since the statements by thread id read their
  // rows already and would otherwise count them twice.
  std::vector<std::string> others;
  auto walked = walk_descendant_runs(db, thread_id, "c.id, c.thread_id",
                                     [&](const std::string& id, const database::Statement& row) -> database::DbResult<void> {
                                       auto thread = row.column_text_view(1);
                                       if (!thread) return std::unexpected(thread.error());
                                       // The null is asked for explicitly, because the text view
                                       // shows it as an empty text and would not tell a run
                                       // without a thread from one with an empty thread id.
                                       if (row.column_is_null(1) || *thread != thread_id) others.push_back(id);
                                       return {};
                                     });
  if (!walked) return std::unexpected(walked.error().error);
  return others;
}
}  // namespace

// The digest over all rows, with no run kept apart and no entries by run.
database::DbResult<std::uint64_t> thread_projection_source_digest(database::Connection& db,
                                                                  std::string_view thread_id) {
  auto digests = thread_projection_source_digests(db, thread_id, std::nullopt, nullptr);
  if (!digests) return std::unexpected(digests.error());
  return digests->all;
}

// Gives each table, and each statement for rows of no run, a part of its own and hashes the parts
// in order. `by_run` and `shapes` are optional outputs filled by the same pass; on an error they
// may be left half filled.
database::DbResult<ThreadSourceDigests> thread_projection_source_digests(database::Connection& db,
                                                                         std::string_view thread_id,
                                                                         std::optional<std::string_view> apart_run,
                                                                         RunSourceDigests* by_run,
                                                                         ThreadRowShapes* shapes) {
  std::vector<RowsDigests> parts;
  // One part for the runs, six for kRunTables and three for kUnownedRows make ten, which is 6 + 4.
  // The references into `parts` taken below therefore survive each emplace_back.
  parts.reserve(std::size(kRunTables) + 4);
  RunPart part = RunPart::Others;
  ShapeTable table = ShapeTable::None;
  // Reads `part` and `table` as they stand at the moment of the call, so both must be set before
  // it.
  auto rows_of = [&](std::string_view sql, auto&& bind, RowsDigests& into) -> database::DbResult<void> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto b = bind(*statement); !b) return b;
    // One reader per statement, because the places of the columns differ from one statement to the
    // next.
    ShapeReader reader(shapes, table);
    return add_rows(*statement, into, apart_run, by_run, part, reader);
  };
  auto bind_thread = [&](database::Statement& s) { return s.bind(1, thread_id); };

  // The own runs, then every run below them as the build walks them.
  auto& runs = parts.emplace_back();
  // Each row's run first, to tell the rows of the run kept apart.
  table = ShapeTable::Runs;
  if (auto r = rows_of("SELECT id, * FROM runs WHERE thread_id = ?1", bind_thread, runs); !r) {
    return std::unexpected(r.error());
  }
  // The rows of the runs below them in other threads (or none) are read one
  // run at a time.
  auto below = runs_below_elsewhere(db, thread_id);
  if (!below) return std::unexpected(below.error());
  const std::vector<std::string>& others = *below;
  // Only counted: the full rows of these runs still enter the same part as the thread's own runs.
  table = ShapeTable::Descendants;
  for (const auto& run : others) {
    auto bind_run = [&](database::Statement& s) { return s.bind(1, run); };
    if (auto r = rows_of("SELECT id, * FROM runs WHERE id = ?1", bind_run, runs); !r) return std::unexpected(r.error());
  }
  for (const auto& t : kRunTables) {
    auto& rows = parts.emplace_back();
    // Set anew for each table, so that `by_run` keeps a run's items apart from its other rows.
    part = t.table == "output_items" ? RunPart::Items : RunPart::Others;
    table = shape_table_of(t);
    // The placeholders for the event kinds start at 2, as ?1 is taken. The bind below has to use
    // the same start and the same list.
    const std::string condition =
        t.events ? fmt::format(" AND x.type IN ({})", event_type_parameters(kShownEventTypes, 2)) : "";
    // ?1 is the thread or the run; the event kinds follow it.
    auto bind = [&](std::string_view first) {
      return [&t, first](database::Statement& s) -> database::DbResult<void> {
        if (auto b = s.bind(1, first); !b) return b;
        return t.events ? bind_event_types(s, kShownEventTypes, 2) : database::DbResult<void>{};
      };
    };
    const std::string own = fmt::format(
        "SELECT x.run_id, {} FROM {} x INNER JOIN runs r ON r.id = x.run_id WHERE r.thread_id = ?1{}", t.columns,
        t.table, condition);
    if (auto r = rows_of(own, bind(thread_id), rows); !r) return std::unexpected(r.error());
    const std::string one_run =
        fmt::format("SELECT x.run_id, {} FROM {} x WHERE x.run_id = ?1{}", t.columns, t.table, condition);
    // The rows of runs below: there are such runs, which tells it already.
    table = ShapeTable::None;
    for (const auto& run : others) {
      if (auto r = rows_of(one_run, bind(run), rows); !r) return std::unexpected(r.error());
    }
  }
  // The rows that follow have a null first column, so with `by_run` they end in its unowned entry,
  // among the others.
  part = RunPart::Others;
  table = ShapeTable::Unowned;
  for (std::string_view sql : kUnownedRows) {
    if (auto r = rows_of(sql, bind_thread, parts.emplace_back()); !r) return std::unexpected(r.error());
  }
  // The member pointer picks `all` or `rest`, so both are hashed the same way. Each part writes
  // two numbers at its own position; a row that leaves one table's sum and joins another's thus
  // changes the hash.
  auto hash = [&](RowsDigest RowsDigests::*part) {
    util::SipHasher13 h;
    for (const auto& p : parts) {
      h.write_u64((p.*part).sum);
      h.write_u64((p.*part).count);
    }
    return h.finish();
  };
  return ThreadSourceDigests{hash(&RowsDigests::all), hash(&RowsDigests::rest), !others.empty()};
}

// Fills the shapes as the digest pass does, but selects just the columns they need. The counts of
// waits, events and unowned rows tell only whether there are any, as each statement for them stops
// at its first row.
database::DbResult<void> read_thread_row_shapes(database::Connection& db, std::string_view thread_id,
                                                ThreadRowShapes& shapes) {
  std::vector<database::ColumnValue> columns;
  // The shape columns of a table's rows (`from` names it `x`), or, for a
  // table whose rows the shapes only count, the first row alone.
  auto rows_of = [&](ShapeTable table, std::string_view from, auto&& bind) -> database::DbResult<void> {
    std::string selected;
    for (auto name : shape_columns(table)) selected += fmt::format(", x.{}", name);
    const bool counted = selected.empty() && table != ShapeTable::None;
    // The leading NULL stands where the digest statements have the run id, since ShapeReader looks
    // for its columns from the second one on.
    auto statement = db.prepare(fmt::format("SELECT NULL{} {}{}", selected, from, counted ? " LIMIT 1" : ""));
    if (!statement) return std::unexpected(statement.error());
    if (auto b = bind(*statement); !b) return b;
    ShapeReader reader(&shapes, table);
    for (;;) {
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      if (*step == database::StepResult::Done) return {};
      database::read_row_columns(*statement, columns);
      reader.read(*statement, columns);
    }
  };
  auto bind_thread = [&](database::Statement& s) { return s.bind(1, thread_id); };
  if (auto r = rows_of(ShapeTable::Runs, "FROM runs x WHERE x.thread_id = ?1", bind_thread); !r) return r;
  auto below = runs_below_elsewhere(db, thread_id);
  if (!below) return std::unexpected(below.error());
  // Their rows would send the window to the whole build anyway.
  shapes.descendant_runs = below->size();
  // Leaves items, executions and the counts unread. The caller has to look at `descendant_runs`
  // before it takes empty lists to mean that there is nothing.
  if (!below->empty()) return {};
  for (const auto& t : kRunTables) {
    const auto table = shape_table_of(t);
    // Skips jobs, whose rows add nothing to the shapes.
    if (table == ShapeTable::None) continue;
    const std::string from = fmt::format(
        "FROM {} x INNER JOIN runs r ON r.id = x.run_id WHERE r.thread_id = ?1{}", t.table,
        t.events ? fmt::format(" AND x.type IN ({})", event_type_parameters(kShownEventTypes, 2)) : "");
    auto bind = [&](database::Statement& s) -> database::DbResult<void> {
      if (auto b = s.bind(1, thread_id); !b) return b;
      return t.events ? bind_event_types(s, kShownEventTypes, 2) : database::DbResult<void>{};
    };
    if (auto r = rows_of(table, from, bind); !r) return r;
  }
  for (std::string_view sql : kUnownedRows) {
    // "SELECT NULL, * FROM ..." without its columns.
    if (auto r = rows_of(ShapeTable::Unowned, sql.substr(sql.find("FROM")), bind_thread); !r) return r;
  }
  return {};
}

// The projection of a thread with no records to show. No row offers a time or a conversation, so
// the time is the present one, different from call to call, and the thread id serves as
// conversation id.
cr::ThreadProjection build_empty_thread_projection(std::string_view thread_id) {
  cr::ThreadProjection p;
  p.id = fmt::format("thread:{}", thread_id);
  p.kind = cr::kThreadProjectionKind;
  p.thread_id = std::string(thread_id);
  p.conversation_id = std::string(thread_id);
  p.status = cr::ThreadProjectionStatus::Hydrating;
  p.source = cr::ThreadProjectionSource::Native;
  p.updated_at = util::now_rfc3339();
  p.warnings = std::vector<std::string>{std::string(cr::kNoNativeStateWarning)};
  return p;
}

std::expected<cr::ThreadProjection, std::string> build_unstamped_thread_projection(std::string_view thread_id) {
  // Rebuilt on every change while an answer streams: the thread's kept
  // connection spares the opening and the schema read each time.
  auto opened = database::thread_app_db_connection();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", opened.error().text()));
  return build_unstamped_thread_projection(**opened, thread_id);
}

std::expected<cr::ThreadProjection, std::string> build_unstamped_thread_projection(database::Connection& db,
                                                                                   std::string_view thread_id) {
  return build_unstamped_thread_projection(db, thread_id, nullptr);
}

// Builds the whole projection or returns the first read error. `loaded` spares reading runs and
// items again and is only borrowed. `tail` and `rewrites` are filled at the very end, so an error
// or an empty thread leaves them as they were.
std::expected<cr::ThreadProjection, std::string> build_unstamped_thread_projection(
    database::Connection& db, std::string_view thread_id, std::shared_ptr<const ThreadTailFacts>* tail,
    const ThreadRunsAndItems* loaded, std::shared_ptr<const ThreadRewriteFacts>* rewrites) {
  std::optional<ThreadRunsAndItems> read;
  if (!loaded) {
    auto got = load_thread_runs_and_items(db, thread_id);
    if (!got) return std::unexpected(got.error());
    // `read` owns the records when the caller brought none. From here on `loaded` is set in both
    // cases and the rest need not know which it was.
    loaded = &read.emplace(std::move(*got));
  }
  const auto* runs = &loaded->runs;
  const auto* items = &loaded->items;
  auto executions =
      load(store::list_tool_executions_for_thread(db, thread_id), "runtime tool executions for thread", thread_id);
  if (!executions) return std::unexpected(executions.error());
  auto waits = load(store::list_pending_waits_for_thread(db, thread_id), "runtime waits for thread", thread_id);
  if (!waits) return std::unexpected(waits.error());
  auto markers = list_manual_resume_markers(db, thread_id);
  if (!markers) return std::unexpected(markers.error());
  auto legacy = list_legacy_thread_messages(db, thread_id);
  if (!legacy) return std::unexpected(legacy.error());
  auto children = collect_descendant_runs(db, thread_id, *runs);
  if (!children) return std::unexpected(children.error());
  std::vector<OutputItemRecord> child_items;
  std::vector<ToolExecutionRecord> child_executions;
  std::vector<RunWaitRecord> child_waits;
  // Each of the three loops follows the order of the children, so the flat lists stay grouped by
  // child.
  for (const auto& child : *children) {
    auto got = load(store::list_output_items_for_run(db, child.id), "runtime output items for child run", child.id);
    if (!got) return std::unexpected(got.error());
    for (auto& i : *got) child_items.push_back(std::move(i));
  }
  for (const auto& child : *children) {
    auto got =
        load(store::list_tool_executions_for_run(db, child.id), "runtime tool executions for child run", child.id);
    if (!got) return std::unexpected(got.error());
    for (auto& e : *got) child_executions.push_back(std::move(e));
  }
  for (const auto& child : *children) {
    auto got = load(store::list_pending_waits_for_run(db, child.id), "runtime waits for child run", child.id);
    if (!got) return std::unexpected(got.error());
    for (auto& w : *got) child_waits.push_back(std::move(w));
  }
  AttemptsByRun attempts;
  if (!runs->empty()) {
    auto all = thread_attempts_by_run(db, thread_id);
    // The result is known to have failed; load is used here only to word its error. Taking the
    // front run is allowed because the runs are not empty in this branch.
    if (!all) return std::unexpected(load(std::move(all), "runtime attempts for thread-local run", runs->front().id).error());
    attempts = std::move(*all);
  }
  // Manual resume markers do not count as state: a thread with markers alone still gets the empty
  // projection.
  const bool has_runtime_state = !runs->empty() || !items->empty() || !executions->empty() || !waits->empty();
  if (!has_runtime_state && legacy->empty()) return build_empty_thread_projection(thread_id);

  cr::ThreadProjection p;
  p.id = fmt::format("thread:{}", thread_id);
  p.kind = cr::kThreadProjectionKind;
  p.thread_id = std::string(thread_id);
  // The early return above has ruled out a thread with neither kind of record, so having no
  // runtime state means that there are older messages.
  if (!has_runtime_state) {
    p.source = cr::ThreadProjectionSource::LegacyOnly;
    p.warnings = std::vector<std::string>{std::string(cr::kLegacyOnlyWarning)};
  } else if (!legacy->empty()) {
    p.source = cr::ThreadProjectionSource::Mixed;
    p.warnings = std::vector<std::string>{std::string(cr::kMixedHistoryWarning)};
  } else {
    p.source = cr::ThreadProjectionSource::Native;
  }

  // The newest job of every own and child run: the thread's jobs in one read,
  // then each child's.
  std::unordered_map<std::string, JobRecord> latest_jobs;
  // Later jobs replace earlier ones of the same run, so the list must come oldest first. Of two
  // jobs created at 10:00 and 10:05 the second stays; on equal times the greater id does. The
  // ascending ORDER BY below is what provides this.
  auto keep_newest = [&](std::vector<JobRecord>&& jobs) {
    for (auto& job : jobs) latest_jobs.insert_or_assign(job.run_id, std::move(job));
  };
  if (!runs->empty()) {
    auto jobs = store::query_all<JobRecord>(
        db,
        "SELECT j.* FROM jobs j INNER JOIN runs r ON r.id = j.run_id WHERE r.thread_id = ?1 "
        "ORDER BY j.created_at ASC, j.id ASC",
        store::read_job_row, thread_id);
    if (!jobs) {
      return std::unexpected(
          fmt::format("failed to read runtime jobs for run {}: {}", runs->front().id, jobs.error().text()));
    }
    keep_newest(std::move(*jobs));
  }
  for (const auto& run : *children) {
    auto job = store::get_latest_job_for_run(db, run.id);
    if (!job) return std::unexpected(fmt::format("failed to read runtime jobs for run {}: {}", run.id, job.error().text()));
    // A child without a job gets no entry.
    if (*job) latest_jobs.insert_or_assign(run.id, std::move(**job));
  }
  const OwnThenChild<RunWaitRecord> all_waits{*waits, child_waits};
  const OwnThenChild<ToolExecutionRecord> all_executions{*executions, child_executions};
  p.active_runs = collect_active_run_summaries(*runs, *children, all_waits, all_executions,
                                               OwnThenChild<OutputItemRecord>{*items, child_items}, latest_jobs);

  // The first run decides, then the first older message. The thread id is the last resort, for a
  // thread that has only items, executions or waits.
  if (!runs->empty()) p.conversation_id = runs->front().conversation_id;
  else if (!legacy->empty()) p.conversation_id = legacy->front().conversation_uuid;
  else p.conversation_id = std::string(thread_id);

  // Holds pointers into the two run vectors, so neither may be changed or moved while the map is
  // in use, which lasts until the pending waits are assembled.
  RunsById runs_by_id;
  for (const auto& r : *runs) runs_by_id[r.id] = &r;
  for (const auto& r : *children) runs_by_id[r.id] = &r;
  ThreadRowInputs inputs;
  inputs.runs = *runs;
  inputs.items = *items;
  inputs.executions = *executions;
  inputs.waits = *waits;
  inputs.markers = *markers;
  inputs.legacy_rows = build_legacy_message_rows(*legacy);
  inputs.descendants = {*children, child_items, child_executions, child_waits};
  inputs.runs_by_id = &runs_by_id;
  std::unordered_map<std::string, std::vector<std::string>> calls_looked_up;
  // The lookups are recorded only when facts are asked for, as nothing else reads them. The map
  // must outlive build_thread_rows and the facts made at the end.
  if (tail || rewrites) inputs.calls_looked_up = &calls_looked_up;
  p.rows = build_thread_rows(std::move(inputs));

  for (auto part : {all_waits.own, all_waits.child}) {
    for (const auto& w : part) {
      auto it = runs_by_id.find(w.run_id);
      // A wait whose run was not loaded is still listed, with a null run.
      p.pending_waits.push_back(assemble_wait_projection(w, it == runs_by_id.end() ? nullptr : it->second));
    }
  }
  // Delete actions are given only in a purely native thread. Once older messages take part, the
  // actions of each row are cleared, whatever put them there.
  if (p.source == cr::ThreadProjectionSource::Native) {
    cr::assign_delete_actions(p.rows);
  } else {
    for (auto& row : p.rows) row.actions.reset();
  }

  // Usage is taken from the thread's own runs and their attempts; the children are not passed in.
  p.usage = thread_usage_of(*runs, attempts);
  p.compression = build_context_compression_summary(db, thread_id, *runs, *items);

  // Collects the greatest time among the records read above. Items are not asked for theirs, so a
  // thread with items alone falls back to the present time below.
  std::optional<std::string> base;
  // The cast gives both pointers one type, without which the braced list would not compile.
  for (const std::vector<RunRecord>* list : {runs, static_cast<const std::vector<RunRecord>*>(&*children)}) {
    for (const auto& r : *list) take_greater(base, r.updated_at);
  }
  for (auto part : {all_executions.own, all_executions.child}) {
    for (const auto& e : part) take_greater(base, e.created_at);
  }
  for (auto part : {all_waits.own, all_waits.child}) {
    for (const auto& w : part) take_greater(base, w.created_at);
  }
  for (const auto& m : *markers) take_greater(base, m.created_at);
  for (const auto& [id, list] : attempts) {
    for (const auto& a : list) {
      // An attempt still under way has no finish time and adds nothing.
      if (a.finished_at) take_greater(base, *a.finished_at);
    }
  }
  for (const auto& m : *legacy) take_greater(base, m.updated_at);
  p.updated_at = base ? *base : util::now_rfc3339();
  // Compression can only move the time forward: with 10:00 from the records and 10:05 here the
  // result is 10:05, and with 09:55 it stays 10:00.
  if (p.compression && p.compression->updated_at > p.updated_at) p.updated_at = p.compression->updated_at;
  // Active runs of the children count too, since the summaries were collected from both lists.
  p.status = p.active_runs.empty() ? cr::ThreadProjectionStatus::Ready : cr::ThreadProjectionStatus::Updating;
  const ThreadBuildRecords records{*runs, *items, *executions, *waits, *markers, legacy->size(),
                                   {*children, child_items, child_executions, child_waits}, &attempts,
                                   &calls_looked_up};
  // Both kinds of facts are given the projection itself, so they come after its last field is set,
  // and before the records they read go out of scope.
  if (tail) *tail = thread_tail_facts(db, thread_id, records, p);
  if (rewrites) *rewrites = thread_rewrite_facts(records, p);
  return p;
}

namespace {

// Passes an error through untouched. The fingerprint is computed before the new version is
// assigned, so it sees the projection as it was built.
std::expected<cr::ThreadProjection, std::string> stamped(std::expected<cr::ThreadProjection, std::string> built) {
  if (!built) return built;
  built->version = cr::next_thread_projection_version(built->thread_id, cr::thread_projection_fingerprint(*built));
  return built;
}

}  // namespace

std::expected<cr::ThreadProjection, std::string> build_thread_projection(std::string_view thread_id) {
  return stamped(build_unstamped_thread_projection(thread_id));
}

// `loaded` must hold the runs and items of this same thread, which is not checked here. The other
// records are read from `db` now, so the caller should see to it that both reads show the same
// state.
std::expected<cr::ThreadProjection, std::string> build_thread_projection(database::Connection& db,
                                                                         std::string_view thread_id,
                                                                         const ThreadRunsAndItems& loaded) {
  return stamped(build_unstamped_thread_projection(db, thread_id, nullptr, &loaded));
}

}  // namespace zarvo::runtime::projection
