#pragma once
// The developer log's vocabulary: one writer per kind of event, each fixing
// level, category, title and metadata, so the same event reads the same
// wherever it is logged. Writers never fail.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "dev_logger/mcp_event.h"

namespace zarvo::dev_logger {

enum class ProviderEventType { Request, StreamStart, StreamChunk, Response, Error, Cancelled };

struct ProviderLogMetadata {
  std::string provider;
  std::string model;
  ProviderEventType event_type = ProviderEventType::Request;
  std::optional<std::uint64_t> message_count;
  std::optional<std::string> user_message_preview;
  std::optional<std::uint64_t> tools_count;
  std::optional<std::vector<std::string>> tool_names;
  std::optional<std::string> finish_reason;
  std::optional<std::uint64_t> tokens_input;
  std::optional<std::uint64_t> tokens_output;
  std::optional<std::vector<std::string>> tool_calls;
  std::optional<std::string> response_preview;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::string> error;
};

enum class SystemEventType {
  AppStart,
  AppShutdown,
  WindowFocus,
  WindowBlur,
  ConfigChange,
  AssistantSwitch,
  ModelChange,
  Cancellation,
  CancellationConfirmed,
  Error,
};

struct SystemEventMetadata {
  SystemEventType event_type = SystemEventType::AppStart;
  std::optional<std::string> config_key;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::optional<std::string> cancelled_message_id;
  std::optional<std::uint64_t> tokens_charged;
  std::optional<bool> provider_acknowledged;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::uint64_t> session_duration_ms;
  std::optional<std::uint64_t> log_count;
  std::optional<std::string> error;
};

using OptText = std::optional<std::string_view>;

// Returns the new entry's id: the parent id of the response, stream-complete
// and stream-error entries of the same call.
std::string dev_log_provider_request(std::string_view provider, std::string_view model, std::uint64_t message_count,
                                     std::uint64_t tools_count, std::vector<std::string> tool_names,
                                     std::string_view user_message, OptText conversation_id = std::nullopt,
                                     OptText message_id = std::nullopt, OptText request_body = std::nullopt);

void dev_log_provider_response(std::string_view parent_id, std::string_view provider, std::string_view model,
                               std::string_view finish_reason, std::uint64_t input_tokens, std::uint64_t output_tokens,
                               std::vector<std::string> tool_calls, std::string_view response_text,
                               std::uint64_t duration_ms,
                               std::optional<std::uint64_t> time_to_first_token_ms = std::nullopt,
                               std::optional<std::uint64_t> chunk_count = std::nullopt,
                               OptText conversation_id = std::nullopt, OptText message_id = std::nullopt,
                               OptText payload = std::nullopt);
// The same with the payload written by the log's intake (see push_dev_log_entry).
void dev_log_provider_response(std::string_view parent_id, std::string_view provider, std::string_view model,
                               std::string_view finish_reason, std::uint64_t input_tokens, std::uint64_t output_tokens,
                               std::vector<std::string> tool_calls, std::string_view response_text,
                               std::uint64_t duration_ms, std::optional<std::uint64_t> time_to_first_token_ms,
                               std::optional<std::uint64_t> chunk_count, OptText conversation_id, OptText message_id,
                               std::move_only_function<std::string()> make_payload);

void dev_log_stream_complete(std::string_view parent_id, std::string_view provider, std::string_view model,
                             std::optional<std::uint64_t> time_to_first_token_ms, std::uint64_t chunk_count,
                             std::uint64_t duration_ms, OptText finish_reason = std::nullopt,
                             std::optional<std::uint64_t> output_tokens = std::nullopt, OptText payload = std::nullopt);

void dev_log_stream_error(OptText parent_id, std::string_view provider, std::string_view model, std::string_view error,
                          std::uint64_t chunk_count, std::uint64_t duration_ms);

void dev_log_cache_metrics(std::string_view provider, std::string_view model, std::uint64_t input_tokens,
                           std::uint64_t cached_tokens, std::optional<std::uint64_t> output_tokens = std::nullopt,
                           std::optional<std::uint64_t> reasoning_tokens = std::nullopt,
                           OptText conversation_id = std::nullopt, OptText message_id = std::nullopt,
                           const json::Json* extra_metadata = nullptr);

// Returns the new entry's id: the parent id of the connected entry.
std::string dev_log_mcp_connecting(std::string_view server_id, std::string_view server_name, std::string_view transport,
                                   OptText command, std::vector<std::string> args,
                                   std::optional<std::map<std::string, std::string>> env = std::nullopt);

void dev_log_mcp_connected(std::string_view parent_id, std::string_view server_id, std::string_view server_name,
                           std::vector<std::string> tool_names, std::optional<json::Json> capabilities = std::nullopt,
                           std::optional<std::uint32_t> pid = std::nullopt);

void dev_log_mcp_disconnected(std::string_view server_id, OptText reason = std::nullopt);

void dev_log_mcp_event(std::string_view server_id, mcp::McpEventType event_type, OptText message = std::nullopt);

void dev_log_mcp_error(std::string_view server_id, std::string_view error);

void dev_log_mcp_tool_call(std::string_view server_id, std::string_view tool_name, std::string_view call_id,
                           const json::Json* arguments = nullptr);

void dev_log_mcp_tool_result(std::string_view server_id, std::string_view tool_name, std::string_view call_id,
                             bool success, OptText error = std::nullopt);

void dev_log_system_event(SystemEventType event_type, std::string_view title,
                          std::optional<SystemEventMetadata> metadata = std::nullopt);

}  // namespace zarvo::dev_logger

