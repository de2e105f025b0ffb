#pragma once
// The records of the memory store as the page and the agent's tools see them
// (snake_case keys).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/memories/memory_filters.h"
#include "json/record.h"

namespace zarvo::commands::memories {

inline constexpr const char* DEFAULT_MEMORY_TYPE = "factual";
inline constexpr const char* DEFAULT_CATEGORY = "misc";

struct MemoryRecord {
  std::string id;
  std::string name;
  std::string content;
  // The stored blob's bytes; none for records read without it.
  std::optional<std::vector<std::uint8_t>> embedding;
  std::string memory_type;
  std::string category;
  std::optional<std::string> assistant_uuid;
  std::string created_at;
  std::string updated_at;
};

struct ImportMemoryData {
  std::string uuid;
  std::string name;
  std::string content;
  std::string memory_type;
  std::string category;
  std::optional<std::string> assistant_uuid;
  std::string created_at;
  std::string updated_at;
};

struct MemorySearchResult {
  std::string id;
  std::string name;
  std::string content;
  std::string memory_type;
  std::string category;
  std::optional<std::string> assistant_uuid;
  std::string created_at;
  std::string updated_at;
  // None when the score is not a number (a stored vector with NaN or
  // infinities): JSON has no NaN, so the page sees null.
  std::optional<double> similarity;
};

}  // namespace zarvo::commands::memories

namespace zarvo::json {

template <>
struct Record<commands::memories::MemoryRecord> {
  using T = commands::memories::MemoryRecord;
  static constexpr auto layout =
      record<T>("MemoryRecord", field("id", &T::id), field("name", &T::name), field("content", &T::content),
                field("embedding", &T::embedding), field("memory_type", &T::memory_type),
                field("category", &T::category), field("assistant_uuid", &T::assistant_uuid),
                field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

template <>
struct Record<commands::memories::ImportMemoryData> {
  using T = commands::memories::ImportMemoryData;
  static constexpr auto layout =
      record<T>("ImportMemoryData", field("uuid", &T::uuid), field("name", &T::name), field("content", &T::content),
                field("memory_type", &T::memory_type), field("category", &T::category),
                field("assistant_uuid", &T::assistant_uuid), field("created_at", &T::created_at),
                field("updated_at", &T::updated_at));
};

template <>
struct Record<commands::memories::MemorySearchResult> {
  using T = commands::memories::MemorySearchResult;
  static constexpr auto layout =
      record<T>("MemorySearchResult", field("id", &T::id), field("name", &T::name), field("content", &T::content),
                field("memory_type", &T::memory_type), field("category", &T::category),
                field("assistant_uuid", &T::assistant_uuid), field("created_at", &T::created_at),
                field("updated_at", &T::updated_at), field("similarity", &T::similarity));
};

}  // namespace zarvo::json
