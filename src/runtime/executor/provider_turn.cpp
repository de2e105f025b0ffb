/*
 * Runs one model call of a claimed job from start to end. It loads the history, lets older items
 * be compressed into a memory text, builds the call from the run's stored configuration, sends it,
 * and turns the answer into the result the job loop works with. Stream events pass a size check
 * before they reach the shared streaming state, which also carries usage from one turn of the
 * attempt to the next. The order matters: blocks are reset before a turn, and flushing is closed
 * before the result or the error goes back.
 */
#include "runtime/executor/provider_turn.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "commands/agent/core/image_tools/edit_references.h"
#include "commands/agent/providers/model_settings_json.h"
#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/registry/provider_registry.h"
#include "json/members.h"
#include "logger/logger.h"
#include "runtime/compression/automatic_compression.h"
#include "runtime/compression/compression_state.h"
#include "runtime/compression/manual_compression.h"
#include "runtime/executor/prompt_injection.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/turn_history.h"
#include "runtime/prompt_debug/prompt_debug_snapshot.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/attachment_refs.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using json::Json;

// Only the function's name is required. Other members that are missing leave the tool's defaults
// in place, and "trusted" counts only when it is a real boolean.
std::optional<providers::Tool> read_tool(const Json& value) {
  const Json* function = json::find_present(value, "function");
  const std::string* name = function ? json::find_string(*function, "name") : nullptr;
  if (!name) return std::nullopt;
  providers::Tool tool;
  if (const std::string* type = json::find_string(value, "type")) tool.type = *type;
  tool.function.name = *name;
  if (const std::string* description = json::find_string(*function, "description")) tool.function.description = *description;
  if (const Json* parameters = json::find_present(*function, "parameters")) tool.function.parameters = *parameters;
  if (const std::string* server = json::find_string(value, "server_id")) tool.server_id = *server;
  if (const Json* trusted = json::find_present(value, "trusted"); trusted && trusted->is_boolean()) tool.trusted = trusted->get<bool>();
  return tool;
}

std::string provider_failure_text(const providers::ProviderFailure& failure) { return failure.message; }

// A streamed answer held to an answer's bounds as it arrives: the first event
// past one stops the call, and neither it nor any after it is handled. Judged
// only once whole, an answer of endless text would first be held whole, and
// one of endless tool calls would first have a preview of each call stored
// and shown.
class StreamedAnswerBounds {
 public:
  // Takes a token made for this one call, because passing a bound cancels it.
  explicit StreamedAnswerBounds(framework::CancellationToken call) : call_(std::move(call)) {}

  // False when `event` is not to be handled.
  bool admit(const providers::ProviderStreamEvent& event) {
    // Guards the counters and the failure, which the stream callback writes and the turn reads
    // through failure().
    std::lock_guard lock(mutex_);
    // Once a bound is passed the verdict is final, so events still in flight when the cancel goes
    // out are dropped.
    if (failure_) return false;
    const auto* call = std::get_if<providers::stream_event::ToolCallPending>(&event);
    // Answer text and thinking text share one byte count, and tool names are added to it below, so
    // splitting an answer among them gains no extra room.
    if (const auto* text = std::get_if<providers::stream_event::TextDelta>(&event)) text_bytes_ += text->text.size();
    if (const auto* thought = std::get_if<providers::stream_event::ThinkingDelta>(&event)) {
      text_bytes_ += thought->text.size();
    }
    if (call) text_bytes_ += call->name.size();
    // Reaching the limit exactly is still allowed; the first byte beyond it fails the answer.
    if (text_bytes_ > MAX_ANSWER_TEXT_BYTES) {
      failure_ = answer_too_large_text();
    } else if (call) {
      // Counted by id: an adapter may name one call more than once.
      call_ids_.insert(call->id);
      // Repeated ids do not grow the set, so only the distinct call after the last permitted one
      // fails. The event that tips the count is itself refused.
      if (call_ids_.size() > MAX_TOOL_CALLS_PER_ANSWER) failure_ = streamed_tool_calls_past_bound_text();
    }
    if (!failure_) return true;
    // Stops the transfer. The reason stays in failure_, since the adapter's caller would otherwise
    // see nothing but a cancelled call.
    call_.cancel();
    return false;
  }

  // The failure of the bound the answer passed, if it did.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  framework::CancellationToken call_;
  mutable std::mutex mutex_;
  std::size_t text_bytes_ = 0;
  std::unordered_set<std::string> call_ids_;
  std::optional<std::string> failure_;
};

}  // namespace

