/*
 * Turns provider, MCP and system happenings into developer log entries and hands them to the
 * running log. The functions share one path: make_entry sets level, category, title and elapsed
 * time, metadata is attached as JSON, links such as conversation or parent ids are set where
 * given, and the finished entry is moved into push_dev_log_entry, which only queues it. No state
 * is kept between calls, so entries are tied together by what the caller passes back: the id
 * returned for a request or a connection attempt comes in again as parent_id. Titles carry
 * shortened text, while metadata and payload hold the details.
 */
#include "dev_logger/dev_log_writers.h"

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/redaction.h"
#include "json/errors.h"
#include "json/record_value.h"

namespace zarvo::dev_logger {

namespace {

// A failed conversion gives null metadata instead of an error, so the entry is still logged with
// its title.
json::Json mcp_metadata(const mcp::McpEvent& event) {
  auto converted = mcp::mcp_event_to_json(event);
  return converted ? std::move(*converted) : json::Json();
}

// Copies the text because the entry outlives the call: the log's intake thread reads it later,
// when the caller's buffer may be gone. Absent text stays absent, while present but empty text
// becomes an empty string.
std::optional<std::string> owned(OptText text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The elapsed time is read here on the calling thread, so time spent in the log's queue does not
// shift it. The entry already has its id on return, which the functions that hand an id back rely
// on.
DevLogEntry make_entry(DevLogLevel level, DevLogCategory category, std::string title) {
  return new_dev_log_entry_owned(level, category, std::move(title), dev_log_elapsed_ms());
}

// Fills the three fields that the provider records share. Callers set the others they know, and
// those left alone keep their defaults.
ProviderLogMetadata provider_metadata(std::string_view provider, std::string_view model, ProviderEventType type) {
  ProviderLogMetadata meta;
  meta.provider = provider;
  meta.model = model;
  meta.event_type = type;
  return meta;
}

// Absent text becomes JSON null, so a key such as "error" is present in the metadata whether or
// not there was an error.
json::Json text_or_null(OptText text) { return text ? json::Json(std::string(*text)) : json::Json(); }

}  // namespace

// The id comes back even when no log runs and the entry is discarded, so callers can pass it on as
// parent_id without checking. The request body is copied whole on the calling thread, unlike a
// response whose payload is made by a callable.
std::string dev_log_provider_request(std::string_view provider, std::string_view model, std::uint64_t message_count,
                                     std::uint64_t tools_count, std::vector<std::string> tool_names,
                                     std::string_view user_message, OptText conversation_id, OptText message_id,
                                     OptText request_body) {
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Provider, fmt::format("[REQUEST] {} {}", provider, model));
  auto meta = provider_metadata(provider, model, ProviderEventType::Request);
  meta.message_count = message_count;
  meta.tools_count = tools_count;
  meta.tool_names = std::move(tool_names);
  // The log's listener gets entries without their payload, so this preview is what it sees of the
  // message. The request body goes into the payload only.
  meta.user_message_preview = truncate_for_log(user_message, 200);
  entry.metadata = json::record_value(meta);
  entry.conversation_id = owned(conversation_id);
  entry.message_id = owned(message_id);
  entry.payload = owned(request_body);  // redacted where the entry enters the log
  // Copied before the push, since the entry is moved away there and its id can't be relied on
  // afterwards.
  std::string id = entry.id;
  push_dev_log_entry(std::move(entry));
  return id;
}

namespace {

// Common part of both dev_log_provider_response overloads. It leaves the payload unset, because
// one overload copies a finished text into it and the other sends a callable along with the entry.
DevLogEntry provider_response_entry(std::string_view parent_id, std::string_view provider, std::string_view model,
                                    std::string_view finish_reason, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens, std::vector<std::string> tool_calls,
                                    std::string_view response_text, std::uint64_t duration_ms,
                                    std::optional<std::uint64_t> time_to_first_token_ms,
                                    std::optional<std::uint64_t> chunk_count, OptText conversation_id,
                                    OptText message_id) {
  // Stays empty without tool calls, so the title then ends at the output count, as in "[RESPONSE]
  // p m | stop | 1200 -> 340". With calls, the names are joined by ", " inside " | Tools: [" and
  // "]", each passed through debug_quoted.
  std::string tools_part;
  if (!tool_calls.empty()) {
    tools_part = " | Tools: [";
    for (std::size_t i = 0; i < tool_calls.size(); ++i) {
      if (i) tools_part += ", ";
      tools_part += json::debug_quoted(tool_calls[i]);
    }
    tools_part += "]";
  }
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Provider,
                          fmt::format("[RESPONSE] {} {} | {} | {} -> {}{}", provider, model, finish_reason,
                                      input_tokens, output_tokens, tools_part));
  auto meta = provider_metadata(provider, model, ProviderEventType::Response);
  meta.finish_reason = finish_reason;
  meta.tokens_input = input_tokens;
  meta.tokens_output = output_tokens;
  // Moved only now: the loop that built the title part still had to read the names.
  meta.tool_calls = std::move(tool_calls);
  meta.response_preview = truncate_for_log(response_text, 200);
  meta.time_to_first_token_ms = time_to_first_token_ms;
  meta.chunk_count = chunk_count;
  entry.metadata = json::record_value(meta);
  entry.parent_id = std::string(parent_id);
  entry.duration_ms = duration_ms;
  entry.conversation_id = owned(conversation_id);
  entry.message_id = owned(message_id);
  return entry;
}

}  // namespace

