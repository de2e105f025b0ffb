/*
 * Condenses a scope's history in two stages, each asking a model for JSON and storing the answer
 * as a memory record. The observer turns sealed items past the last observed position into
 * observations and moves that position on; the reflector merges the active observations and the
 * previous reflection into a new one and supersedes them. Both read a state loaded beforehand and
 * write changes only to the database, so a caller has to reload it between the two. Keys derived
 * from the input reveal work already stored, and started and completed events frame the model
 * call. The model is a callback, which the provider adapter can supply.
 */
#include "runtime/compression/compression_passes.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "commands/agent/providers/registry/provider_registry.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/store/runtime_transaction.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::compression {

// The shape asked for here has to agree with observation_response_format and with
// collect_observation_texts, which reads `text` from each element. An empty list is a valid answer
// and ends as a skipped record.
const std::string_view OBSERVER_INSTRUCTIONS =
    "You extract durable observations from sealed runtime context.\n"
    "\n"
    "Return exactly one JSON object and nothing else. Do not include Markdown, prose, or code fences.\n"
    "\n"
    "Schema:\n"
    "{\"observations\":[{\"text\":\"...\"}]}\n"
    "\n"
    "If there are no durable observations, return exactly:\n"
    "{\"observations\":[]}\n"
    "\n"
    "Keep only information that is likely to matter in later turns of the same thread or run:\n"
    "- durable facts\n"
    "- user constraints\n"
    "- chosen decisions\n"
    "- promised follow-ups\n"
    "- unresolved external references\n"
    "- stable preferences\n"
    "\n"
    "Do not include:\n"
    "- temporary reasoning traces\n"
    "- suggested assistant replies\n"
    "- stylistic filler\n"
    "- content already obvious from the newest live tail\n"
    "- speculative guesses not grounded in the sealed source\n"
    "\n"
    "Each observation must be concise and self-contained.";

// The `reflection` key has to agree with reflection_response_format. No empty answer is offered,
// as the pass treats blank text as an error.
const std::string_view REFLECTOR_INSTRUCTIONS =
    "You compress observations into a durable reflection for the same runtime compression scope.\n"
    "\n"
    "Return exactly one JSON object and nothing else. Do not include Markdown, prose, or code fences.\n"
    "\n"
    "Schema:\n"
    "{\"reflection\":\"...\"}\n"
    "\n"
    "Write one compact reflection that keeps:\n"
    "- user goals\n"
    "- durable constraints\n"
    "- stable decisions\n"
    "- open obligations\n"
    "- important external references\n"
    "\n"
    "Do not keep:\n"
    "- raw reasoning traces\n"
    "- draft responses\n"
    "- duplicated wording from the source observations\n"
    "- speculative content not grounded in the source observations.\n"
    "\n"
    "The reflection should be concise but sufficient to replace the source observations in future prompt assembly.";

namespace {

// The version is part of the idempotency key as well as of the stored content. Changing it makes
// earlier records stop matching, so the same input can be processed again.
constexpr std::string_view OBSERVER_VERSION = "observer_v1";
constexpr std::string_view REFLECTOR_VERSION = "reflector_v1";
// A bound on the item count alone, so a history of many small items is observed even when the
// context window is unknown.
constexpr std::size_t OBSERVER_ITEM_TRIGGER = 200;
// With a window of 100000 tokens the observer starts once the unobserved messages are estimated
// above 30000.
constexpr double OBSERVER_WINDOW_SHARE = 0.3;
constexpr double REFLECTOR_WINDOW_SHARE = 0.6;
// Used only when the snapshot gives no context window.
constexpr std::size_t REFLECTOR_OBSERVATION_TRIGGER = 3;
constexpr std::uint32_t OBSERVER_OUTPUT_TOKENS = 2400;
constexpr std::uint32_t REFLECTOR_OUTPUT_TOKENS = 400;
// Together with the next limit this holds one record to 16 * 420 = 6720 characters of observation
// text, however much the model returns.
constexpr std::size_t OBSERVATIONS_READ = 16;
constexpr std::size_t OBSERVATION_CHARS = 420;
constexpr std::size_t REFLECTION_CHARS = 1200;

std::string db_text(const database::DbError& e) { return e.text(); }

json::Json optional_text(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); }

