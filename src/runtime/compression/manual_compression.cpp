#include "runtime/compression/manual_compression.h"

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/streaming_output.h"
#include "util/text.h"

namespace zarvo::runtime::compression {

namespace {

enum class Mode { Compress, Observe, Reflect };

std::optional<Mode> parse_mode(std::string_view action) {
  auto a = util::ascii_lower(util::trim_unicode(action));
  if (a == "compress" || a == "auto") return Mode::Compress;
  if (a == "observe" || a == "observation") return Mode::Observe;
  if (a == "reflect" || a == "reflection") return Mode::Reflect;
  return std::nullopt;
}

std::optional<std::string> reflection_id(const CompressionState& state) {
  if (!state.active_reflection) return std::nullopt;
  return state.active_reflection->id;
}

// Records a failed pass as an event; the pass's error goes back unless the
// append itself fails. The turn it failed in counts in the automatic passes'
// back-off like theirs: a record without it would end the back-off.
std::string record_failure(const RunRecord& run, const CompressionState& state, std::int64_t turns,
                           std::string_view type, std::string error) {
  json::Json payload = {{"runId", run.id},         {"scopeKind", state.scope_kind}, {"scopeRef", state.scope_ref},
                        {"error", error},          {"scopeTurn", turns}};
  if (auto appended = update_compression_projection(run, type, payload); !appended) return appended.error();
  return error;
}

}  // namespace

std::expected<std::vector<OutputItemRecord>, std::string> load_history_output_items(const RunRecord& run) {
  auto opened = store::kept_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", opened.error().text()));
  // A blank thread id names no thread: such runs never share history.
  if (run.thread_id && !util::trim_unicode(*run.thread_id).empty()) {
    const auto& thread = run.thread_id;
    auto items = store::list_output_items_for_thread_through_run(**opened, *thread, run.created_at, run.id);
    if (!items) {
      return std::unexpected(fmt::format("failed to load output items for thread {}: {}", *thread,
                                         items.error().text()));
    }
    return std::move(*items);
  }
  auto items = store::list_output_items_for_run(**opened, run.id);
  if (!items) {
    return std::unexpected(fmt::format("failed to load output items for run {}: {}", run.id, items.error().text()));
  }
  return std::move(*items);
}

json::Json build_compression_status_payload(std::string_view thread_id, const RunRecord& run, std::string_view action,
                                            std::string_view status, std::string_view message,
                                            const CompressionState& state) {
  auto id = reflection_id(state);
  return {
      {"threadId", thread_id},
      {"runId", run.id},
      {"action", action},
      {"status", status},
      {"message", message},
      {"scopeKind", state.scope_kind},
      {"scopeRef", state.scope_ref},
      {"lastObservedOutputSequence",
       state.last_observed_output_sequence ? json::Json(*state.last_observed_output_sequence) : json::Json()},
      {"lastObservedOutputItemId",
       state.last_observed_output_item_id ? json::Json(*state.last_observed_output_item_id) : json::Json()},
      {"observationCount", state.active_observations.size()},
      {"reflectionId", id ? json::Json(*id) : json::Json()},
      {"reflectionGeneration",
       state.active_reflection ? json::Json(state.active_reflection->generation) : json::Json()},
      {"liveTailItemCount", state.live_tail_item_count},
      {"liveTailMessageCount", state.live_tail_message_count},
  };
}

std::expected<json::Json, std::string> run_manual_compression(const RuntimeTriggerCompressionInput& input,
                                                              const ManualCompressionDeps& deps) {
  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", opened.error().text()));
  auto runs = store::list_runs_for_thread(*opened, input.thread_id);
  if (!runs) {
    return std::unexpected(
        fmt::format("failed to load runs for thread {}: {}", input.thread_id, runs.error().text()));
  }
  const RunRecord* root = nullptr;
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    if (!it->parent_run_id && it->status == "completed") {
      root = &*it;
      break;
    }
  }
  if (!root) {
    return std::unexpected(
        fmt::format("thread {} has no completed root run to use for compression", input.thread_id));
  }
  const RunRecord& run = *root;
  json::Json snapshot = run.config_snapshot;
  // Read as the executor reads the run it executes: any object whose provider
  // resolves. The keys the turn assembly writes are not asked for: a run
  // started from the page's own snapshot has none of them, and ran.
  if (!snapshot.is_object()) {
    return std::unexpected(fmt::format("invalid runtime config snapshot for run {}: expected an object", run.id));
  }
  auto kind = deps.provider_kind(snapshot);
  if (!kind) {
    auto model = snapshot.find("model");
    return std::unexpected(fmt::format("unable to resolve provider for model {}",
                                       model != snapshot.end() && model->is_string() ? model->get<std::string>()
                                                                                     : std::string()));
  }
  auto history = deps.load_history(run);
  if (!history) return std::unexpected(history.error());
  auto state = load_compression_state(run, *history);
  if (!state) return std::unexpected(state.error());
  framework::CancellationToken token;  // this trigger's own: nothing else cancels its calls
  auto mode = parse_mode(input.action);
  if (!mode) {
    return std::unexpected(fmt::format(
        "unsupported compression action '{}'; expected 'compress', 'observe', or 'reflect'", input.action));
  }
  if (deps.resolve_secrets) {
    if (auto resolved = deps.resolve_secrets(snapshot); !resolved) return std::unexpected(resolved.error());
  }
  const CompressionModel model = deps.model(*kind);
  auto pass = [&](const CompressionState& with) {
    return CompressionPassInput{*history, run, snapshot, with, token, model, true};
  };
  auto reload = [&]() { return load_compression_state(run, *history); };
  const std::int64_t turns = count_scope_turns(*history);

