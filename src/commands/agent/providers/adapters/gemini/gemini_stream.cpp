/*
 * Carries one streamed Gemini call from the HTTP request to a finished answer or a failure. Event
 * names are first brought to one vocabulary and then dispatched; deltas go to the callback and the
 * page as they arrive and are also collected per content index. A block's stop completes its tool
 * call, and the interaction's completion supplies the finish reason, the usage and any text or
 * calls that were not streamed. The result is built last and only once, because building it moves
 * the collected text and calls away.
 */
#include "commands/agent/providers/adapters/gemini/gemini_stream.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_answer.h"
#include "commands/agent/providers/adapters/gemini/gemini_errors.h"
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"
#include "commands/agent/providers/adapters/gemini/gemini_search.h"
#include "commands/agent/providers/adapters/gemini/gemini_stream_stats.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

// The first key present decides, and a value that is not an unsigned number counts as 0. Events
// without an index therefore share block 0.
std::uint64_t gemini_content_index(const Json& event) {
  for (std::string_view key : {"index", "step_index", "stepIndex", "output_index"})
    if (const Json* v = find_member(event, key)) return json_uint(*v).value_or(0);
  return 0;
}

// Gives step events the names and the shape of content events, so the handlers read one form.
// Names already in that form pass through, and a missing "event_type" gives an empty name, which
// is later counted as unknown.
std::string normalize_gemini_event(Json& event) {
  const std::string* t = find_string(event, "event_type");
  // Copied, because t points into the event that is changed below.
  std::string type = t ? *t : std::string();
  if (type == "step.start") {
    // The right side of the assignment is evaluated first, so the step is copied before the new
    // member is inserted and step could dangle.
    if (const Json* step = find_member(event, "step")) event["content"] = Json(*step);
    return "content.start";
  }
  if (type == "step.delta") return "content.delta";
  if (type == "step.stop") return "content.stop";
  if (type == "interaction.created") return "interaction.start";
  if (type == "interaction.completed") return "interaction.complete";
  return type;
}

namespace {

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A missing or unfamiliar status is Other, not an error; only "failed" makes on_message fail the
// call.
FinishReason finish_from_status(const std::string* status) {
  if (!status) return FinishReason::Other;
  if (*status == "complete" || *status == "completed") return FinishReason::Stop;
  if (*status == "requires_action") return FinishReason::ToolCalls;
  if (*status == "failed") return FinishReason::Error;
  if (*status == "cancelled") return FinishReason::Cancelled;
  return FinishReason::Other;
}

// State of one streamed interaction. The app handle, request id and callback are held by reference
// and must outlive it. The expected order is start(), on_message() per message, then finish()
// unless a message has already produced a failure.
class GeminiStream {
 public:
  GeminiStream(const framework::AppHandle& app, const std::string& request_id, const StreamEventCallback& on_event)
      : app_(app),
        request_id_(request_id),
        req_(short_request_id(request_id)),
        on_event_(on_event),
        emitter_{request_id, app, ErrorProvider::Gemini, ErrorTransport::Stream, true},
        logging_(provider_log_enabled()) {}

  const StreamEmitter& emitter() const { return emitter_; }
  std::uint64_t delta_count() const { return delta_count_; }
  // Unreadable messages and "[DONE]" count too, so zero means that nothing arrived at all.
  std::uint64_t message_count() const { return message_count_; }
  Clock::time_point started_at() const { return started_at_; }
  // The interaction's completion (or "[DONE]") arrived: the answer is whole.
  bool end_marker_seen() const { return end_marker_seen_; }