void dev_log(dev_logger::DevLogLevel level, std::string title) {
  dev_logger::push_dev_log(level, dev_logger::DevLogCategory::System, std::move(title));
}

ProviderMessage text_message(MessageRole role, std::string text) {
  return {role, {providers::TextPart{std::move(text), std::nullopt}}};
}

// The reply's text, or the pass's error for a reply it cannot use.
std::expected<std::string, std::string> reply_text(const providers::ProviderResponse& reply, std::string_view pass) {
  // Any tool call makes the reply unusable, even when text stands beside it.
  if (reply.has_tool_calls()) return std::unexpected(fmt::format("{} unexpectedly returned tool calls", pass));
  finalize::FinalMessage message;
  // The parts are put into the form of a final message so that the text is joined by the same
  // function as a run's answer.
  for (const auto& part : reply.parts) message.content.push_back(providers::serialize_content_part(part));
  auto text = finalize::concat_response_text(message);
  if (!text) return std::unexpected(fmt::format("{} returned no text", pass));
  return std::move(*text);
}

// A snapshot without a model name gives an empty string, which still takes its place in the
// observer's key.
std::string snapshot_model(const json::Json& snapshot) {
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("model"); it != snapshot.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Content of an unexpected shape counts as 0, so the observer does not take such a record as proof
// that a range was observed.
std::int64_t count_record_observations(const store::CompressionMemoryRecord& record) {
  if (!record.content.is_object()) return 0;
  auto it = record.content.find("observations");
  return it != record.content.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// A record of the pass's scope, owned by the run, with the fixed columns set.
store::NewCompressionMemoryRecord new_memory_record(std::string_view kind, const RunRecord& run,
                                                    const CompressionState& state, const std::string& now) {
  // Content, generation, status, token count and key are left to the caller, as is the parent
  // record of a reflection.
  store::NewCompressionMemoryRecord record;
  record.id = store::new_runtime_id("cmem");
  record.kind = std::string(kind);
  record.scope_kind = state.scope_kind;
  record.scope_ref = state.scope_ref;
  record.owner_run_id = run.id;
  record.root_run_id = run.root_run_id;
  record.parent_run_id = run.parent_run_id;
  record.conversation_id = run.conversation_id;
  record.thread_id = run.thread_id;
  record.visibility = "private";
  record.created_at = now;
  record.updated_at = now;
  return record;
}

// The scope's state row as a pass leaves it unless it changes more: the
// existing row's id, creation time, progress and reflection are kept.
store::ObservationalMemoryState next_state_row(const RunRecord& run, const CompressionState& state,
                                               const std::string& now) {
  // The upsert gets a complete row, so values a pass does not change have to be carried over here.
  // The observer then alters only the position, the reflector only the active reflection and the
  // generation.
  store::ObservationalMemoryState row;
  const auto& existing = state.observer_state;
  row.id = existing ? existing->id : store::new_runtime_id("omem");
  row.scope_kind = state.scope_kind;
  row.scope_ref = state.scope_ref;
  row.conversation_id = run.conversation_id;
  row.thread_id = run.thread_id;
  row.last_observed_output_sequence = state.last_observed_output_sequence;
  row.last_observed_output_item_id = state.last_observed_output_item_id;
  row.active_reflection_id = existing ? existing->active_reflection_id : std::nullopt;
  row.generation = existing ? existing->generation : 0;
  row.created_at = existing ? existing->created_at : now;
  row.updated_at = now;
  return row;
}

VoidResult upsert_observer_state(database::Connection& db, const RunRecord& run, const CompressionState& state,
                                 const NumberedItem& last_sealed, const std::string& now) {
  auto row = next_state_row(run, state, now);
  // The position moves to the last sealed item, not to the end of the history, so the live tail
  // stays unobserved for a later pass.
  row.last_observed_output_sequence = last_sealed.position;
  row.last_observed_output_item_id = last_sealed.item->id;
  if (auto stored = store::upsert_observational_memory_state(db, row); !stored) {
    return std::unexpected(fmt::format("failed to upsert observational memory state: {}", db_text(stored.error())));
  }
  return {};
}

}  // namespace

CompressionModel provider_compression_model(const framework::AppHandle& app, std::uint8_t provider_kind) {
  // The application handle is captured by reference and has to outlive the returned callback; the
  // provider kind is copied.
  return [&app, provider_kind](const CompressionProviderCall& call,
                               const framework::CancellationToken& token)
             -> std::expected<providers::ProviderResponse, std::string> {
    if (token.is_cancelled()) return std::unexpected(std::string("provider execution cancelled"));
    const auto& provider = providers::provider_for_kind(provider_kind, call.config);
    auto reply = provider.execute(call.config, app, token, {}).await();
    // Asked again before the reply is looked at: a call that ended because of the cancel reports
    // the cancel and not a provider error, and a reply that came too late is dropped.
    if (token.is_cancelled()) return std::unexpected(std::string("provider execution cancelled"));
    if (!reply) return std::unexpected(fmt::format("provider execution failed: {}", reply.error().message));
    return std::move(*reply);
  };
}

// The strict schema requires `text` and `observations` and forbids other keys, but sets no limits
// on count or length; collect_observation_texts applies those to the reply.
json::Json observation_response_format() {
  json::Json item = {{"type", "object"},
                     {"additionalProperties", false},
                     {"properties", {{"text", {{"type", "string"}}}}},
                     {"required", json::Json::array({"text"})}};
  json::Json schema = {{"type", "object"},
                       {"additionalProperties", false},
                       {"required", json::Json::array({"observations"})},
                       {"properties", {{"observations", {{"type", "array"}, {"items", item}}}}}};
  return {{"type", "json_schema"},
          {"json_schema", {{"name", "runtime_observation"}, {"strict", true}, {"schema", schema}}}};
}

json::Json reflection_response_format() {
  json::Json schema = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", {{"reflection", {{"type", "string"}}}}},
                       {"required", json::Json::array({"reflection"})}};
  return {{"type", "json_schema"},
          {"json_schema", {{"name", "runtime_reflection"}, {"strict", true}, {"schema", schema}}}};
}

