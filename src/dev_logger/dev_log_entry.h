#pragma once
// One entry of the developer log, its JSON form and its clock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"

namespace zarvo::dev_logger {

enum class DevLogLevel { Debug, Info, Warn, Error };
enum class DevLogCategory { Network, Provider, Mcp, Delegation, Storage, System };

// Exact lower-case texts only; anything else names nothing.
std::optional<DevLogLevel> parse_dev_log_level(std::string_view text);
std::optional<DevLogCategory> parse_dev_log_category(std::string_view text);

struct DevLogEntry {
  std::string id;
  std::string timestamp;
  std::uint64_t elapsed_ms = 0;
  DevLogLevel level = DevLogLevel::Info;
  DevLogCategory category = DevLogCategory::System;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> parent_id;
  std::string title;
  json::Json metadata;  // null unless a writer sets it
  std::optional<std::string> payload;
  std::optional<std::uint64_t> duration_ms;
};

// A new entry: fresh id, the current UTC time, no optional fields, null metadata.
DevLogEntry new_dev_log_entry(DevLogLevel level, DevLogCategory category, std::string_view title,
                              std::uint64_t elapsed_ms);
DevLogEntry new_dev_log_entry_owned(DevLogLevel level, DevLogCategory category, std::string title,
                                    std::uint64_t elapsed_ms);

// Milliseconds since the process-wide start instant, set by the first call.
std::uint64_t dev_log_elapsed_ms();

// The compact JSON form, keys in declared order; `with_payload` false leaves
// the payload out (the form the page receives live).
std::string dev_log_entry_json(const DevLogEntry& entry, bool with_payload = true);

// "[14:03:22.123] [<coloured LEVEL>] [category] title" (no line end).
std::string dev_log_console_line(const DevLogEntry& entry);

}  // namespace zarvo::dev_logger

template <>
struct zarvo::json::EnumNames<zarvo::dev_logger::DevLogLevel> {
  static constexpr std::array<std::string_view, 4> names{"debug", "info", "warn", "error"};
};
template <>
struct zarvo::json::EnumNames<zarvo::dev_logger::DevLogCategory> {
  static constexpr std::array<std::string_view, 6> names{"network",    "provider", "mcp",
                                                         "delegation", "storage",  "system"};
};
template <>
struct zarvo::json::Record<zarvo::dev_logger::DevLogEntry> {
  using E = zarvo::dev_logger::DevLogEntry;
  static constexpr auto layout = record<E>(
      "DevLogEntry", field("id", &E::id), field("timestamp", &E::timestamp), field("elapsed_ms", &E::elapsed_ms),
      field("level", &E::level), field("category", &E::category),
      field("conversation_id", &E::conversation_id).omit_none(), field("message_id", &E::message_id).omit_none(),
      field("agent_id", &E::agent_id).omit_none(), field("parent_id", &E::parent_id).omit_none(),
      field("title", &E::title), field("metadata", &E::metadata), field("payload", &E::payload).omit_none(),
      field("duration_ms", &E::duration_ms).omit_none());
};