  // A message's data; a failure ends the call.
  std::optional<ProviderResult> on_message(const std::string& data) {
    ++message_count_;
    auto parsed = providers::parse_peer_json(data);
    if (!parsed) {
      // The marker is not JSON, so it is recognized where parsing fails. Other unreadable data is
      // recorded and skipped, and the stream goes on.
      if (util::trim_unicode(data) == "[DONE]") {
        log(DevLogLevel::Debug, "[Gemini] Received [DONE] marker - stream complete");
        end_marker_seen_ = true;
      } else {
        ++stats_.parse_failures;
        stats_.error_events.push_back("Parse error: " + parsed.error());
        log(DevLogLevel::Warn,
            fmt::format("[Gemini] Failed to parse SSE data: {} - raw: {}", parsed.error(), first_chars(data, 200)));
      }
      return std::nullopt;
    }
    Json& event = *parsed;
    // Only an error that is there fails the stream: a null one beside the
    // content says there is none.
    if (json::find_present(event, "error")) return api_error(event);
    std::string type = normalize_gemini_event(event);
    // Sampled after normalizing, so a "step.start" appears with its added "content" member.
    sample_.add(compact_json(event));
    ++stats_.parse_successes;
    if (type == "interaction.start") on_interaction_start(event);
    else if (type == "interaction.status_update") {
      const std::string* status = find_string(event, "status");
      log(DevLogLevel::Debug, fmt::format("[Gemini] Status update: {}", status ? *status : std::string("unknown")));
    } else if (type == "content.start") on_content_start(event);
    else if (type == "content.delta") on_content_delta(event);
    else if (type == "content.stop") on_content_stop(event);
    else if (type == "interaction.complete") {
      // Sets finish_reason_, which the test below relies on.
      on_complete(event);
      // A failed interaction is no answer, whatever text came before: it
      // fails with its own error, as an error event does.
      if (finish_reason_ == FinishReason::Error) {
        // The interaction's own error is preferred. Without one the event itself is passed, and
        // api_error uses a general message if it can read none from it.
        const Json* interaction = find_member(event, "interaction");
        return api_error(interaction && json::find_present(*interaction, "error") ? *interaction : event);
      }
    } else {
      ++stats_.unknown_event_count;
      if (!type.empty() && logging_)
        log(DevLogLevel::Debug, fmt::format("[Gemini] Unknown event type: {} - data: {}", type,
                                            first_chars(compact_json(event), 500)));
    }
    return std::nullopt;
  }

  // The end of the stream: the answer, or a failure the page hears of.
  ProviderResult finish() {
    auto now = Clock::now();
    std::optional<std::uint64_t> ttft;
    // Stays empty when no delta came, so the log can tell that from a delay of zero.
    if (first_delta_at_) ttft = ms_between(started_at_, *first_delta_at_);
    auto total = ms_between(started_at_, now);
    std::string payload;
    // Has to come before build_response, which takes the text and the calls by move.
    if (logging_)
      payload = compact_json(gemini_stream_summary_json(
          {accumulated_text_, function_calls_, finish_reason_, usage_, stats_, total, ttft, sample_}));
    dev_logger::dev_log_stream_complete(request_id_, "gemini", "gemini", ttft, delta_count_, total,
                                        gemini_finish_text(finish_reason_), usage_.output_tokens,
                                        std::optional<std::string_view>(payload));
    // Still open when no thought block was stopped after the last thought, or when the completion
    // itself brought the thinking. The end has to reach the callback before Completion.
    if (thinking_id_) {
      auto id = std::move(*thinking_id_);
      // A moved-from optional still holds a value, so without the reset the thinking would go on
      // counting as open.
      thinking_id_.reset();
      send(stream_event::ThinkingEnd{std::move(id)});
    }
    std::optional<std::string> signature;
    // The map is ordered, so the signature of the lowest content index wins; the completion's
    // signature is used only when no block has one.
    for (const auto& [index, block] : blocks_)
      if (block.block_signature) {
        signature = block.block_signature;
        break;
      }
    if (!signature) signature = completion_signature_;
    // The answer is built before the page hears the stream is done: an
    // answer with no content ends with an error event instead.
    auto built = build_response(std::move(function_calls_), std::move(accumulated_text_), std::move(signature));
    if (!built) {
      // If the error event cannot be sent either, that failure is returned in place of the
      // original one.
      if (auto sent = emitter_.emit_stream_error(provider_server_error(built.error())); !sent)
        return std::unexpected(ProviderFailure(sent.error()));
      return std::unexpected(ProviderFailure(built.error()));
    }
    (void)emit_text_done(app_, request_id_, finish_reason_, usage_);  // a failed page event is ignored
    send(stream_event::Completion{usage_, finish_reason_});
    return std::move(*built);
  }

  // Restarts the clock after the client and the request have been set up, so the measured times
  // leave that out.
  void start() { started_at_ = Clock::now(); }

 private:
  // The text is built before the check, so callers test logging_ themselves where building it is
  // costly.
  void log(DevLogLevel level, std::string title) const {
    if (logging_) log_provider(level, std::move(title));
  }
  // Does nothing without a callback; page events go through separate calls and are not affected.
  void send(ProviderStreamEvent event) const {
    if (on_event_) (*on_event_)(event);
  }
  void page_text(const std::string& text) { (void)emit_text_chunk(app_, request_id_, text); }

