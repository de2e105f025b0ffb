/*
 * Creates developer log entries and renders them as compact JSON or a coloured console line, and
 * reads levels and categories from text. The caller supplies the elapsed time, while id and
 * timestamp are made on creation. The JSON form normally follows the record layout, but is written
 * key by key when a payload has to be left out.
 */
#include "dev_logger/dev_log_entry.h"

#include <fmt/format.h>

#include <chrono>

#include "util/ids.h"
#include "util/time.h"

namespace zarvo::dev_logger {

std::optional<DevLogLevel> parse_dev_log_level(std::string_view text) {
  return json::enum_from_name<DevLogLevel>(text);
}

std::optional<DevLogCategory> parse_dev_log_category(std::string_view text) {
  return json::enum_from_name<DevLogCategory>(text);
}

// Takes the title by value and moves it in, so a caller giving up its string pays no copy;
// new_dev_log_entry copies for the rest.
DevLogEntry new_dev_log_entry_owned(DevLogLevel level, DevLogCategory category, std::string title,
                                    std::uint64_t elapsed_ms) {
  DevLogEntry entry;
  entry.id = util::new_uuid_v4();
  entry.timestamp = util::now_rfc3339_millis_z();
  entry.elapsed_ms = elapsed_ms;
  entry.level = level;
  entry.category = category;
  entry.title = std::move(title);
  return entry;
}

DevLogEntry new_dev_log_entry(DevLogLevel level, DevLogCategory category, std::string_view title,
                              std::uint64_t elapsed_ms) {
  return new_dev_log_entry_owned(level, category, std::string(title), elapsed_ms);
}

std::uint64_t dev_log_elapsed_ms() {
  // Thread-safe one-time initialisation: the first caller fixes the instant.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast drops fractions: 1.9 ms gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string dev_log_entry_json(const DevLogEntry& entry, bool with_payload) {
  json::JsonWriter w(256 + entry.title.size() + (with_payload && entry.payload ? entry.payload->size() + 16 : 0));
  // Without a payload both forms are the same, so such an entry takes the record path whatever
  // with_payload says.
  if (with_payload || !entry.payload) {
    json::Writer<DevLogEntry>::write(w, entry);
    return std::move(w).str();
  }
  // Same keys in the same order, the payload left out.
  w.begin_object();
  // Repeats Record<DevLogEntry>::layout by hand: a field added there must be added here too, or
  // the two forms drift apart.
  w.key("id").value(entry.id);
  w.key("timestamp").value(entry.timestamp);
  w.key("elapsed_ms").value(entry.elapsed_ms);
  w.key("level").value(json::enum_name(entry.level));
  w.key("category").value(json::enum_name(entry.category));
  if (entry.conversation_id) w.key("conversation_id").value(*entry.conversation_id);
  if (entry.message_id) w.key("message_id").value(*entry.message_id);
  if (entry.agent_id) w.key("agent_id").value(*entry.agent_id);
  if (entry.parent_id) w.key("parent_id").value(*entry.parent_id);
  w.key("title").value(entry.title);
  w.key("metadata").value(entry.metadata);
  if (entry.duration_ms) w.key("duration_ms").value(*entry.duration_ms);
  w.end_object();
  return std::move(w).str();
}

namespace {

std::string_view console_label(DevLogLevel level) {
  switch (level) {
    case DevLogLevel::Debug:
      return "\x1b[90mDEBUG\x1b[0m";
    case DevLogLevel::Info:
      return "\x1b[32mINFO\x1b[0m";
    case DevLogLevel::Warn:
      return "\x1b[33mWARN\x1b[0m";
    case DevLogLevel::Error:
      return "\x1b[31mERROR\x1b[0m";
  }
  return "";
}

}  // namespace

std::string dev_log_console_line(const DevLogEntry& entry) {
  // In an RFC 3339 time the date and the T take 11 characters, then 14:03:22.123 takes 12, hence
  // the minimum of 23. A shorter text is shown whole.
  std::string_view time_of_day = entry.timestamp.size() >= 23 ? std::string_view(entry.timestamp).substr(11, 12)
                                                              : std::string_view(entry.timestamp);
  return fmt::format("[{}] [{}] [{}] {}", time_of_day, console_label(entry.level), json::enum_name(entry.category),
                     entry.title);
}

}  // namespace zarvo::dev_logger