// For a payload that already exists as text: it is copied here, before the push, so the view need
// only stay valid during this call.
void dev_log_provider_response(std::string_view parent_id, std::string_view provider, std::string_view model,
                               std::string_view finish_reason, std::uint64_t input_tokens, std::uint64_t output_tokens,
                               std::vector<std::string> tool_calls, std::string_view response_text,
                               std::uint64_t duration_ms, std::optional<std::uint64_t> time_to_first_token_ms,
                               std::optional<std::uint64_t> chunk_count, OptText conversation_id, OptText message_id,
                               OptText payload) {
  auto entry = provider_response_entry(parent_id, provider, model, finish_reason, input_tokens, output_tokens,
                                       std::move(tool_calls), response_text, duration_ms, time_to_first_token_ms,
                                       chunk_count, conversation_id, message_id);
  entry.payload = owned(payload);
  push_dev_log_entry(std::move(entry));
}

// For a payload that is costly to build. The callable runs on the log's intake thread, possibly
// after this call has returned, so it must not hold views into the caller's buffers. Its result
// becomes the payload before redaction and the size cut, so it is treated like a ready text. An
// empty callable leaves the entry without a payload.
void dev_log_provider_response(std::string_view parent_id, std::string_view provider, std::string_view model,
                               std::string_view finish_reason, std::uint64_t input_tokens, std::uint64_t output_tokens,
                               std::vector<std::string> tool_calls, std::string_view response_text,
                               std::uint64_t duration_ms, std::optional<std::uint64_t> time_to_first_token_ms,
                               std::optional<std::uint64_t> chunk_count, OptText conversation_id, OptText message_id,
                               std::move_only_function<std::string()> make_payload) {
  push_dev_log_entry(provider_response_entry(parent_id, provider, model, finish_reason, input_tokens, output_tokens,
                                             std::move(tool_calls), response_text, duration_ms,
                                             time_to_first_token_ms, chunk_count, conversation_id, message_id),
                     std::move(make_payload));
}