json::Json collect_observation_texts(const json::Json& observations) {
  json::Json out = json::Json::array();
  if (!observations.is_array()) return out;
  std::size_t read = 0;
  for (const auto& element : observations) {
    // Counts elements read, not kept: sixteen blank entries followed by a good one give an empty
    // result.
    if (read++ == OBSERVATIONS_READ) break;
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    // Trimmed before the cut, so surrounding white space does not use up the character limit.
    auto t = util::trim_unicode(text->get_ref<const std::string&>());
    if (t.empty()) continue;
    out.push_back({{"text", first_chars(t, OBSERVATION_CHARS)}});
  }
  return out;
}

// Runs from the thresholds through the key lookup and the model call to the stored record, its
// source row and the new position. The position moves only after record and source are stored, so
// an earlier failure leaves the range open. If only the state update failed, the next pass over
// the same range finds the record by its key and just moves the position.
std::expected<ObserverOutcome, std::string> run_compression_observer(const CompressionPassInput& input) {
  const auto& run = input.run;
  const auto& state = input.state;
  auto numbered = number_history_items(input.history);
  const std::int64_t observed = state.last_observed_output_sequence.value_or(0);
  std::vector<OutputItemRecord> unobserved;
  for (const auto& n : numbered) {
    // Without a stored position all items are new; with position 12 the first new one is 13. The
    // optional is tested itself, so the 0 above is not taken for a real position.
    if (!state.last_observed_output_sequence || n.position > observed) unobserved.push_back(*n.item);
  }
  // Measured as provider messages, the form in which these items would fill the model's context.
  auto estimate = estimate_message_tokens(history_items_to_provider_messages(run, unobserved));
  auto window = snapshot_context_window(input.snapshot);
  // Force skips the thresholds only; the checks for an empty seal and a blank transcript still
  // apply to it.
  bool triggered = input.force || unobserved.size() > OBSERVER_ITEM_TRIGGER ||
                   (window && static_cast<double>(estimate) > std::floor(*window * OBSERVER_WINDOW_SHARE));
  if (!triggered) return ObserverOutcome::NotNeeded;

  // The seal index is exclusive. With positions 1 to 10, a seal of 7 and position 4 observed,
  // items 5, 6 and 7 are taken and 8 to 10 stay live.
  auto seal = find_observation_seal_index(numbered, state.last_observed_output_sequence);
  std::vector<NumberedItem> sealed;
  for (std::size_t i = 0; i < seal; ++i) {
    if (!state.last_observed_output_sequence || numbered[i].position > observed) sealed.push_back(numbered[i]);
  }
  // Reached when the threshold is crossed but the new items all still belong to the live tail.
  if (sealed.empty()) return ObserverOutcome::NotNeeded;
  // Both refer into `sealed`, which must not be changed from here on.
  const auto& first = sealed.front();
  const auto& last = sealed.back();
  auto transcript = build_observer_transcript(sealed);
  if (util::trim_unicode(transcript).empty()) return ObserverOutcome::NotNeeded;
  const auto model_name = snapshot_model(input.snapshot);
  auto from = std::to_string(first.position);
  auto through = std::to_string(last.position);
  // Range and model name identify the work: items 5-12 are looked up under one key, 5-20 or
  // another model under a different one.
  auto key = compression_idempotency_key(OBSERVER_VERSION, state.scope_kind, state.scope_ref,
                                         {from, through, model_name});

  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(opened.error())));
  auto& db = *opened;
  // A failed lookup counts as no record: the keyed insert below then returns
  // whatever is stored under the key.
  if (auto existing = store::get_compression_memory_record_by_key(db, key)) {
    // The model already found nothing in this range. An automatic pass accepts that; a forced one
    // goes on and asks again.
    if (existing->status == "skipped") {
      if (!input.force) return ObserverOutcome::NoObservations;
      dev_log(dev_logger::DevLogLevel::Info,
              fmt::format("Manual observation retrying skipped range {}:{} {}-{}", state.scope_kind, state.scope_ref,
                          from, through));
    } else if (existing->status == "active" && count_record_observations(*existing) > 0) {
      // The observations exist, so no model call is needed, even when forced. Writing the position
      // again covers a pass that stored its record but did not get as far as the state.
      if (auto upserted = upsert_observer_state(db, run, state, last, util::now_rfc3339()); !upserted) {
        return std::unexpected(upserted.error());
      }
      return ObserverOutcome::AlreadyObserved;
    } else {
      // Any other record, such as an active one without observations or one no longer active, ends
      // the pass without moving the position.
      return ObserverOutcome::NoObservations;
    }
  }
  if (input.force) {
    // The fresh id makes the key unique. Under the plain key the insert would hand back the
    // skipped record in place of the new result.
    key = compression_idempotency_key(OBSERVER_VERSION, state.scope_kind, state.scope_ref,
                                      {from, through, model_name, "manual_retry", "obs_retry_" + util::new_uuid_v4()});
  }

  // Shared by the started and completed events, so the two can be matched by scope and range.
  json::Json range = {{"runId", run.id},
                      {"scopeKind", state.scope_kind},
                      {"scopeRef", state.scope_ref},
                      {"fromOutputSequence", first.position},
                      {"throughOutputSequence", last.position}};
  json::Json started = range;
  started["rawTokenEstimate"] = estimate_text_tokens(transcript);
  // Written before the model is asked, so a pass that cannot record its start ends without
  // spending a call.
  if (auto appended = update_compression_projection(run, compression_event::OBSERVATION_STARTED, started);
      !appended) {
    return std::unexpected(appended.error());
  }

  auto request = fmt::format(
      "Extract durable observations from this sealed raw runtime context.\n\nCompression scope: {}:{}\nObserved "
      "range: {}-{}\n\n## New Message History to Observe\n\n{}",
      state.scope_kind, state.scope_ref, from, through, transcript);
  auto call = build_compression_provider_call(
      input.snapshot, fmt::format("{}:raw-observation:{}-{}", run.id, from, through),
      {text_message(MessageRole::Developer, std::string(OBSERVER_INSTRUCTIONS)),
       text_message(MessageRole::User, std::move(request))},
      OBSERVER_OUTPUT_TOKENS, observation_response_format());
  auto reply = input.model(call, input.token);
  // From here to the stored record, a failure leaves the started event as the only trace this
  // function writes; the error text goes to the caller.
  if (!reply) return std::unexpected(reply.error());
  auto text = reply_text(*reply, "observer");
  if (!text) return std::unexpected(text.error());
  auto object = extract_json_object(*text);
  if (!object) return std::unexpected(describe_json_extraction_failure(object.error(), *text));
  // A reply whose `observations` is missing or no array is treated like an empty list: the range
  // is skipped, not failed.
  json::Json observations = json::Json::array();
  if (auto it = object->find("observations"); it != object->end() && it->is_array()) {
    observations = collect_observation_texts(*it);
  }
  auto now = util::now_rfc3339();
  const bool skipped = observations.empty();

  json::Json content = {{"observations", observations},
                        {"source", OBSERVER_VERSION},
                        {"promptVersion", OBSERVER_VERSION},
                        {"fromOutputSequence", first.position},
                        {"throughOutputSequence", last.position},
                        {"fromOutputItemId", first.item->id},
                        {"throughOutputItemId", last.item->id}};
  // The marker is stored like a result, so that an automatic pass does not ask about the same
  // range again.
  if (skipped) {
    content["skipped"] = true;
    content["reason"] = "no_observations";
  }
  auto record = new_memory_record("observation", run, state, now);
  record.content = content;
  // One above the state's generation, which observing does not raise: while the state is at 2,
  // each new observation record gets 3, until a reflection moves the state on.
  record.generation = state.observer_state ? state.observer_state->generation + 1 : 1;
  record.status = skipped ? "skipped" : "active";
  // Estimated over the whole JSON content, ranges and versions included, whereas a reflection is
  // measured by its text alone.
  record.token_count = skipped ? 0 : static_cast<std::int64_t>(estimate_text_tokens(json::dump(content)));
  record.idempotency_key = key;
  std::string_view what = skipped ? "skipped observation" : "observation";
  auto stored = store::insert_compression_memory_record(db, record);
  if (!stored) return std::unexpected(fmt::format("failed to persist {} memory: {}", what, db_text(stored.error())));

  store::NewCompressionMemoryRecordSource source;
  // Later steps use the stored record and not the one built above, since the insert may return a
  // record that was already there under the key.
  source.id = fmt::format("src_{}_{}_{}", stored->id, from, through);
  source.record_id = stored->id;
  source.source_run_id = run.id;
  source.from_output_sequence = first.position;
  source.through_output_sequence = last.position;
  source.created_at = now;
  if (auto inserted = store::insert_compression_memory_record_source(db, source); !inserted) {
    return std::unexpected(fmt::format("failed to persist {} source: {}", what, db_text(inserted.error())));
  }
  // A skipped range does not move the position. If 5-12 gave nothing and items up to 20 are sealed
  // later, the next pass reads 5-20 under a new key.
  if (!skipped) {
    if (auto upserted = upsert_observer_state(db, run, state, last, now); !upserted) {
      return std::unexpected(upserted.error());
    }
  }
  json::Json completed = range;
  completed["memoryRecordId"] = stored->id;
  completed["observationCount"] = count_record_observations(*stored);
  completed["source"] = OBSERVER_VERSION;
  completed["tokenCount"] = stored->token_count ? json::Json(*stored->token_count) : json::Json();
  if (skipped) {
    completed["skipped"] = true;
    completed["reason"] = "no_observations";
  }
  if (auto appended = update_compression_projection(run, compression_event::OBSERVATION_COMPLETED, completed);
      !appended) {
    return std::unexpected(appended.error());
  }
  return skipped ? ObserverOutcome::NoObservations : ObserverOutcome::Observed;
}