  // Reports an error found inside the running stream: the page gets the message as a chunk and
  // then the classified error as an event, while the caller gets a failure with a prefixed text.
  ProviderResult api_error(const Json& event) {
    auto err = parse_gemini_api_error(event).value_or(GeminiApiError{std::string(unknown_gemini_error), {}, {}, {}});
    log_provider(DevLogLevel::Error,
                 fmt::format("[Gemini] API error in stream: code={} status={} message={} details={}",
                             err.code.value_or("<missing>"), err.status.value_or("<missing>"), err.message,
                             truncate_preview(json_text_or_null(err.details), 4000)));
    // The error came within the stream and has no HTTP status of its own, so 0 is passed.
    auto error = classify_gemini_error(0, err);
    (void)emitter_.emit_stream_chunk(err.message);
    if (auto sent = emitter_.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    ProviderFailure failure(std::move(error));
    failure.message = "Gemini API error: " + err.message;
    return std::unexpected(std::move(failure));
  }

  void on_interaction_start(const Json& event) {
    ++stats_.interaction_start_count;
    if (const Json* interaction = find_member(event, "interaction")) {
      const std::string* s = find_string(*interaction, "status");
      std::string status = s ? *s : std::string("unknown");
      // An odd status is only recorded; the stream continues. A missing one reads as "unknown" and
      // is recorded too.
      if (status != "complete" && status != "in_progress") {
        stats_.error_events.push_back("Unexpected status: " + status);
        log(DevLogLevel::Warn,
            fmt::format("[Gemini] Unexpected interaction status: {} - full data: {}", status, compact_json(event)));
      }
    }
    log(DevLogLevel::Debug, "[Gemini] Stream started");
  }

  // Opens the thinking on the first piece of text and reuses the open id until it is closed. The
  // id depends only on the request, so thinking that starts again after an end carries the same
  // id.
  std::string new_thinking_text(const std::string& text) {
    if (!thinking_id_) {
      thinking_id_ = "gemini-thinking-" + request_id_;
      send(stream_event::ThinkingStart{*thinking_id_, "Thinking"});
    }
    send(stream_event::ThinkingDelta{*thinking_id_, text});
    return text;
  }

  void count_text(const std::string& text) {
    ++stats_.text_deltas;
    // Sizes are in bytes of UTF-8, not in characters.
    stats_.total_text_bytes += text.size();
    stats_.largest_chunk_bytes = std::max<std::uint64_t>(stats_.largest_chunk_bytes, text.size());
    if (!stats_.first_text_delta_ms) stats_.first_text_delta_ms = ms_between(started_at_, Clock::now());
  }

  void on_content_start(const Json& event) {
    ++stats_.content_start_count;
    auto index = gemini_content_index(event);
    const Json* content = find_member(event, "content");
    const std::string* t = content ? find_string(*content, "type") : nullptr;
    std::optional<std::string> type = t ? std::optional<std::string>(*t) : std::nullopt;
    if (logging_)
      log(DevLogLevel::Debug, fmt::format("[Gemini] content.start - index={} type={} full_data={}", index,
                                          debug_optional_text(type), first_chars(compact_json(event), 500)));
    // Creates the block, or reuses it when the index starts again: the type is replaced, but text
    // collected earlier stays.
    auto& block = blocks_[index];
    block.block_type = type;
    if (type == "function_call") {
      const Json* source = content ? content : find_member(event, "step");
      if (auto call = parse_function_call(source ? *source : Json())) {
        block.pending_call = std::move(*call);
        // A new call on a used index may be reported again; without this the guard in
        // on_content_stop would swallow it.
        block.call_reported = false;
      }
    }
    if (type == "google_search_result") {
      log(DevLogLevel::Info, "[Gemini] Detected google_search_result output in content.start");
      // Announced once per stream, so later search blocks send their results under the same id.
      if (!search_started_) {
        search_started_ = true;
        search_id_ = new_gemini_search_id();
        send(stream_event::WebSearchStart{*search_id_, ""});
      }
    }
  }

  void on_content_delta(const Json& event) {
    ++stats_.content_delta_count;
    auto index = gemini_content_index(event);
    const Json* delta = find_member(event, "delta");
    if (logging_ && delta && !delta->contains("text")) {
      const std::string* dt = find_string(*delta, "type");
      if (!dt || *dt != "thought_summary")
        log(DevLogLevel::Debug, fmt::format("[Gemini] content.delta (non-text) - index={} delta={}", index,
                                            first_chars(compact_json(*delta), 1000)));
    }
    // A delta whose start never came still gets a block. Its text is kept, but the steps that
    // depend on the block type are skipped.
    auto& block = blocks_[index];
    // Any delta counts, including thoughts and call arguments, so the time to the first delta can
    // be shorter than the time to the first text.
    if (!first_delta_at_) first_delta_at_ = Clock::now();
    ++delta_count_;
    // Lets an event without "delta" run through the collectors without a null check at each call.
    static const Json null_value;
    const Json& source = delta ? *delta : null_value;

    std::vector<std::string> texts;
    // Each fragment is stored for its block and for the whole answer before it is sent, so the
    // stored text is never behind what the page shows.
    collect_text_fragments(source, texts);
    for (const auto& text : texts) {
      count_text(text);
      block.answer_text += text;
      accumulated_text_ += text;
      send(stream_event::TextDelta{text});
      page_text(text);
    }

    std::vector<std::string> thoughts;
    std::optional<std::string> signature;
    collect_thought_texts(source, thoughts, signature);
    // A later signature replaces an earlier one of the same block.
    if (signature) block.block_signature = signature;
    for (const auto& thought : thoughts) {
      if (thought.empty()) continue;
      ++stats_.thought_deltas;
      stats_.total_thought_bytes += thought.size();
      if (!stats_.first_thought_delta_ms) stats_.first_thought_delta_ms = ms_between(started_at_, Clock::now());
      block.thought_text += thought;
      // Without a callback no thinking is opened, so no ThinkingEnd is owed later.
      if (on_event_) new_thinking_text(thought);
    }

    std::vector<GeminiFunctionCall> calls;
    collect_function_calls(source, calls);
    // A block holds one call, so only the last call of a delta is used: the first delta with one
    // sets it, later ones are merged into it.
    if (!calls.empty()) {
      ++stats_.function_call_deltas;
      if (!block.pending_call) block.pending_call = std::move(calls.back());
      else merge_function_call(*block.pending_call, calls.back());
    }
    if (block.block_type == "function_call" && delta && delta->is_object() && delta->contains("arguments")) {
      ++stats_.function_call_deltas;
      // Pieces are applied only once a call is known. The buffer lives in the block, because
      // arguments may be spread over several deltas until the stop finishes them.
      if (block.pending_call)
        apply_function_call_arguments_delta(*block.pending_call, block.argument_buffer, (*delta)["arguments"]);
    }
    if (block.block_type == "google_search_result" && delta) {
      if (logging_)
        log(DevLogLevel::Debug, "[Gemini] google_search_result delta FULL: " + first_chars(compact_json(*delta), 5000));
      // The latest delta with one of these members replaces the earlier data; others leave it
      // untouched.
      if (delta->is_object() && (delta->contains("result") || delta->contains("groundingChunks")))
        block.search_data = *delta;
    }
  }

  void on_content_stop(const Json& event) {
    ++stats_.content_end_count;
    auto index = gemini_content_index(event);
    if (logging_)
      log(DevLogLevel::Debug, fmt::format("[Gemini] content.stop - index={} full_data={}", index,
                                          first_chars(compact_json(event), 1000)));
    auto it = blocks_.find(index);
    // A stop for an index never seen is ignored; using find instead of [] keeps it from creating
    // an empty block.
    if (it == blocks_.end()) return;
    auto& block = it->second;
    // The arguments must be finished before the call is copied into function_calls_ below.
    if (block.pending_call) finish_function_call_arguments(*block.pending_call, block.argument_buffer);
    // Stops of other block types leave the thinking open; finish() closes it if no thought block
    // does.
    if (block.block_type == "thought" && thinking_id_) {
      auto id = std::move(*thinking_id_);
      thinking_id_.reset();
      send(stream_event::ThinkingEnd{std::move(id)});
    }
    if (block.block_type == "google_search_result") on_search_stop(block);
    // One block yields one call: a repeated stop for the same index must not
    // run the tool twice.
    if (block.pending_call && !block.call_reported) {
      function_calls_.push_back(*block.pending_call);
      block.call_reported = true;
    }
  }

  void on_search_stop(const GeminiContentBlock& block) {
    log(DevLogLevel::Info, "[Gemini] google_search_result content.stop - accumulated delta data: " +
                               debug_optional_text(json_preview_text(block.search_data)));
    if (!block.search_data) return;
    const Json* results = nullptr;
    // The first member present is taken even when it is not an array, in which case the check
    // below logs the keys and gives up.
    for (std::string_view key : {"result", "results", "groundingChunks"})
      if ((results = find_member(*block.search_data, key))) break;
    if (!results || !results->is_array()) {
      log(DevLogLevel::Warn,
          "[Gemini] No results array found. Available keys: " + debug_text_list(object_keys(*block.search_data)));
      return;
    }
    if (logging_)
      for (std::size_t i = 0; i < results->size(); ++i)
        log(DevLogLevel::Debug,
            fmt::format("[Gemini] Result item {}: {}", i, first_chars(compact_json((*results)[i]), 500)));
    auto sources = collect_grounding_chunk_sources(*results);
    log(DevLogLevel::Info, fmt::format("[Gemini] Extracted {} web search sources from content.stop", sources.size()));
    if (sources.empty()) {
      log(DevLogLevel::Warn,
          fmt::format("[Gemini] No sources extracted from {} result items - check structure", results->size()));
    } else if (search_id_) {
      send(stream_event::WebSearchResults{*search_id_, std::move(sources)});
    }
  }

  // The stored search id, or a new one announced with `query` (not stored).
  std::string ensure_search_id(const std::string& query) {
    if (search_id_) return *search_id_;
    auto id = new_gemini_search_id();
    send(stream_event::WebSearchStart{id, query});
    return id;
  }

  // Closes the books on the interaction: finish reason and usage first, then whatever the deltas
  // did not deliver, then the web sources. Streamed text and calls take precedence over those
  // repeated in the completion.
  void on_complete(const Json& event) {
    ++stats_.interaction_complete_count;
    end_marker_seen_ = true;
    if (logging_)
      log(DevLogLevel::Debug, "[Gemini] interaction.complete FULL DATA: " + first_chars(compact_json(event), 5000));
    const Json* member = find_member(event, "interaction");
    // The fields may stand under "interaction" or on the event itself; outputs, status and usage
    // are looked for in the first and then in the second.
    const Json& interaction = member ? *member : event;
    auto outputs = collect_interaction_outputs(interaction);
    if (outputs.empty()) outputs = collect_interaction_outputs(event);
    if (logging_) {
      std::string summary = "NO outputs or steps!";
      if (!outputs.empty()) {
        auto d = describe_output_items(outputs);
        std::string joined;
        for (std::size_t i = 0; i < d.size(); ++i) joined += (i ? ", " : "") + d[i];
        summary = fmt::format("{} output items: [{}]", outputs.size(), joined);
      }
      log(DevLogLevel::Info, fmt::format("[Gemini] [req={}] interaction.complete - {} | accumulated_text_len={} | "
                                         "tool_calls={}",
                                         req_, summary, accumulated_text_.size(), function_calls_.size()));
    }
    const std::string* status = find_string(interaction, "status");
    if (!status) status = find_string(event, "status");
    finish_reason_ = finish_from_status(status);
    usage_ = gemini_usage_from_response(interaction);
    // Zero for both counts is taken as usage missing from the interaction, so the event is read
    // instead.
    if (usage_.input_tokens == 0 && usage_.output_tokens == 0) usage_ = gemini_usage_from_response(event);
    log_gemini_cache_metrics(request_id_, usage_);

    if (!outputs.empty()) {
      auto out = extract_interaction_output(outputs);
      // Used only when no text was streamed, since the page would otherwise show the answer twice.
      if (accumulated_text_.empty() && !out.text.empty()) {
        // Text that arrives whole counts as a single delta, so the timing and the counters are
        // filled in here as well.
        if (!first_delta_at_) first_delta_at_ = Clock::now();
        ++delta_count_;
        count_text(out.text);
        accumulated_text_ += out.text;
        send(stream_event::TextDelta{out.text});
        page_text(out.text);
      }
      // Streamed calls win as a whole; adding these to them could run a tool twice.
      if (function_calls_.empty() && !out.function_calls.empty()) function_calls_ = out.function_calls;
      if (!completion_signature_) completion_signature_ = out.signature;
      // Leaves the thinking open on purpose of order: finish() sends its end before Completion.
      if (!out.thinking.empty() && on_event_) new_thinking_text(out.thinking);
    }
    if (const Json* gm = find_member(interaction, "groundingMetadata")) {
      if (logging_) log(DevLogLevel::Debug, "[Gemini] Found groundingMetadata on interaction: " + first_chars(compact_json(*gm), 2000));
      if (const Json* chunks = find_member(*gm, "groundingChunks"); chunks && chunks->is_array()) {
        // This is the strict reader, so only chunks with a string "uri" under "web" count. With
        // none, no search is announced.
        auto sources = collect_grounding_web_sources(*chunks);
        if (!sources.empty()) {
          auto id = ensure_search_id(grounding_query(*gm));
          log(DevLogLevel::Info,
              fmt::format("[Gemini] Emitting WebSearchResults from groundingMetadata with {} sources", sources.size()));
          send(stream_event::WebSearchResults{id, std::move(sources)});
        }
      }
    }
    if (!outputs.empty()) {
      log(DevLogLevel::Debug, fmt::format("[Gemini] interaction.complete - found {} output items", outputs.size()));
      auto sources = extract_web_search_sources(outputs);
      log(DevLogLevel::Debug, fmt::format("[Gemini] Web search sources extracted: {}, web_search_id: {}", sources.size(),
                                          debug_optional_text(search_id_)));
      if (!sources.empty()) {
        // Output items supply no query here, so a search that was not announced before starts with
        // an empty one.
        auto id = ensure_search_id("");
        log(DevLogLevel::Info,
            fmt::format("[Gemini] Emitting WebSearchResults with {} sources for id={}", sources.size(), id));
        send(stream_event::WebSearchResults{id, std::move(sources)});
      }
    } else {
      log(DevLogLevel::Debug, "[Gemini] interaction.complete - no outputs or steps found");
    }
  }

  const framework::AppHandle& app_;
  const std::string& request_id_;
  std::string req_;
  const StreamEventCallback& on_event_;
  StreamEmitter emitter_;
  bool logging_;

  std::string accumulated_text_;
  std::vector<GeminiFunctionCall> function_calls_;
  TokenUsageProjection usage_{0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Used by finish() only when no block carried a signature.
  std::optional<std::string> completion_signature_;
  // Keyed by content index: a server-sent index never sizes an allocation.
  std::map<std::uint64_t, GeminiContentBlock> blocks_;
  std::optional<std::string> search_id_;
  bool search_started_ = false;
  // Holds a value exactly while a ThinkingStart still waits for its ThinkingEnd.
  std::optional<std::string> thinking_id_;
  Clock::time_point started_at_ = Clock::now();
  std::optional<Clock::time_point> first_delta_at_;
  std::uint64_t delta_count_ = 0;
  std::uint64_t message_count_ = 0;
  // Set by on_complete; a stream that ends on "[DONE]" alone keeps Other.
  FinishReason finish_reason_ = FinishReason::Other;
  bool end_marker_seen_ = false;
  GeminiStreamDiagnostics stats_;
  RawChunkSample sample_;
};

}  // namespace

// Sets up the client and the request, then lets the drive loop feed a GeminiStream through
// Handler. Failures after the request is set up go through fail_reported or the stream itself, so
// the page hears of them as well as the caller.
ProviderResult stream_gemini_interaction(const framework::AppHandle& app, const std::string& url,
                                         const std::string& api_key, const Json& body, const std::string& request_id,
                                         const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event, GeminiStreamTimings timings) {
  GeminiStream stream(app, request_id, on_event);
  const StreamEmitter& emitter = stream.emitter();
  auto client = net::HttpClient::create(provider_client_options(std::chrono::seconds(30), std::chrono::seconds(600)));
  if (!client) return std::unexpected(ProviderFailure(client.error().message));
  if (provider_log_enabled()) {
    const Json* format = find_member(body, "response_format");
    log_provider(DevLogLevel::Info,
                 fmt::format("[Gemini] Streaming transport diagnostics req={} structured_output={} "
                             "api_revision_header={} response_mime_type_present={} response_format_preview={}",
                             request_id, format != nullptr, gemini_api_revision,
                             body.is_object() && body.contains("response_mime_type"),
                             truncate_preview(format ? compact_json(*format) : "null", 3000)));
  }
  log_gemini_wire_request("stream-send", request_id, url, true, body);
  // The token goes to the transfer itself: a cancel aborts a wait at once.
  auto reader = build_stream_request_with_auth(*client, url, stream_auth::GoogApiKeyHeader{api_key}, body,
                                               gemini_revision_headers(), cancel);
  if (!reader) {
    // The page gets a short fixed message, while the returned failure carries the reader's own
    // error text.
    if (auto sent = emitter.emit_stream_error(provider_transport_error("Connection to Gemini API failed")); !sent)
      return std::unexpected(ProviderFailure(sent.error()));
    return std::unexpected(ProviderFailure("SSE setup failed: " + reader.error()));
  }
  stream.start();
  // Sends the error to the page and returns it as a failure whose text may differ from the error's
  // own message.
  auto fail_reported = [&](ProviderError error, std::string text) -> ProviderResult {
    if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
    ProviderFailure failure(std::move(error));
    failure.message = std::move(text);
    return std::unexpected(std::move(failure));
  };

  // Connects the drive loop to the stream. A message that fails the call is kept in failed and
  // answered with Finish; finish() then hands it over, so it may be called only after such a
  // message. A regular end goes through on_end and builds the answer.
  struct Handler {
    GeminiStream& stream;
    decltype(fail_reported)& fail_reported_fn;
    const std::string& request_id;
    const Json& body;
    std::optional<ProviderResult> failed{};

    StreamStepResult on_message(const std::string& data) {
      failed = stream.on_message(data);
      return failed ? StreamStep::Finish : StreamStep::Continue;
    }
    ProviderResult finish() { return std::move(*failed); }
    ProviderResult on_end() { return stream.finish(); }

    ProviderResult on_failure(const net::SseError& failure) {
      auto error = provider_error_from_stream_error(failure);
      // A stream that closes before the interaction completes was cut off: its
      // text is only the start of an answer, and the attempt is worth another.
      if (failure.kind == net::SseErrorKind::StreamEnded) {
        // A close after the end marker is a normal end, so the collected answer is returned.
        if (stream.end_marker_seen()) return stream.finish();
        // A stream without a single message gets its own text; one cut off midway keeps the error
        // derived from the failure.
        if (stream.message_count() == 0) error = provider_transport_error(gemini_empty_stream_message);
      }
      log_provider(DevLogLevel::Warn, fmt::format("[Gemini] Stream error: {}", failure.message));
      if (failure.kind == net::SseErrorKind::InvalidStatusCode) {
        // The refused answer's body is already here: read the cause from it
        // rather than posting the (billable) request a second time.
        log_gemini_fallback_error(request_id, failure.status, body, failure.body);
        // With a readable Gemini error in the body, that error decides the class and the message;
        // otherwise the HTTP status does.
        auto parsed = parse_error_body(failure.body);
        if (auto api_error = parsed ? parse_gemini_api_error(*parsed) : std::nullopt) {
          auto classified = classify_gemini_error(static_cast<std::uint16_t>(failure.status), *api_error);
          note_refused_answer(classified, failure.status, failure.headers);
          return fail_reported_fn(std::move(classified), api_error->message);
        }
        auto by_status = provider_error_from_status(failure.status, failure.body, std::nullopt, false);
        note_refused_answer(by_status, failure.status, failure.headers);
        // Copied beforehand, because the error is moved in the same call and the order in which
        // arguments are evaluated is not fixed.
        auto text = by_status.message;
        return fail_reported_fn(std::move(by_status), std::move(text));
      }
      // Only failures other than a refused status get here, so the entry records how many deltas
      // had arrived and how long the stream had run.
      dev_logger::dev_log_stream_error(request_id, "gemini", "gemini", error.message, stream.delta_count(),
                                       ms_between(stream.started_at(), Clock::now()));
      auto text = error.message;
      return fail_reported_fn(std::move(error), std::move(text));
    }
  } handler{stream, fail_reported, request_id, body};

  StreamDriveOptions options;
  // The caller's timings set how long to wait for the first item; the two messages are fixed texts
  // for that timeout and for a cancel.
  options.first_item_limit = timings.first_item_limit;
  options.first_item_timeout_message = std::string(gemini_first_item_timeout_message);
  options.cancelled_message = std::string(gemini_cancelled_message);
  return drive_event_stream(*reader, cancel, options, handler);
}

}  // namespace zarvo::providers::gemini