// A webhook of blanks counts as not configured.
bool remote_action_configured(const Json& snapshot) {
  const Json* action = json::find_present(snapshot, "remoteAction");
  const std::string* webhook = action ? json::find_string(*action, "webhook") : nullptr;
  return webhook && !util::trim_unicode(*webhook).empty();
}

// Only an explicit false in the settings turns streaming off; a missing or non-boolean value
// leaves the choice to the adapter. A run with a remote action does not stream even when the
// adapter could.
bool turn_streams(const Json& snapshot, bool adapter_streams) {
  if (const Json* settings = json::find_present(snapshot, "settings")) {
    if (const Json* enabled = json::find_present(*settings, "streamingEnabled"); enabled && enabled->is_boolean() &&
                                                                     !enabled->get<bool>()) {
      return false;
    }
  }
  return adapter_streams && !remote_action_configured(snapshot);
}

// The lists depend on the tools offered, so a model that cannot use attachment ids is not shown
// them. An image generation tool matches both tests and gets the attachment list first, then the
// image list.
std::optional<std::string> turn_reference_lists(const std::optional<std::vector<providers::Tool>>& tools,
                                                const std::vector<store::OutputItemRecord>& history) {
  if (!tools) return std::nullopt;
  // The tools that take attachment ids, and the one that edits images.
  static constexpr std::array<std::string_view, 9> ATTACHMENT_TAKERS{
      "execute",          "spawn_agent",       "zarvo_fs_read",        "zarvo_fs_write",
      "zarvo_fs_search",  "zarvo_agent_spawn", "zarvo_image_generate", "zarvo_python_execute",
      "zarvo_image_create_or_edit"};
  constexpr std::size_t ATTACHMENT_LIMIT = 12;
  constexpr std::size_t IMAGE_LIMIT = 8;
  const auto has = [&](auto&& pick) {
    return std::any_of(tools->begin(), tools->end(), [&](const providers::Tool& t) { return pick(t.function.name); });
  };
  std::vector<std::string> texts;
  // Drops missing and blank lists, so the join below never leaves a stray gap.
  const auto add = [&](std::optional<std::string> text) {
    if (!text) return;
    auto trimmed = util::trim_unicode(*text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  };
  if (has([](const std::string& name) {
        return std::find(ATTACHMENT_TAKERS.begin(), ATTACHMENT_TAKERS.end(), name) != ATTACHMENT_TAKERS.end();
      })) {
    add(commands::agent::core::image_tools::format_attachment_reference_list(history, ATTACHMENT_LIMIT));
  }
  if (has([](const std::string& name) { return name == "zarvo_image_generate"; })) {
    add(commands::agent::core::image_tools::format_image_reference_list(history, IMAGE_LIMIT));
  }
  if (texts.empty()) return std::nullopt;
  std::string joined = texts.front();
  for (std::size_t i = 1; i < texts.size(); ++i) joined += "\n\n" + texts[i];
  return joined;
}

// Builds the whole call from the snapshot without contacting the provider. Unusable tools and an
// unreadable assembly are passed over, while invalid model settings end the turn. The final
// message order is memory text, stable context, history, with the catalog just before the last
// user message.
std::expected<providers::ProviderCallConfig, std::string> build_turn_call(
    const store::RunRecord& run, std::string_view attempt_id, std::vector<providers::ChatMessage> messages,
    bool stream, const std::optional<std::string>& memory_prompt,
    const std::vector<store::OutputItemRecord>* history) {
  const Json& snapshot = run.config_snapshot;
  providers::ProviderCallConfig call;
  if (const std::string* model = json::find_string(snapshot, "model")) call.model = *model;
  if (const Json* tools = json::find_present(snapshot, "tools"); tools && tools->is_array() && !tools->empty()) {
    std::vector<providers::Tool> list;
    for (const Json& value : *tools) {
      // An entry without a function name is skipped, and the rest of the list is kept.
      if (auto tool = read_tool(value)) list.push_back(std::move(*tool));
    }
    // Left unset rather than empty when no entry could be read; the tool choice below relies on
    // that.
    if (!list.empty()) call.tools = std::move(list);
  }
  std::optional<store::RuntimePromptAssembly> assembly;
  if (const Json* stored = json::find_present(snapshot, "promptAssembly")) {
    // An assembly that cannot be read counts as absent, so no context is injected and the
    // snapshot's own system text is used.
    if (auto read = json::read<store::RuntimePromptAssembly>(*stored)) assembly = std::move(*read);
  }
  std::optional<std::string> references;
  if (history) references = turn_reference_lists(call.tools, *history);
  inject_prompt_assembly_context(messages, assembly, references);
  // Inserted after the assembly's context, so the memory text ends up ahead of the stable context
  // at the very front.
  if (memory_prompt && !util::trim_unicode(*memory_prompt).empty()) {
    messages.insert(messages.begin(), providers::ChatMessage{providers::ChatRole::RuntimeContext,
                                                             {providers::TextPart{*memory_prompt, std::nullopt}}});
  }
  call.messages = std::move(messages);
  // The turns of one attempt share this id, as it is the attempt's and not the turn's.
  call.request_id = std::string(attempt_id);
  std::optional<std::string> system;
  if (const std::string* text = json::find_string(snapshot, "system")) system = *text;
  call.system_prompt = resolve_static_system_prompt(system, assembly);
  if (const std::string* key = json::find_string(snapshot, "apiKey"); key && !key->empty()) call.api_key = *key;
  if (const Json* settings = json::find_present(snapshot, "settings")) {
    auto read = json::read<providers::ModelSettings>(*settings);
    // Failing here keeps a run from going out with default settings the user did not choose.
    if (!read) return std::unexpected(fmt::format("invalid model settings of run {}: {}", run.id, read.error()));
    call.options = std::move(*read);
  }
  // A tool choice goes along only when there are tools to choose from.
  if (const Json* choice = json::find_present(snapshot, "toolChoice"); choice && call.tools) call.tool_choice = *choice;
  call.conversation_id = run.conversation_id;
  call.stream = stream;
  return call;
}

// Translates the provider layer's events into those of the streaming layer, one for one. The last
// branch takes whatever is left and reads its usage and finish reason, so a new event type without
// those members fails to compile until it gets a branch of its own.
streaming::ProviderStreamEvent runtime_stream_event(const providers::ProviderStreamEvent& event) {
  namespace in = providers::stream_event;
  namespace out = streaming::event;
  return std::visit(
      [](const auto& e) -> streaming::ProviderStreamEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, in::TextDelta>) {
          return out::TextDelta{e.text};
        } else if constexpr (std::is_same_v<E, in::ThinkingStart>) {
          // An empty label becomes none, so that "no label" has one form downstream.
          return out::ThoughtStart{e.id, e.label.empty() ? std::nullopt : std::optional<std::string>(e.label)};
        } else if constexpr (std::is_same_v<E, in::ThinkingDelta>) {
          return out::ThoughtDelta{e.id, e.text};
        } else if constexpr (std::is_same_v<E, in::ThinkingEnd>) {
          return out::ThoughtEnd{e.id};
        } else if constexpr (std::is_same_v<E, in::ToolCallPending>) {
          return out::ToolCallPending{e.id, e.name, e.server_id};
        } else if constexpr (std::is_same_v<E, in::WebSearchStart>) {
          return out::WebSearchStart{e.id, e.query};
        } else if constexpr (std::is_same_v<E, in::WebSearchResults>) {
          std::vector<streaming::WebSearchSource> sources;
          for (const auto& s : e.sources) sources.push_back(streaming::WebSearchSource{s.url, s.title});
          return out::WebSearchResults{e.id, std::move(sources)};
        } else {
          return out::Complete{e.usage, std::string(providers::finish_reason_name(e.finish_reason))};
        }
      },
      event);
}