// Logged with the event type Response, the same as dev_log_provider_response, so a reader of the
// metadata can't tell the two apart by that field; the "[STREAM]" title does.
void dev_log_stream_complete(std::string_view parent_id, std::string_view provider, std::string_view model,
                             std::optional<std::uint64_t> time_to_first_token_ms, std::uint64_t chunk_count,
                             std::uint64_t duration_ms, OptText finish_reason,
                             std::optional<std::uint64_t> output_tokens, OptText payload) {
  std::string first_token_part = time_to_first_token_ms ? fmt::format(" | TTFT={}ms", *time_to_first_token_ms) : "";
  std::string rate_part;
  // Without an output count there is no rate to show, and a duration of 0 ms would divide to
  // infinity or NaN. The part is then left out of the title.
  if (output_tokens && duration_ms > 0) {
    // Tokens per millisecond times 1000: 500 tokens in 2500 ms give 0.2 * 1000, shown as "200.0
    // tok/s". The whole duration counts, with the time to the first token not taken off.
    double rate = static_cast<double>(*output_tokens) / static_cast<double>(duration_ms) * 1000.0;
    rate_part = fmt::format(" | {:.1f} tok/s", rate);
  }
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Provider,
                          fmt::format("[STREAM] {} {} complete | {} chunks | {}ms{}{}", provider, model, chunk_count,
                                      duration_ms, first_token_part, rate_part));
  auto meta = provider_metadata(provider, model, ProviderEventType::Response);
  meta.chunk_count = chunk_count;
  meta.finish_reason = owned(finish_reason);
  meta.tokens_output = output_tokens;
  meta.time_to_first_token_ms = time_to_first_token_ms;
  entry.metadata = json::record_value(meta);
  entry.parent_id = std::string(parent_id);
  entry.duration_ms = duration_ms;
  entry.payload = owned(payload);
  push_dev_log_entry(std::move(entry));
}

// The parent is optional here, unlike in dev_log_stream_complete, so an error can be logged
// without a request entry to tie it to.
void dev_log_stream_error(OptText parent_id, std::string_view provider, std::string_view model, std::string_view error,
                          std::uint64_t chunk_count, std::uint64_t duration_ms) {
  auto entry = make_entry(DevLogLevel::Error, DevLogCategory::Provider,
                          fmt::format("[STREAM] {} {} error after {} chunks ({}ms): {}", provider, model, chunk_count,
                                      duration_ms, truncate_for_log(error, 100)));
  auto meta = provider_metadata(provider, model, ProviderEventType::Error);
  meta.chunk_count = chunk_count;
  // The full error text is kept here, as the title holds only a shortened form.
  meta.error = std::string(error);
  entry.metadata = json::record_value(meta);
  entry.parent_id = owned(parent_id);
  entry.duration_ms = duration_ms;
  push_dev_log_entry(std::move(entry));
}

// Builds its metadata by hand as a plain object marked by metric_type, not as a
// ProviderLogMetadata record. No parent or duration is set, so conversation and message ids are
// the links to the rest of the run.
void dev_log_cache_metrics(std::string_view provider, std::string_view model, std::uint64_t input_tokens,
                           std::uint64_t cached_tokens, std::optional<std::uint64_t> output_tokens,
                           std::optional<std::uint64_t> reasoning_tokens, OptText conversation_id, OptText message_id,
                           const json::Json* extra_metadata) {
  // Zero input tokens count as a ratio of 0, since 0/0 would put NaN into both title and metadata.
  // With 800 cached of 1000 input tokens the metadata holds 0.8 and the title shows "80.00%".
  double hit_ratio = input_tokens == 0 ? 0.0 : static_cast<double>(cached_tokens) / static_cast<double>(input_tokens);
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Provider,
                          fmt::format("[CACHE] {} {} | in={} cached={} ({:.2f}%)", provider, model, input_tokens,
                                      cached_tokens, hit_ratio * 100.0));
  json::Json meta = json::Json::object();
  meta["metric_type"] = "prompt_cache";
  meta["provider"] = std::string(provider);
  meta["model"] = std::string(model);
  meta["tokens_input"] = input_tokens;
  // A count that was not reported is written as null, which keeps the key in place and tells it
  // apart from a reported 0.
  meta["tokens_output"] = output_tokens ? json::Json(*output_tokens) : json::Json();
  meta["tokens_reasoning"] = reasoning_tokens ? json::Json(*reasoning_tokens) : json::Json();
  meta["tokens_cached"] = cached_tokens;
  meta["cache_hit_rate"] = hit_ratio;
  // Merged last, so an extra key with the same name replaces the value set above: an extra "model"
  // wins over the argument. A null pointer or a JSON value that is not an object adds nothing.
  if (extra_metadata && extra_metadata->is_object()) {
    for (const auto& [key, value] : extra_metadata->items()) meta[key] = value;
  }
  entry.metadata = std::move(meta);
  entry.conversation_id = owned(conversation_id);
  entry.message_id = owned(message_id);
  push_dev_log_entry(std::move(entry));
}