  std::expected<json::Json, std::string> result;
  if (*mode == Mode::Observe) {
    auto before = state->active_observations.size();
    auto outcome = run_compression_observer(pass(*state));
    if (!outcome) {
      return std::unexpected(
          record_failure(run, *state, turns, compression_event::OBSERVATION_FAILED, std::move(outcome.error())));
    }
    auto after = reload();
    if (!after) return std::unexpected(after.error());
    bool grew = after->active_observations.size() > before;
    std::string_view status = "skipped";
    std::string_view message;
    switch (*outcome) {
      case ObserverOutcome::NotNeeded: message = "No sealable raw context is available."; break;
      case ObserverOutcome::AlreadyObserved:
        status = grew || after->last_observed_output_sequence ? "completed" : "skipped";
        message = "Observation is already up to date.";
        break;
      case ObserverOutcome::NoObservations:
        message = "Observer ran on the sealable raw context, but found no durable observations.";
        break;
      case ObserverOutcome::Observed:
        status = "completed";
        message = grew ? "Observed raw context and updated memory." : "Observed raw context.";
        break;
    }
    result = build_compression_status_payload(input.thread_id, run, "observe", status, message, *after);
  } else if (*mode == Mode::Compress) {
    auto outcome = run_compression_observer(pass(*state));
    if (!outcome) {
      return std::unexpected(
          record_failure(run, *state, turns, compression_event::OBSERVATION_FAILED, std::move(outcome.error())));
    }
    std::string message = *outcome == ObserverOutcome::NotNeeded         ? "No older history to observe."
                          : *outcome == ObserverOutcome::AlreadyObserved ? "History is already observed."
                          : *outcome == ObserverOutcome::NoObservations  ? "No durable observations found."
                                                                         : "Observed older history.";
    auto observed = reload();
    if (!observed) return std::unexpected(observed.error());
    auto previous = reflection_id(*observed);
    if (!observed->active_observations.empty()) {
      if (auto reflected = run_compression_reflector(pass(*observed)); !reflected) {
        return std::unexpected(
            record_failure(run, *observed, turns, compression_event::REFLECTION_FAILED, std::move(reflected.error())));
      }
    }
    auto after = reload();
    if (!after) return std::unexpected(after.error());
    auto now_id = reflection_id(*after);
    bool changed = now_id && now_id != previous;
    if (changed) message += " Updated reflection.";
    bool completed =
        changed || *outcome == ObserverOutcome::AlreadyObserved || *outcome == ObserverOutcome::Observed;
    result = build_compression_status_payload(input.thread_id, run, "compress", completed ? "completed" : "skipped",
                                              message, *after);
  } else {
    if (state->active_observations.empty()) {
      result = build_compression_status_payload(input.thread_id, run, "reflect", "skipped",
                                                "No active observations to reflect.", *state);
    } else {
      auto previous = reflection_id(*state);
      if (auto reflected = run_compression_reflector(pass(*state)); !reflected) {
        return std::unexpected(
            record_failure(run, *state, turns, compression_event::REFLECTION_FAILED, std::move(reflected.error())));
      }
      auto after = reload();
      if (!after) return std::unexpected(after.error());
      auto now_id = reflection_id(*after);
      bool changed = now_id && now_id != previous;
      result = build_compression_status_payload(input.thread_id, run, "reflect", changed ? "completed" : "skipped",
                                                changed ? "Reflection completed." : "Reflection is already up to date.",
                                                *after);
    }
  }
  if (const auto& emit = streaming::projection_emitters().emit_thread) {
    if (auto failed = emit(input.thread_id)) {
      dev_logger::push_dev_log(
          dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
          fmt::format("Runtime compression manual projection update failed for thread {}: {}", input.thread_id,
                      *failed));
    }
  }
  return result;
}

}  // namespace zarvo::runtime::compression