// Copies the usage under the lock, as stream events may be updating it.
std::optional<store::AttemptTokenUsage> snapshot_stream_usage(streaming::SharedStreamingState& shared) {
  std::lock_guard lock(shared.mutex);
  const auto& u = shared.state.usage;
  const auto& t = u.totals;
  // A finish reason alone makes the usage count as reported, even with every counter at zero.
  // Without one, a single positive counter is enough: 12 input tokens and nothing else still gives
  // a usage.
  if (!u.finish_reason && t.input_tokens <= 0 && t.output_tokens <= 0 && t.uncached_input_tokens <= 0 &&
      t.cache_creation_tokens <= 0 && t.cache_read_tokens <= 0 && t.cached_tokens <= 0) {
    return std::nullopt;
  }
  return u;
}

// Waits for the adapter and sorts the outcome into answer, failure or cancellation. The structured
// error is written to failure only when the provider call itself failed, so after a cancellation
// the caller finds it untouched.
std::expected<providers::ProviderResponse, std::string> await_provider_execution(
    providers::ProviderCallConfig call, const framework::AppHandle& app, const providers::ModelProvider& adapter,
    const framework::CancellationToken& token, providers::StreamEventCallback sink,
    std::optional<providers::ProviderError>* failure) {
  // The adapter aborts its transfer when the token fires; the answer of a
  // call that ended after the cancel is not used.
  auto answer = adapter.execute(std::move(call), app, token, std::move(sink)).await();
  // Checked before the answer, so a call that succeeded just as the token fired is still reported
  // as cancelled.
  if (token.is_cancelled()) return std::unexpected(std::string("provider execution cancelled"));
  if (!answer) {
    if (failure) *failure = answer.error().error;
    return std::unexpected(fmt::format("provider execution failed: {}", provider_failure_text(answer.error())));
  }
  return std::move(*answer);
}