// Replaces the active observations by one reflection. The new record is stored first, then each
// source gets its link row and is superseded, and the state row names the new reflection last. A
// failure on the way returns at once and keeps what has been written so far.
VoidResult run_compression_reflector(const CompressionPassInput& input) {
  const auto& run = input.run;
  const auto& state = input.state;
  if (state.active_observations.empty()) return {};
  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", db_text(opened.error())));
  auto& db = *opened;

  // Item ranges by record id, for the source rows written at the end. A record without a readable
  // range gets no entry and is linked with 0, 0.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& record : state.active_observations) {
    if (!record.content.is_object()) continue;
    auto from = record.content.find("fromOutputSequence");
    auto through = record.content.find("throughOutputSequence");
    // Tests for the end of the object before looking at the value, and refuses unsigned numbers
    // above the signed 64-bit maximum, which would change value in the conversion below.
    auto fits = [&](json::Json::const_iterator it) {
      return it != record.content.end() && it->is_number_integer() &&
             (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX : true);
    };
    if (fits(from) && fits(through)) ranges[record.id] = {from->get<std::int64_t>(), through->get<std::int64_t>()};
  }

  if (!input.force) {
    if (auto window = snapshot_context_window(input.snapshot)) {
      auto memory = render_compression_memory_prompt(state);
      // Memory text and live tail are added up because the prompt carries both; sealed items
      // already observed are left out.
      std::uint64_t memory_tokens = memory ? estimate_text_tokens(*memory) : 0;
      auto tail = live_tail_items(input.history, state.last_observed_output_sequence);
      auto tail_tokens = estimate_message_tokens(history_items_to_provider_messages(run, tail));
      // Equality is enough to run: with a window of 100000 tokens a total of 59999 waits and 60000
      // starts the pass.
      if (static_cast<double>(memory_tokens + tail_tokens) < std::floor(*window * REFLECTOR_WINDOW_SHARE)) return {};
    } else if (state.active_observations.size() <= REFLECTOR_OBSERVATION_TRIGGER) {
      // Without a known window the number of records decides: three wait, a fourth starts the
      // pass.
      return {};
    }
  }

  // The ids keep the order of the active list, and that order is part of the key, so the same
  // records listed differently count as new work.
  std::vector<std::string> observation_ids;
  for (const auto& record : state.active_observations) observation_ids.push_back(record.id);
  const auto& previous = state.active_reflection;
  std::string previous_id = previous ? previous->id : "none";
  auto joined_ids = fmt::format("{}", fmt::join(observation_ids, ","));
  // The first reflection over records a and b is keyed by "none" and "a,b"; the next one names its
  // predecessor's id instead of "none".
  auto key = compression_idempotency_key(REFLECTOR_VERSION, state.scope_kind, state.scope_ref,
                                         {previous_id, joined_ids});
  // The same observations were already reflected onto the same predecessor.
  if (store::get_compression_memory_record_by_key(db, key)) return {};

  // Counts records, not texts: one record can hold up to 16 observations.
  const auto observation_count = static_cast<std::int64_t>(state.active_observations.size());
  json::Json base = {{"runId", run.id},
                     {"scopeKind", state.scope_kind},
                     {"scopeRef", state.scope_ref},
                     {"latestReflectionId", optional_text(previous ? std::optional(previous->id) : std::nullopt)},
                     {"observationCount", observation_count}};
  if (auto appended = update_compression_projection(run, compression_event::REFLECTION_STARTED, base); !appended) {
    return std::unexpected(appended.error());
  }

  auto texts = memory_observation_texts(state.active_observations);
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < texts.size(); ++i) blocks.push_back(fmt::format("Observation {}:\n{}", i + 1, texts[i]));
  std::string previous_text = "none";
  if (previous) {
    // When the stored content cannot be rendered, the text stays "none" although the prompt still
    // states the previous generation.
    if (auto rendered = render_reflection_text(previous->content)) previous_text = *rendered;
  }
  auto prompt = fmt::format(
      "Compress these active observations into one durable reflection.\n\nCompression scope: {}:{}\nRun tool "
      "profile: unavailable\n\nPrevious reflection generation: {}\n\nPrevious reflection:\n{}\n\nObservations:\n\n{}",
      state.scope_kind, state.scope_ref, previous ? std::to_string(previous->generation) : std::string("none"),
      previous_text, fmt::join(blocks, "\n\n"));
  auto call = build_compression_provider_call(
      input.snapshot, fmt::format("{}:reflection:{}", run.id, joined_ids),
      {text_message(MessageRole::Developer, std::string(REFLECTOR_INSTRUCTIONS)),
       text_message(MessageRole::User, std::move(prompt))},
      REFLECTOR_OUTPUT_TOKENS, reflection_response_format());
  auto reply = input.model(call, input.token);
  if (!reply) return std::unexpected(reply.error());
  auto text = reply_text(*reply, "reflector");
  if (!text) return std::unexpected(text.error());
  auto object = extract_json_object(*text);
  if (!object) return std::unexpected(describe_json_extraction_failure(object.error(), *text));
  // The reply goes through the same renderer as stored reflection content, so both have to keep
  // the same shape.
  auto rendered = render_reflection_text(*object);
  // Blank text is an error here, unlike an empty observation list: storing it would supersede the
  // observations and leave nothing in their place.
  if (!rendered || util::trim_unicode(*rendered).empty()) {
    return std::unexpected(std::string("reflector JSON did not include a reflection"));
  }
  auto reflection = first_chars(util::trim_unicode(*rendered), REFLECTION_CHARS);

  auto now = util::now_rfc3339();
  auto record = new_memory_record("reflection", run, state, now);
  // Links the reflections into a chain, each pointing to the one it replaces and, on the next
  // lines, standing one generation above it.
  if (previous) record.parent_record_id = previous->id;
  record.content = {{"promptVersion", REFLECTOR_VERSION}, {"reflection", reflection}, {"source", REFLECTOR_VERSION}};
  record.generation = previous ? previous->generation + 1 : 1;
  record.status = "active";
  record.token_count = static_cast<std::int64_t>(estimate_text_tokens(reflection));
  record.idempotency_key = key;
  auto stored = store::insert_compression_memory_record(db, record);
  if (!stored) return std::unexpected(fmt::format("failed to persist reflection memory: {}", db_text(stored.error())));

  // The row id joins the new record's id with the source's id, so each source has one row for this
  // reflection.
  auto source_row = [&](const std::string& source_id, std::optional<std::string> summary_id,
                        std::pair<std::int64_t, std::int64_t> range) {
    store::NewCompressionMemoryRecordSource source;
    source.id = fmt::format("src_{}_{}", stored->id, source_id);
    source.record_id = stored->id;
    source.source_run_id = run.id;
    source.source_summary_id = std::move(summary_id);
    source.source_record_id = source_id;
    source.from_output_sequence = range.first;
    source.through_output_sequence = range.second;
    source.created_at = now;
    return store::insert_compression_memory_record_source(db, source);
  };
  if (previous) {
    // A reflection's content holds no item range of its own, so it is linked with 0, 0; the source
    // id is what leads back to it.
    if (auto inserted = source_row(previous->id, std::nullopt, {0, 0}); !inserted) {
      return std::unexpected(fmt::format("failed to persist previous reflection source: {}", db_text(inserted.error())));
    }
    // Superseded only after its link row is stored, so a source does not leave the active set
    // without a trace of what replaced it.
    if (auto superseded = store::supersede_compression_memory_record(db, previous->id, now); !superseded) {
      return std::unexpected(fmt::format("failed to supersede previous reflection: {}", db_text(superseded.error())));
    }
  }
  for (const auto& observation : state.active_observations) {
    auto range = ranges.contains(observation.id) ? ranges[observation.id] : std::pair<std::int64_t, std::int64_t>{0, 0};
    // The observation's own source summary id is passed on, so the new reflection keeps that
    // reference once the observation is superseded.
    if (auto inserted = source_row(observation.id, observation.source_summary_id, range); !inserted) {
      return std::unexpected(
          fmt::format("failed to persist observation reflection source: {}", db_text(inserted.error())));
    }
    if (auto superseded = store::supersede_compression_memory_record(db, observation.id, now); !superseded) {
      return std::unexpected(fmt::format("failed to supersede observation: {}", db_text(superseded.error())));
    }
  }
  // The observed position is carried over unchanged, as reflecting reads no new items. The
  // generation rises to the reflection's, and later observations count from there.
  auto row = next_state_row(run, state, now);
  row.active_reflection_id = stored->id;
  row.generation = stored->generation;
  if (auto upserted = store::upsert_observational_memory_state(db, row); !upserted) {
    return std::unexpected(
        fmt::format("failed to update observational memory reflection state: {}", db_text(upserted.error())));
  }

  // The copied base still names the previous reflection as latestReflectionId; the new one appears
  // as memoryRecordId.
  json::Json completed = base;
  completed["memoryRecordId"] = stored->id;
  completed["generation"] = stored->generation;
  completed["source"] = REFLECTOR_VERSION;
  completed["tokenCount"] = stored->token_count ? json::Json(*stored->token_count) : json::Json();
  if (auto appended = update_compression_projection(run, compression_event::REFLECTION_COMPLETED, completed);
      !appended) {
    return std::unexpected(appended.error());
  }
  return {};
}

}  // namespace zarvo::runtime::compression