// The returned id is what dev_log_mcp_connected takes as parent_id. The later MCP entries have no
// parent and are matched through server_id in their metadata.
std::string dev_log_mcp_connecting(std::string_view server_id, std::string_view server_name, std::string_view transport,
                                   OptText command, std::vector<std::string> args,
                                   std::optional<std::map<std::string, std::string>> env) {
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Mcp, fmt::format("[MCP] Connecting {}", server_name));
  mcp::McpEvent event;
  event.server_id = server_id;
  event.server_name = server_name;
  event.event_type = mcp::McpEventType::Connecting;
  event.transport = std::string(transport);
  // Command lines of servers often carry tokens ("--api-key X"), as their
  // environments do.
  if (command) event.command = redact_secrets(*command);
  // The list is passed whole, not element by element, so that a flag and its value in the next
  // element can be seen together.
  event.args = redact_command_args(args);
  if (env) event.env_vars = redact_by_key_name(*env);
  entry.metadata = mcp_metadata(event);
  std::string id = entry.id;
  push_dev_log_entry(std::move(entry));
  return id;
}

void dev_log_mcp_connected(std::string_view parent_id, std::string_view server_id, std::string_view server_name,
                           std::vector<std::string> tool_names, std::optional<json::Json> capabilities,
                           std::optional<std::uint32_t> pid) {
  std::string summary;
  // Up to three names are listed in full; from four on, the first three and a count of the others.
  // Five tools a to e give "a, b, c, ... (+2)", and no tools leave the summary empty. The metadata
  // gets the complete list either way.
  std::size_t shown = tool_names.size() < 4 ? tool_names.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) summary += ", ";
    summary += tool_names[i];
  }
  if (tool_names.size() >= 4) summary += fmt::format(", ... (+{})", tool_names.size() - 3);
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Mcp,
                          fmt::format("[MCP] {} connected | Tools: {}", server_name, summary));
  mcp::McpEvent event;
  event.server_id = server_id;
  event.server_name = server_name;
  event.event_type = mcp::McpEventType::Connected;
  // The names are given up only here, after the summary has read them and their count.
  event.tools_discovered = std::move(tool_names);
  event.capabilities = std::move(capabilities);
  event.pid = pid;
  entry.metadata = mcp_metadata(event);
  entry.parent_id = std::string(parent_id);
  push_dev_log_entry(std::move(entry));
}

// Whether a reason is present decides the level: with one the entry is an Error and the title
// shows it, without one it is Info and "error" is null. A present but empty reason still counts as
// an error.
void dev_log_mcp_disconnected(std::string_view server_id, OptText reason) {
  auto entry =
      reason ? make_entry(DevLogLevel::Error, DevLogCategory::Mcp,
                          fmt::format("[MCP] {} disconnected | {}", server_id, *reason))
             : make_entry(DevLogLevel::Info, DevLogCategory::Mcp, fmt::format("[MCP] {} disconnected", server_id));
  entry.metadata = json::Json{
      {"server_id", std::string(server_id)}, {"event_type", "disconnected"}, {"error", text_or_null(reason)}};
  push_dev_log_entry(std::move(entry));
}

// The message goes into the title alone, with "MCP event" standing in when there is none. The
// metadata keeps just the server and the kind of event.
void dev_log_mcp_event(std::string_view server_id, mcp::McpEventType event_type, OptText message) {
  std::string_view variant = mcp::mcp_event_type_variant_name(event_type);
  auto entry = make_entry(DevLogLevel::Debug, DevLogCategory::Mcp,
                          fmt::format("[MCP] {} | {} | {}", server_id, variant, message.value_or("MCP event")));
  entry.metadata = json::Json{{"server_id", std::string(server_id)}, {"event_type", std::string(variant)}};
  push_dev_log_entry(std::move(entry));
}