// Returns the function the job loop calls once per turn. It captures the app handle by reference,
// so the handle must outlive it; the streaming state and the failure note are shared, so the
// caller can read usage and retry facts after a failed turn.
std::function<std::expected<ProviderTurnResult, std::string>(const store::RunRecord&,
                                                             const framework::CancellationToken&)>
make_provider_turn(const framework::AppHandle& app, const ClaimedJob& job,
                   std::shared_ptr<streaming::SharedStreamingState> state,
                   std::shared_ptr<ProviderFailureNote> failure_note) {
  // Created here and not inside the function, so that every turn of the attempt works on the same
  // state.
  if (!state) state = std::make_shared<streaming::SharedStreamingState>();
  if (!failure_note) failure_note = std::make_shared<ProviderFailureNote>();
  // A copy of the claim, so the returned function does not depend on the job reference staying
  // valid.
  const streaming::ClaimedJob claim{job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};
  return [&app, state, failure_note, claim](const store::RunRecord& run, const framework::CancellationToken& token)
             -> std::expected<ProviderTurnResult, std::string> {
    // A new turn writes a new output item; the attempt's usage carries on.
    streaming::reset_streaming_blocks(*state);
    // Cleared first, so a turn that fails before reaching the provider does not leave an earlier
    // call's error to be read as its own.
    failure_note->set(std::nullopt);
    auto kind = infer_provider_kind(run.config_snapshot);
    if (!kind) {
      return std::unexpected(
          fmt::format("unable to resolve provider for model {}", run.config_snapshot.value("model", std::string())));
    }
    // Loaded whole: compression and the reference lists need all of it, though only the live tail
    // is sent as messages.
    auto history = compression::load_history_output_items(run);
    if (!history) return std::unexpected(history.error());
    const auto kind_byte = static_cast<std::uint8_t>(*kind);
    // Older history the observer has sealed reaches the model as its memory
    // text, not item by item.
    auto compressed = compression::run_automatic_compression(*history, run, run.config_snapshot, token,
                                                             compression::provider_compression_model(app, kind_byte));
    if (!compressed) return std::unexpected(compressed.error());
    auto messages = history_items_to_provider_messages(
        run, compression::live_tail_items(*history, compressed->state.last_observed_output_sequence,
                                                                  run.initiating_message_id));
    // Needed by the image preparation below, and asked for on every turn, so a missing folder
    // fails even a turn without images.
    auto data_dir = app.app_data_dir();
    if (!data_dir) return std::unexpected(fmt::format("failed to resolve app data dir for attachment: {}", data_dir.error()));
    if (auto prepared = prepare_image_attachments_for_provider(*data_dir, *kind, messages); !prepared) {
      return std::unexpected(prepared.error());
    }

    // Whether the call streams depends on the adapter the call selects.
    auto call = build_turn_call(run, claim.attempt_id, std::move(messages), false, compressed->memory_prompt,
                                &*history);
    if (!call) return std::unexpected(call.error());
    // The call was built as non-streaming only to select an adapter and ask it; the flag set below
    // is the one that is sent.
    const bool stream =
        turn_streams(run.config_snapshot, providers::provider_for_kind(kind_byte, *call).supports_streaming());
    call->stream = stream;
    // Taken once the stream flag is settled and before the call goes out, so the snapshot shows
    // the request even if the call then fails. Without an open database it is skipped.
    if (auto db = store::kept_runtime_database()) {
      prompt_debug::record_provider_request_debug(
          **db, claim, prompt_debug::build_prompt_debug_snapshot(kind_byte, *call, &compressed->state));
    }

    bool fallback_reset = false;
    providers::StreamEventCallback sink;
    // The call's own token: the run's cancels it, and so does a streamed
    // answer that passes a bound of an answer, which then fails the turn.
    const framework::CancellationToken call_token;
    // The link goes one way: cancelling the run stops the call, but a passed bound stops the call
    // without cancelling the run. It lives to the end of the turn and so covers the plain retry
    // too.
    const framework::ScopedCancelCallback linked(&token, [call_token] { call_token.cancel(); });
    auto bounds = std::make_shared<StreamedAnswerBounds>(call_token);
    // Without streaming the sink stays empty, which also rules out the fallback below.
    if (stream) {
      streaming::StreamEventContext context{claim, run, state};
      sink = providers::make_stream_callback([context, bounds](const providers::ProviderStreamEvent& event) {
        // The check comes before the handling, so a refused event is neither stored nor shown.
        if (bounds->admit(event)) streaming::handle_provider_stream_event(context, runtime_stream_event(event));
      });
    }
    const auto& adapter = providers::provider_for_kind(kind_byte, *call);
    std::optional<providers::ProviderError> failure;
    // Passes a copy of the call, because the fallback and the attachment repair below still need
    // the original.
    auto answer = await_provider_execution(*call, app, adapter, call_token, sink, &failure);
    const auto past_bound = bounds->failure();
    // Cancelling over a bound makes the call come back as cancelled. The text is replaced here so
    // that the turn counts as a failure and not as a cancellation by the user, unless the run
    // really was cancelled.
    if (past_bound && !token.is_cancelled()) {
      answer = std::unexpected(fmt::format("provider execution failed: {}", *past_bound));
      failure.reset();
    }
    // A custom connection whose answer could not be read as a stream is asked
    // again without streaming. Any other failure (a refusal, a rate limit, a
    // server error, a silence, a cut-off stream) would only be met again, or
    // doubled: it is left to the attempt's retry.
    if (!answer && *kind == commands::ai::ProviderKind::Custom && sink && !past_bound && failure &&
        failure->stream_format && !token.is_cancelled()) {
      logger::log_warning(logger::LogType::System,
                          fmt::format("Runtime custom provider streaming failed for run {} / attempt {}. Falling back "
                                      "to non-streaming: {}",
                                      run.id, claim.attempt_id, answer.error()));
      // Ends the failed stream's flushing before the plain call starts.
      streaming::close_streaming_flush_state(*state, false);
      auto plain = *call;
      plain.stream = false;
      failure.reset();
      // The adapter is selected again from the changed call, and no sink is passed, so this answer
      // arrives whole.
      answer = await_provider_execution(plain, app, providers::provider_for_kind(kind_byte, plain), call_token, nullptr,
                                        &failure);
      // Set only when the plain call succeeded; if it failed too, its error is the one noted and
      // returned below.
      fallback_reset = answer.has_value();
    }
    // Kept for the retry decision, which needs the structured error and not just the text returned
    // here.
    if (!answer) failure_note->set(std::move(failure));
    // No flush may land after this: the finalize that follows (success,
    // failure or cancel) writes the turn's item itself.
    streaming::close_streaming_flush_state(*state, true);
    if (!answer) return std::unexpected(answer.error());

    ProviderTurnResult result;
    // Asked before the parts are moved out of the answer on the next line.
    result.tool_calls = answer->has_tool_calls();
    result.message.content = std::move(answer->parts);
    give_tool_calls_distinct_ids(result.message.content);
    // Image references and interpreter links of the final answer point at
    // what the turn's tools produced.
    if (!result.tool_calls) streaming::repair_final_attachments(result.message.content, call->messages);
    {
      // Held only for the copies, because snapshot_stream_usage below takes the same mutex.
      std::lock_guard lock(state->mutex);
      result.output_item_id = state->state.output_item_id;
      result.blocks = state->state.list.blocks;
    }
    result.usage = snapshot_stream_usage(*state);
    // Tested first, so a fallback answer that asks for tools does not go through the step that
    // finishes streamed tool calls.
    if (fallback_reset) {
      // The failed stream's partial text must not be mistaken for the answer.
      result.blocks.clear();
      result.fallback_reset = true;
    } else if (!result.tool_calls) {
      // A turn that did not stream cannot claim this, so its blocks are not taken as rebuildable
      // from the journal.
      result.journal_rebuilds_blocks = stream && streaming::journal_rebuilds_blocks(*state);
    } else {
      // The item id and blocks of this step replace the copies made above. An error here fails the
      // turn even though the model answered, so no tools run on its account.
      auto retained = streaming::finish_streamed_tool_call_output(claim, run, *state);
      if (!retained) return std::unexpected(retained.error());
      result.output_item_id = std::move(retained->output_item_id);
      result.blocks = std::move(retained->blocks);
    }
    return result;
  };
}

}  // namespace zarvo::runtime::executor
