#pragma once
// The read side of the developer log: filtered pages of entries, one entry by
// id, buffer and prompt-cache statistics, the session file's path, and the
// export to a file. Each works on a snapshot taken under the read lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "json/record.h"

namespace zarvo::dev_logger {

// The filter of `dev_get_logs`, as the page writes it (snake_case keys).
struct LogQueryParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<std::string>> levels;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
  std::optional<std::string> search;
};

inline constexpr std::uint64_t DEFAULT_QUERY_LIMIT = 1000;

// The filter with its texts read: a given list keeps filtering even when none
// of its texts named anything (it then admits no entry).
struct DevLogQuery {
  std::optional<std::uint64_t> limit = DEFAULT_QUERY_LIMIT;  // none: no limit
  std::uint64_t offset = 0;
  std::optional<std::vector<DevLogCategory>> categories;
  std::optional<std::vector<DevLogLevel>> levels;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
  std::optional<std::string> search;
};

DevLogQuery parse_log_query(const LogQueryParams& params);
std::optional<std::vector<DevLogCategory>> parse_categories(const std::optional<std::vector<std::string>>& texts);

std::vector<SharedDevLogEntry> query_dev_logs(const DevLogQuery& query);
std::optional<SharedDevLogEntry> find_dev_log_entry(std::string_view id);

struct DevLogStats {
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> entries_by_category;
  std::map<std::string, std::uint64_t> entries_by_level;
  std::string session_start;
  std::uint64_t session_duration_ms = 0;
  std::uint64_t buffer_capacity = DEV_LOG_BUFFER_CAPACITY;
  std::uint64_t buffer_used = 0;
};
std::optional<DevLogStats> dev_log_stats();

struct CacheCounters {
  std::uint64_t requests = 0;
  std::uint64_t requests_measured = 0;
  std::uint64_t requests_hit = 0;
  double request_hit_rate = 0;
  std::uint64_t requests_eligible = 0;
  std::uint64_t requests_hit_eligible = 0;
  double eligible_request_hit_rate = 0;
  std::uint64_t tokens_input = 0;
  std::uint64_t tokens_cached = 0;
  double cache_hit_rate = 0;
  std::uint64_t tokens_input_eligible = 0;
  std::uint64_t tokens_cached_eligible = 0;
  double eligible_cache_hit_rate = 0;
};
struct ProviderCacheStats {
  std::string provider;
  CacheCounters counters;
};
struct PromptCacheStats {
  CacheCounters totals;
  std::vector<ProviderCacheStats> by_provider;  // ascending by provider
};
PromptCacheStats prompt_cache_stats(std::optional<std::string_view> conversation_id);

std::optional<std::string> dev_log_file_path();

// Writes the entries of the given categories (all when none are given) as a
// pretty-printed JSON array to `path`; the number written. Every matching
// entry is exported: an export is a complete copy of what the filter asked for.
// The path must be absolute and lie outside `data_dir` (the application's
// data folder, when given); a link at the last component is not followed, and
// the file is left readable by its owner only.
std::expected<std::uint64_t, std::string> export_dev_logs(const std::filesystem::path& path,
                                                          const std::optional<std::vector<std::string>>& categories,
                                                          const std::filesystem::path& data_dir = {});

// The JSON forms of the answers, keys in their fixed order.
void write_stats_json(json::JsonWriter& w, const DevLogStats& stats);
void write_prompt_cache_json(json::JsonWriter& w, const PromptCacheStats& stats);

}  // namespace zarvo::dev_logger

template <>
struct zarvo::json::Record<zarvo::dev_logger::LogQueryParams> {
  using P = zarvo::dev_logger::LogQueryParams;
  static constexpr auto layout =
      record<P>("LogQueryParams", field("limit", &P::limit).defaulted(), field("offset", &P::offset).defaulted(),
                field("categories", &P::categories).defaulted(), field("levels", &P::levels).defaulted(),
                field("conversation_id", &P::conversation_id).defaulted(),
                field("message_id", &P::message_id).defaulted(), field("search", &P::search).defaulted());
};
