/*
 * Holds the conditions that narrow memory listings and searches, with the JSON layouts that name
 * their keys. An optional left empty sets no condition, and those that are set must all hold.
 */
#pragma once
// Filters of the memory listings and searches, read from the "filter" argument.
// Their keys are snake_case.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::memories {

struct SearchFilter {
  std::string query;
  // The text search takes 50 when this is absent.
  std::optional<std::uint32_t> limit{};
  std::optional<std::string> assistant_uuid{};
  std::optional<std::string> category{};
  std::optional<std::string> memory_type{};
  // Both date bounds are inclusive and are compared with created_at as text, so they need the same
  // format as the stored times.
  std::optional<std::string> date_from{};
  std::optional<std::string> date_to{};
};

struct MemoryFilter {
  std::optional<std::string> assistant_uuid{};
  std::optional<std::string> memory_type{};
  std::optional<std::string> category{};
};

}  // namespace zarvo::commands::memories

namespace zarvo::json {

template <>
struct Record<commands::memories::SearchFilter> {
  using T = commands::memories::SearchFilter;
  // These strings are the argument's keys; changing one changes what callers must send.
  static constexpr auto layout = record<T>(
      "SearchFilter", field("query", &T::query), field("limit", &T::limit),
      field("assistant_uuid", &T::assistant_uuid), field("category", &T::category),
      field("memory_type", &T::memory_type), field("date_from", &T::date_from), field("date_to", &T::date_to));
};

template <>
struct Record<commands::memories::MemoryFilter> {
  using T = commands::memories::MemoryFilter;
  static constexpr auto layout = record<T>("MemoryFilter", field("assistant_uuid", &T::assistant_uuid),
                                         field("memory_type", &T::memory_type), field("category", &T::category));
};

}  // namespace zarvo::json
