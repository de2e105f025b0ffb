/*
 * Applies the events of one Messages stream to an AnthropicStreamState and passes progress on to
 * the callback and the app. Tool, server-tool and search-result blocks are registered by index at
 * content_block_start, collect JSON pieces from deltas and are evaluated and erased at
 * content_block_stop, so those events must be handled in arrival order. Text and thinking bypass
 * that table and go straight into the state. An error event or message_stop yields a final result;
 * a failure to send text or the done event also ends the stream, and other events return nothing
 * so that reading goes on.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_stream_events.h"

#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/anthropic_errors.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_driver.h"
#include "commands/agent/providers/tool_arguments.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/dev_log_writers.h"
#include "util/ids.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;
using Clock = std::chrono::steady_clock;

namespace {

// Absent or not a non-negative integer: 0.
std::uint64_t index_of(const Json& event) {
  // An event without a usable index is treated as belonging to block 0. The signed case is tested
  // separately so that a negative number is not converted into a huge unsigned index.
  const Json* m = find_member(event, "index");
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
  return 0;
}
// The block's "input" as compact text; empty for none or an empty object.
std::string input_text(const Json& block) {
  const Json* input = find_member(block, "input");
  // An empty object must give an empty string because later pieces are appended to this text. A
  // start input of {} followed by {"query":"x"} would otherwise join to {}{"query":"x"}, which is
  // not valid JSON.
  if (!input || (input->is_object() && input->empty())) return "";
  return json::dump(*input);
}

void send(const AnthropicStreamContext& ctx, ProviderStreamEvent event) {
  if (ctx.on_event) (*ctx.on_event)(event);
}

// Per-delta lines are only worth formatting while a developer log runs.
bool dev_log_active() {
  return dev_logger::dev_logger_installed();
}

// Replaces whatever is stored at the index, including search_id and results, so callers set those
// fields afterwards. The buffer begins with the input given at the start, and delta pieces are
// added to it.
void register_block(AnthropicStreamState& state, std::uint64_t index, const Json& block, AnthropicBlockKind kind) {
  AnthropicStreamBlock b;
  b.name = string_or_empty(block, "name");
  b.id = string_or_empty(block, "id");
  b.json_buffer = input_text(block);
  if (const auto* t = find_string(block, "tool_use_id")) b.tool_use_id = *t;
  b.kind = kind;
  state.blocks[index] = std::move(b);
}

// Gives nothing when the text does not parse or has no string "query"; an empty query string still
// counts as a query.
std::optional<std::string> query_of(std::string_view text) {
  auto parsed = providers::parse_peer_json(text);
  if (!parsed) return std::nullopt;
  const auto* query = find_string(*parsed, "query");
  return query ? std::optional<std::string>(*query) : std::nullopt;
}

// Announces a search as soon as its block starts, even when the query is not known yet. The query
// then arrives in the deltas, and stop_server_tool_use repeats the event with the same search id.
void start_server_tool_use(AnthropicStreamState& state, const AnthropicStreamContext& ctx, std::uint64_t index,
                           const Json& block) {
  std::string input = input_text(block);
  std::string id = string_or_empty(block, "id");
  std::optional<std::string> query;
  if (!input.empty()) query = query_of(input);
  if (query && !id.empty()) state.server_tool_queries[id] = *query;
  std::string search_id = "search-" + util::new_uuid_v4();
  // Links the provider's block id to our search id, so that a result block naming it in
  // tool_use_id finds the right search.
  if (!id.empty()) state.search_ids[id] = search_id;
  // False means that no results have been sent for this search; flush_pending_searches closes the
  // entries still false at the end.
  state.pending_searches[search_id] = false;
  log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] WebSearchStart (placeholder): id={} query='{}'", search_id,
                                               query.value_or("")));
  send(ctx, stream_event::WebSearchStart{search_id, query.value_or("")});
  register_block(state, index, block, AnthropicBlockKind::ServerToolUse);
  // Has to follow register_block, which would overwrite it with a fresh block.
  state.blocks[index].search_id = search_id;
}

// Sends the query once it is complete, unless the start event already carried it. Start input {}
// and pieces joining to {"query":"rust"} give a second WebSearchStart with "rust"; if the start
// input already held "rust" and no pieces came, nothing more is sent.
void stop_server_tool_use(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                          const AnthropicStreamBlock& block) {
  std::optional<std::string> query;
  if (!block.json_buffer.empty()) {
    query = query_of(block.json_buffer);
  } else if (auto it = state.server_tool_queries.find(block.id); it != state.server_tool_queries.end()) {
    query = it->second;
  }
  if (!query) return;
  auto known = state.server_tool_queries.find(block.id);
  // Compare before the next line stores the new query; afterwards the two would be equal and no
  // update would go out.
  bool changed = known == state.server_tool_queries.end() || known->second != *query;
  if (!block.id.empty()) state.server_tool_queries[block.id] = *query;
  if (changed && block.search_id) {
    log_provider(DevLogLevel::Debug,
                 fmt::format("[Anthropic] WebSearchStart (query update): id={} query='{}'", *block.search_id, *query));
    send(ctx, stream_event::WebSearchStart{*block.search_id, *query});
  }
}

// Results normally come whole in the start event's "content". If that is not an array, results
// stay empty and the buffer is tried when the block stops.
void start_web_search_result(AnthropicStreamState& state, std::uint64_t index, const Json& block) {
  register_block(state, index, block, AnthropicBlockKind::WebSearchToolResult);
  if (const Json* content = find_member(block, "content"); content && content->is_array())
    state.blocks[index].results = read_web_search_results(*content);
}

// Matches a result block to a search and reports its sources. The tool_use_id decides; if it is
// absent or unknown, the first search in the map's order without results is taken. With no search
// left, the results are dropped.
void stop_web_search_result(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                            const AnthropicStreamBlock& block) {
  auto results = block.results;
  if (results.empty() && !block.json_buffer.empty())
    if (auto parsed = providers::parse_peer_json(block.json_buffer); parsed && parsed->is_array())
      results = read_web_search_results(*parsed);
  std::optional<std::string> target;
  if (block.tool_use_id)
    if (auto it = state.search_ids.find(*block.tool_use_id); it != state.search_ids.end()) target = it->second;
  if (!target) {
    for (const auto& [id, delivered] : state.pending_searches) {
      if (!delivered) {
        target = id;
        break;
      }
    }
  }
  if (!target) return;
  log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] WebSearchResults: id={} count={}", *target, results.size()));
  send(ctx, stream_event::WebSearchResults{*target, to_web_search_sources(results)});
  // An empty result list also counts as delivered, which keeps flush_pending_searches from sending
  // a second, empty event.
  state.pending_searches[*target] = true;
}

FinishReason finish_reason_of(const std::string& stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return FinishReason::Stop;
  if (stop_reason == "max_tokens") return FinishReason::Length;
  if (stop_reason == "tool_use") return FinishReason::ToolCalls;
  // Reasons not named above, such as "refusal", become Other; they still count as a stop reason
  // and so as a proper end of the stream.
  return FinishReason::Other;
}

// Runs for message_start and again for message_delta, so the figures are merged into the state
// instead of being taken from a single event.
void take_usage(AnthropicStreamState& state, const AnthropicStreamContext& ctx, const Json& usage) {
  log_anthropic_cache_metrics(ctx.call.request_id, usage);
  merge_anthropic_usage(usage, state.usage);
}

// Adds the text to the state before it is sent, so the state holds the full answer up to and
// including a piece whose sending fails. That failure is returned and ends the stream.
std::expected<void, std::string> on_text_delta(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                                               const std::string& text) {
  state.stats.total_text_bytes += text.size();
  auto now = Clock::now();
  // Set once, by the first text delta; the time to first text in the final record is measured from
  // it.
  if (!state.first_text) state.first_text = now;
  ++state.text_delta_count;
  if (dev_log_active()) {
    auto since_first = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.first_text).count();
    log_provider(DevLogLevel::Debug,
                 fmt::format("[typewriter-debug][anthropic] text_delta chunk={} len={} total_bytes={} ms_since_first={}",
                             state.text_delta_count, text.size(), state.stats.total_text_bytes, since_first));
  }
  state.answer_text += text;
  send(ctx, stream_event::TextDelta{text});
  return emit_text_chunk(ctx.app, ctx.call.request_id, text);
}

// Ends the call with the provider's own error, or with a generic server error when the event has
// no "error" member. If the error event cannot be sent, the sending failure is returned instead.
StreamStep fail_with_error_event(AnthropicStreamState& state, const AnthropicStreamContext& ctx, const Json& event) {
  ++state.stats.error_event_count;
  const Json* error = find_member(event, "error");
  ProviderError classified = error ? anthropic_error_from_object(*error) : provider_server_error("Unknown Anthropic error");
  (void)ctx.emitter.emit_stream_chunk(classified.message);  // the error event below is what counts
  if (auto sent = ctx.emitter.emit_stream_error(classified); !sent)
    return ProviderResult(std::unexpected(ProviderFailure(sent.error())));
  return ProviderResult(std::unexpected(ProviderFailure(std::move(classified))));
}

void write_stream_complete_record(const AnthropicStreamState& state, const AnthropicStreamContext& ctx) {
  Json calls = Json::array();
  for (const auto& call : state.tool_calls)
    calls.push_back(Json{{"id", call.tool_call_id}, {"input", call.input}, {"name", call.tool_name}});
  // "input_tokens" is the total, while the count reported as plain input goes under
  // "uncached_input_tokens". Missing counts are written as 0 here, but the separate output_tokens
  // argument below stays optional.
  const auto& u = state.usage;
  Json record{{"accumulated_text", state.answer_text},
              {"accumulated_text_len", state.answer_text.size()},
              {"finish_reason", finish_reason_log_name(state.finish_reason)},
              {"stream_stats", stats_json_value(state.stats)},
              {"thinking_content_len", state.reasoning_text.size()},
              {"tool_calls", std::move(calls)},
              {"usage", Json{{"cache_creation_tokens", u.cache_creation_tokens.value_or(0)},
                             {"cache_read_tokens", u.cache_read_tokens.value_or(0)},
                             {"input_tokens", u.total_input()},
                             {"output_tokens", u.output_tokens.value_or(0)},
                             {"uncached_input_tokens", u.input_tokens.value_or(0)}}}};
  // Stays empty for an answer without text, such as a bare tool call. First text 850 ms after the
  // start gives 850.
  std::optional<std::uint64_t> ttft;
  if (state.first_text)
    ttft = std::chrono::duration_cast<std::chrono::milliseconds>(*state.first_text - state.start).count();
  dev_logger::dev_log_stream_complete(ctx.call.request_id, "anthropic", ctx.call.model, ttft, state.text_delta_count,
                                      millis_since(state.start), finish_reason_log_name(state.finish_reason),
                                      state.usage.output_tokens, json::dump(record));
}

}  // namespace

// Turns a finished tool block into a ToolCallPart. Pieces {"path": and "a.txt"} join to one
// argument object, and an empty buffer means a call without arguments. The block is taken out of
// the map first, so a second stop for the same index does nothing; a block of another kind is
// removed without adding a call.
void finish_anthropic_tool_block(std::map<std::uint64_t, AnthropicStreamBlock>& blocks, std::uint64_t index,
                                 std::vector<ToolCallPart>& tool_calls) {
  auto it = blocks.find(index);
  if (it == blocks.end()) return;
  AnthropicStreamBlock block = std::move(it->second);
  blocks.erase(it);
  if (block.kind != AnthropicBlockKind::ToolUse) return;
  // Arguments that do not parse (a block cut off by max_tokens, or a start
  // input and pieces that do not join) are marked, so that the model is told
  // instead of the tool running with no arguments.
  Json arguments = block.json_buffer.empty() ? Json::object() : parse_tool_arguments_or_marker(block.json_buffer);
  // A call needs an id so that its result can be matched to it, hence a new one when the block had
  // none.
  std::string id = block.id.empty() ? util::new_uuid_v4() : block.id;
  tool_calls.push_back(ToolCallPart{std::move(id), std::move(block.name), std::move(arguments), std::nullopt});
}

// Closes searches that never got results by sending an empty list, so that a listener does not
// wait for them. Entries are marked as delivered, which makes a repeated call send nothing.
void flush_pending_searches(AnthropicStreamState& state, const AnthropicStreamContext& ctx, bool with_log) {
  for (auto& [id, delivered] : state.pending_searches) {
    if (delivered) continue;
    if (with_log) log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] WebSearchResults (end): id={} count=0", id));
    send(ctx, stream_event::WebSearchResults{id, {}});
    delivered = true;
  }
}

// The order is fixed: open searches are closed first, then the done event goes to the app, then
// the Completion to the callback. If the done event fails, neither the Completion nor the record
// follows. The flag is true for message_stop and false when the stream ended without it.
std::expected<void, std::string> run_anthropic_finish(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                                                      bool complete) {
  flush_pending_searches(state, ctx, complete);
  auto usage = anthropic_usage_figures(state.usage);
  if (auto sent = emit_text_done(ctx.app, ctx.call.request_id, state.finish_reason, usage); !sent) return sent;
  send(ctx, stream_event::Completion{usage, state.finish_reason});
  if (complete) write_stream_complete_record(state, ctx);
  return {};
}

// Without tool calls the result is the answer text alone, and reasoning is left out. With them the
// parts are thinking, text, then calls, because Anthropic expects the signed thinking ahead of the
// tool use when the turn is sent back.
ProviderResponse assemble_anthropic_stream_result(const AnthropicStreamState& state) {
  if (state.tool_calls.empty()) return ProviderResponse::text(state.answer_text);
  ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
  if (!state.reasoning_text.empty()) response.parts.push_back(ThinkingPart{state.reasoning_text, state.signature});
  if (!state.answer_text.empty()) response.parts.push_back(TextPart{state.answer_text, std::nullopt});
  for (const auto& call : state.tool_calls) response.parts.push_back(call);
  return response;
}

StreamStep handle_anthropic_stream_event(AnthropicStreamState& state, const AnthropicStreamContext& ctx,
                                         std::string_view data) {
  auto parsed = providers::parse_peer_json(data);
  if (!parsed) {
    // An unreadable event is counted and skipped; one bad item does not end the stream.
    record_event_unparsed(state.stats, data, parsed.error());
    return std::nullopt;
  }
  record_event_parsed(state.stats, data);
  const Json& event = *parsed;
  const auto* type_ptr = find_string(event, "type");
  if (!type_ptr) return std::nullopt;
  const std::string& type = *type_ptr;

  if (type == "error") return fail_with_error_event(state, ctx, event);

  if (type == "message_start") {
    ++state.stats.message_start_count;
    const Json* usage = nullptr;
    // The usual place is message.usage; a usage member on the event itself is the fallback.
    if (const Json* message = find_member(event, "message")) usage = find_member(*message, "usage");
    if (!usage) usage = find_member(event, "usage");
    if (usage) take_usage(state, ctx, *usage);
    return std::nullopt;
  }

  if (type == "message_delta") {
    ++state.stats.message_delta_count;
    if (const Json* delta = find_member(event, "delta"))
      if (const auto* reason = find_string(*delta, "stop_reason")) {
        // This flag later separates a finished answer from a dropped connection. A null
        // stop_reason is not a string and leaves it unset.
        state.stop_reason_seen = true;
        state.finish_reason = finish_reason_of(*reason);
      }
    if (const Json* usage = find_member(event, "usage"); usage && usage->is_object()) take_usage(state, ctx, *usage);
    return std::nullopt;
  }

  if (type == "message_stop") {
    ++state.stats.message_stop_count;
    if (auto done = run_anthropic_finish(state, ctx, true); !done)
      return ProviderResult(std::unexpected(ProviderFailure(done.error())));
    return ProviderResult(assemble_anthropic_stream_result(state));
  }

  // Text and thinking blocks are not put into the block table, so the stop of a text block finds
  // no entry and is ignored. Unknown block types are passed over without an error.
  if (type == "content_block_start") {
    ++state.stats.content_block_start_count;
    std::uint64_t index = index_of(event);
    const Json* block = find_member(event, "content_block");
    if (!block || !block->is_object()) return std::nullopt;
    std::string block_type = string_or_empty(*block, "type");
    if (block_type == "text") {
      ++state.stats.text_blocks;
    } else if (block_type == "thinking") {
      ++state.stats.thinking_blocks;
      state.thinking_index = index;
      // Built from the request id, so several thinking blocks in one request share the same id.
      state.thinking_id = "thinking-" + ctx.call.request_id;
      send(ctx, stream_event::ThinkingStart{*state.thinking_id, "Thinking"});
    } else if (block_type == "tool_use") {
      ++state.stats.tool_use_blocks;
      register_block(state, index, *block, AnthropicBlockKind::ToolUse);
      // The reference points into the block table, so it must not be used after that entry is
      // erased.
      const auto& registered = state.blocks[index];
      if (!registered.name.empty())
        send(ctx, stream_event::ToolCallPending{registered.id, registered.name,
                                                text_or_unknown(find_tool_attribute(ctx.call.tools, registered.name))});
    } else if (block_type == "server_tool_use") {
      ++state.stats.server_tool_use_blocks;
      start_server_tool_use(state, ctx, index, *block);
    } else if (block_type == "web_search_tool_result") {
      ++state.stats.web_search_result_blocks;
      start_web_search_result(state, index, *block);
    }
    return std::nullopt;
  }

  if (type == "content_block_delta") {
    ++state.stats.content_block_delta_count;
    std::uint64_t index = index_of(event);
    const Json* delta = find_member(event, "delta");
    if (!delta) return std::nullopt;
    std::string delta_type = string_or_empty(*delta, "type");
    if (delta_type == "text_delta") {
      ++state.stats.text_deltas;
      if (const auto* text = find_string(*delta, "text"))
        if (auto sent = on_text_delta(state, ctx, *text); !sent)
          return ProviderResult(std::unexpected(ProviderFailure(sent.error())));
    } else if (delta_type == "thinking_delta") {
      ++state.stats.thinking_deltas;
      if (const auto* text = find_string(*delta, "thinking")) {
        state.stats.total_thinking_bytes += text->size();
        state.reasoning_text += *text;
        // The reasoning text above is kept even if no thinking block is open; just the event
        // depends on the id.
        if (state.thinking_id) send(ctx, stream_event::ThinkingDelta{*state.thinking_id, *text});
      }
    } else if (delta_type == "signature_delta") {
      ++state.stats.signature_deltas;
      if (const auto* signature = find_string(*delta, "signature")) {
        // A signature can arrive in several pieces, which are joined in the order they come.
        if (state.signature) *state.signature += *signature;
        else state.signature = *signature;
      }
    } else if (delta_type == "input_json_delta" || delta_type == "output_json_delta") {
      ++state.stats.input_json_deltas;
      if (const auto* piece = find_string(*delta, "partial_json")) {
        state.stats.total_input_json_bytes += piece->size();
        // Pieces for an index that was never registered are counted in the statistics but not
        // stored.
        if (auto it = state.blocks.find(index); it != state.blocks.end()) it->second.json_buffer += *piece;
      }
    }
    return std::nullopt;
  }

  if (type == "content_block_stop") {
    ++state.stats.content_block_stop_count;
    std::uint64_t index = index_of(event);
    // Tested before the table lookup because thinking blocks have no entry there. Clearing the
    // index keeps a later stop with the same number from being taken for this block.
    if (state.thinking_index && *state.thinking_index == index) {
      if (ctx.on_event && state.thinking_id) {
        send(ctx, stream_event::ThinkingEnd{*state.thinking_id});
        state.thinking_id.reset();
      }
      state.thinking_index.reset();
      return std::nullopt;
    }
    auto it = state.blocks.find(index);
    if (it == state.blocks.end()) return std::nullopt;
    // The tool branch removes the entry itself, so the iterator is invalid after it. The other two
    // read the block by reference and must erase it afterwards, not before.
    switch (it->second.kind) {
      case AnthropicBlockKind::ToolUse: finish_anthropic_tool_block(state.blocks, index, state.tool_calls); break;
      case AnthropicBlockKind::ServerToolUse:
        stop_server_tool_use(state, ctx, it->second);
        state.blocks.erase(index);
        break;
      case AnthropicBlockKind::WebSearchToolResult:
        stop_web_search_result(state, ctx, it->second);
        state.blocks.erase(index);
        break;
    }
  }
  // Reached after a handled block stop and for event types not named above, such as "ping", which
  // are ignored.
  return std::nullopt;
}

}  // namespace zarvo::providers::anthropic