// The title gets a shortened error and the metadata the full text, so long messages stay readable
// in a list without being lost.
void dev_log_mcp_error(std::string_view server_id, std::string_view error) {
  auto entry = make_entry(DevLogLevel::Error, DevLogCategory::Mcp,
                          fmt::format("[MCP] {} | {}", server_id, truncate_for_log(error, 100)));
  entry.metadata =
      json::Json{{"server_id", std::string(server_id)}, {"event_type", "error"}, {"error", std::string(error)}};
  push_dev_log_entry(std::move(entry));
}

void dev_log_mcp_tool_call(std::string_view server_id, std::string_view tool_name, std::string_view call_id,
                           const json::Json* arguments) {
  // The arguments are turned into text in full before the cut, so large ones cost time on the
  // calling thread. Only this shortened text is logged; the metadata does not repeat them. A null
  // pointer leaves the title's last part empty.
  std::string argument_text = arguments ? truncate_for_log(json::dump(*arguments), 80) : std::string();
  auto entry = make_entry(DevLogLevel::Info, DevLogCategory::Mcp,
                          fmt::format("[MCP] {}.{} call | {}", server_id, tool_name, argument_text));
  // The call_id is the link to the matching dev_log_mcp_tool_result entry, which writes it too;
  // neither entry sets a parent.
  entry.metadata = json::Json{{"server_id", std::string(server_id)},
                              {"tool_name", std::string(tool_name)},
                              {"call_id", std::string(call_id)},
                              {"event_type", "tool_call_start"}};
  push_dev_log_entry(std::move(entry));
}

void dev_log_mcp_tool_result(std::string_view server_id, std::string_view tool_name, std::string_view call_id,
                             bool success, OptText error) {
  // Title and level follow two different inputs on purpose: the level the
  // success flag, the title whether an error text came along.
  std::string title = error ? fmt::format("[MCP] {}.{} failed | {}", server_id, tool_name, truncate_for_log(*error, 80))
                            : fmt::format("[MCP] {}.{} complete", server_id, tool_name);
  auto entry = make_entry(success ? DevLogLevel::Info : DevLogLevel::Error, DevLogCategory::Mcp, std::move(title));
  // The event type follows the success flag, as the level does. A failure without an error text
  // therefore gives an Error entry titled "complete", with "tool_call_error" and a null "error";
  // the metadata, not the title, tells the outcome.
  entry.metadata = json::Json{{"server_id", std::string(server_id)},
                              {"tool_name", std::string(tool_name)},
                              {"call_id", std::string(call_id)},
                              {"success", success},
                              {"event_type", success ? "tool_call_complete" : "tool_call_error"},
                              {"error", text_or_null(error)}};
  push_dev_log_entry(std::move(entry));
}

void dev_log_system_event(SystemEventType event_type, std::string_view title,
                          std::optional<SystemEventMetadata> metadata) {
  // Both cancellation events are raised to Warn and errors to Error; any other event type stays at
  // Info.
  DevLogLevel level = DevLogLevel::Info;
  if (event_type == SystemEventType::Cancellation || event_type == SystemEventType::CancellationConfirmed) {
    level = DevLogLevel::Warn;
  } else if (event_type == SystemEventType::Error) {
    level = DevLogLevel::Error;
  }
  auto entry = make_entry(level, DevLogCategory::System, std::string(title));
  // Given metadata is used as it stands, and event_type then only picks the level: a caller who
  // wants the type in the record must set it there. Without metadata, a single "event_type" key is
  // written from the argument.
  entry.metadata =
      metadata ? json::record_value(*metadata) : json::Json{{"event_type", std::string(json::enum_name(event_type))}};
  push_dev_log_entry(std::move(entry));
}

}  // namespace zarvo::dev_logger