template <>
struct zarvo::json::EnumNames<zarvo::dev_logger::ProviderEventType> {
  static constexpr std::array<std::string_view, 6> names{"request",  "stream_start", "stream_chunk",
                                                         "response", "error",        "cancelled"};
};

template <>
struct zarvo::json::EnumNames<zarvo::dev_logger::SystemEventType> {
  static constexpr std::array<std::string_view, 10> names{
      "app_start",    "app_shutdown", "window_focus",           "window_blur", "config_change", "assistant_switch",
      "model_change", "cancellation", "cancellation_confirmed", "error"};
};

template <>
struct zarvo::json::Record<zarvo::dev_logger::ProviderLogMetadata> {
  using M = zarvo::dev_logger::ProviderLogMetadata;
  static constexpr auto layout = record<M>(
      "ProviderLogMetadata", field("provider", &M::provider), field("model", &M::model),
      field("event_type", &M::event_type), field("message_count", &M::message_count).omit_none(),
      field("user_message_preview", &M::user_message_preview).omit_none(),
      field("tools_count", &M::tools_count).omit_none(), field("tool_names", &M::tool_names).omit_none(),
      field("finish_reason", &M::finish_reason).omit_none(), field("tokens_input", &M::tokens_input).omit_none(),
      field("tokens_output", &M::tokens_output).omit_none(), field("tool_calls", &M::tool_calls).omit_none(),
      field("response_preview", &M::response_preview).omit_none(),
      field("time_to_first_token_ms", &M::time_to_first_token_ms).omit_none(),
      field("chunk_count", &M::chunk_count).omit_none(), field("error", &M::error).omit_none());
};

template <>
struct zarvo::json::Record<zarvo::dev_logger::SystemEventMetadata> {
  using M = zarvo::dev_logger::SystemEventMetadata;
  static constexpr auto layout = record<M>(
      "SystemEventMetadata", field("event_type", &M::event_type), field("config_key", &M::config_key).omit_none(),
      field("old_value", &M::old_value).omit_none(), field("new_value", &M::new_value).omit_none(),
      field("cancelled_message_id", &M::cancelled_message_id).omit_none(),
      field("tokens_charged", &M::tokens_charged).omit_none(),
      field("provider_acknowledged", &M::provider_acknowledged).omit_none(),
      field("app_version", &M::app_version).omit_none(), field("platform", &M::platform).omit_none(),
      field("session_duration_ms", &M::session_duration_ms).omit_none(), field("log_count", &M::log_count).omit_none(),
      field("error", &M::error).omit_none());
};
