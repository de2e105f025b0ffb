/*
 * Loads the compression memory of a run's scope, renders it as prompt text and records compression
 * events. The scope chosen from the run keys each store read, and the history passed in is then
 * measured against the observer's stored progress to find the live tail. Tail selection for the
 * prompt repeats that same boundary calculation, so it must be given the same history and the same
 * last observed position to agree with the loaded state. Rendering works on the loaded state alone
 * and touches no database. Event recording opens the database itself and refreshes the thread only
 * after the event is stored.
 */
#include "runtime/compression/compression_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/finalize/finalize_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/streaming_output.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::compression {

namespace {

// Counted in characters, not bytes; applies only to the raw JSON fallback of
// render_reflection_text.
constexpr std::size_t REFLECTION_JSON_LIMIT = 1200;

// The order of aliases is their priority: the first one found in the content supplies the section.
struct ListSection {
  std::string_view heading;
  std::vector<std::string_view> aliases;
};

// The order of this list is the order of the sections in the rendered text, whatever the member
// order in the content.
const std::vector<ListSection>& reflection_sections() {
  static const std::vector<ListSection> sections = {
      {"User goals", {"user_goals", "userGoals", "goals"}},
      {"Stable decisions", {"stable_decisions", "stableDecisions", "decisions"}},
      {"Constraints", {"constraints", "durable_constraints", "durableConstraints"}},
      {"Open items",
       {"open_obligations", "openObligations", "open_questions", "openQuestions", "follow_ups", "followUps"}},
      {"References",
       {"important_references", "importantReferences", "external_references", "externalReferences",
        "references"}},
  };
  return sections;
}

// Non-strings and blank strings both come back as nullopt, so callers treat them exactly like a
// missing value.
std::optional<std::string> trimmed_string(const json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto t = util::trim_unicode(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> member_text(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  return trimmed_string(*it);
}

std::string db_text(const database::DbError& e) { return e.text(); }

}  // namespace

// A thread id made only of whitespace counts as no thread, and the run's own id becomes the
// reference. A thread id that passes the test is used untrimmed, so it has to match the stored key
// exactly.
CompressionScope compression_scope_for_run(const RunRecord& run) {
  if (!run.parent_run_id && run.thread_id && !util::trim_unicode(*run.thread_id).empty()) {
    return {std::string(scope_kind::THREAD), *run.thread_id};
  }
  return {std::string(scope_kind::RUN_LOCAL), run.id};
}

// An item without a role never equals "assistant" and is not counted. Only type and role are
// looked at, so an assistant message with empty content still counts as a turn.
std::int64_t count_scope_turns(const std::vector<OutputItemRecord>& history) {
  return std::count_if(history.begin(), history.end(),
                       [](const OutputItemRecord& item) { return item.type == "message" && item.role == "assistant"; });
}

std::vector<OutputItemRecord> live_tail_items(const std::vector<OutputItemRecord>& history,
                                              std::optional<std::int64_t> last_observed,
                                              const std::optional<std::string>& initiating_item_id) {
  // With 10 items, 6 observed and no shared tool calls, start is index 6 and the tail holds
  // positions 7 to 10. A tool result in the tail can move start back over items already observed.
  auto start = find_live_tail_start_index(number_history_items(history), last_observed);
  std::vector<OutputItemRecord> tail;
  // The message that started the run stays in front of the model even once
  // the observer has sealed it: a turn without its question answers nothing.
  if (initiating_item_id) {
    // Only the items before start are searched: if the message is already in the tail, adding it
    // here would send it twice.
    for (std::size_t i = 0; i < start; ++i) {
      if (history[i].id == *initiating_item_id) {
        tail.push_back(history[i]);
        break;
      }
    }
  }
  // When everything is observed, start equals history.size() and this range is empty, so the
  // result is at most the initiating message.
  tail.insert(tail.end(), history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
  return tail;
}

// Any failed read ends the load with an error instead of a partly filled state, so a caller can't
// mistake a database failure for a scope that has no memory yet.
std::expected<CompressionState, std::string> load_compression_state(const RunRecord& run,
                                                                    const std::vector<OutputItemRecord>& history) {
  auto scope = compression_scope_for_run(run);
  auto opened = store::kept_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(opened.error())));
  auto& db = **opened;
  CompressionState state;
  state.scope_kind = scope.kind;
  state.scope_ref = scope.ref;
  auto row = store::get_observational_memory_state(db, scope.kind, scope.ref);
  if (!row) {
    return std::unexpected(fmt::format("failed to load observational memory state for scope {}:{}: {}", scope.kind,
                                       scope.ref, db_text(row.error())));
  }
  state.observer_state = std::move(*row);
  auto reflection = store::get_active_reflection(db, scope.kind, scope.ref);
  if (!reflection) {
    return std::unexpected(fmt::format("failed to load active reflection for scope {}:{}: {}", scope.kind, scope.ref,
                                       db_text(reflection.error())));
  }
  state.active_reflection = std::move(*reflection);
  auto observations = store::list_active_compression_memory_records(db, scope.kind, scope.ref, "observation");
  if (!observations) {
    return std::unexpected(fmt::format("failed to load active observations for scope {}:{}: {}", scope.kind,
                                       scope.ref, db_text(observations.error())));
  }
  state.active_observations = std::move(*observations);
  // With no observer state, both fields stay empty and the boundary search below counts nothing as
  // observed.
  if (state.observer_state) {
    state.last_observed_output_sequence = state.observer_state->last_observed_output_sequence;
    state.last_observed_output_item_id = state.observer_state->last_observed_output_item_id;
  }
  auto start = find_live_tail_start_index(number_history_items(history), state.last_observed_output_sequence);
  // Positions count from 1, indices from 0. With 10 items and start 6, the position is 7 and the
  // item count 4; with no tail left, the position stays empty and the count is 0.
  if (start < history.size()) state.live_tail_start_position = start + 1;
  state.live_tail_item_count = history.size() - start;
  for (std::size_t i = start; i < history.size(); ++i) {
    // Counts only user and assistant messages that would really be sent, so this can be lower than
    // the item count, which includes tool items and interrupted answers.
    if (is_conversation_message_item(history[i])) ++state.live_tail_message_count;
  }
  return state;
}

// Records with an unexpected shape and blank texts are skipped without an error. The result is
// therefore not parallel to the input records: one record can add several texts or none.
std::vector<std::string> memory_observation_texts(const std::vector<store::CompressionMemoryRecord>& observations) {
  std::vector<std::string> texts;
  for (const auto& record : observations) {
    if (!record.content.is_object()) continue;
    auto list = record.content.find("observations");
    if (list == record.content.end() || !list->is_array()) continue;
    for (const auto& element : *list) {
      if (auto text = member_text(element, "text")) texts.push_back(std::move(*text));
    }
  }
  return texts;
}

// Tries three forms in turn: a ready "reflection" text, which wins alone; a summary plus the known
// list sections; and last the JSON itself, cut short.
std::optional<std::string> render_reflection_text(const json::Json& content) {
  if (auto text = member_text(content, "reflection")) return text;
  std::vector<std::string> sections;
  if (auto summary = member_text(content, "summary")) sections.push_back("Summary: " + *summary);
  if (content.is_object()) {
    for (const auto& section : reflection_sections()) {
      for (auto alias : section.aliases) {
        auto it = content.find(std::string(alias));
        if (it == content.end()) continue;
        // The first alias present decides, even when it holds no list.
        std::vector<std::string> items;
        if (it->is_array()) {
          for (const auto& element : *it) {
            if (auto item = trimmed_string(element)) items.push_back("- " + *item);
          }
        }
        if (!items.empty()) sections.push_back(fmt::format("{}:\n{}", section.heading, fmt::join(items, "\n")));
        break;
      }
    }
  }
  if (!sections.empty()) return fmt::format("{}", fmt::join(sections, "\n\n"));
  // Reached when no known member gave any text. The cut may fall in the middle of the JSON, so the
  // result is for reading only and can't be parsed back.
  auto compact = first_chars(json::dump(content), REFLECTION_JSON_LIMIT);
  auto t = util::trim_unicode(compact);
  if (t.empty() || t == "null") return std::nullopt;
  return std::string(t);
}

std::optional<std::string> render_compression_memory_prompt(const CompressionState& state) {
  // Only the two known prefixes can become tag names; any scope kind other than thread is written
  // as run_local.
  std::string_view prefix = state.scope_kind == scope_kind::THREAD ? scope_kind::THREAD : scope_kind::RUN_LOCAL;
  std::vector<std::string> blocks;
  if (state.active_reflection) {
    // A reflection that renders to nothing adds no block, so the prompt gets no empty tag pair.
    if (auto text = render_reflection_text(state.active_reflection->content)) {
      blocks.push_back(fmt::format("<{0}_reflection record_id=\"{1}\" generation=\"{2}\">\n{3}\n</{0}_reflection>",
                                   prefix, state.active_reflection->id, state.active_reflection->generation, *text));
    }
  }
  auto texts = memory_observation_texts(state.active_observations);
  if (!texts.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += fmt::format("Observation {}: {}", i + 1, texts[i]);
    }
    blocks.push_back(fmt::format("<{0}_observations count=\"{1}\">\n{2}\n</{0}_observations>", prefix, texts.size(),
                                 lines));
  }
  if (blocks.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

// An error is returned only when the event could not be stored; in that case the thread is not
// refreshed either.
VoidResult update_compression_projection(const RunRecord& run, std::string_view event_type,
                                         const json::Json& payload) {
  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(opened.error())));
  auto event = finalize::domain_event(store::aggregate::RUN, run.id, event_type, util::now_rfc3339(), run.id,
                                      std::nullopt, std::nullopt, payload);
  if (auto appended = store::append_runtime_event(*opened, event); !appended) {
    return std::unexpected(
        fmt::format("failed to append compression event {}: {}", event_type, db_text(appended.error())));
  }
  if (run.thread_id) {
    // A pass's progress sits beside the rows, not in them: the newest rows
    // carry it, as while a reply streams. The whole thread goes out when the
    // run, or the pass asked for by hand, ends.
    const auto& emitters = streaming::projection_emitters();
    // Falls back to the full thread emitter when no streaming one is set; with neither set, the
    // event is stored and no refresh takes place.
    const auto& emit = emitters.stream_thread ? emitters.stream_thread : emitters.emit_thread;
    if (emit) {
      // A returned value is the failure text. The event is already stored by now, so returning an
      // error would wrongly report it as lost.
      if (auto failed = emit(*run.thread_id)) {
        dev_logger::push_dev_log(
            dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
            fmt::format("Runtime compression projection update failed for run {}: {}", run.id, *failed));
      }
    }
  }
  return {};
}

}  // namespace zarvo::runtime::compression
