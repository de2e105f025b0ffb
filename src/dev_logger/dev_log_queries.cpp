/*
 * Answers questions about the developer log by walking the logger's entries inside read_dev_logger
 * callbacks and copying out what is needed, so later work such as file writing runs outside the
 * callback. Text filters are first turned into enum lists, then query_dev_logs applies them; the
 * export reuses that same query with no limit. Prompt-cache figures are summed from entry
 * metadata, with rates worked out once counting is over. A missing logger gives an empty or absent
 * answer rather than an error.
 */
#include "dev_logger/dev_log_queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include <cstdio>

#include "json/pretty.h"
#include "util/text.h"

namespace zarvo::dev_logger {

namespace fs = std::filesystem;

// Keeps "no list" apart from "a list with no known names": the first filters nothing, the second
// admits nothing. Unknown texts are dropped, so {"mcp", "MCP"} becomes just Mcp.
std::optional<std::vector<DevLogCategory>> parse_categories(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  std::vector<DevLogCategory> out;
  for (const auto& text : *texts) {
    if (auto category = parse_dev_log_category(text)) out.push_back(*category);
  }
  return out;
}

DevLogQuery parse_log_query(const LogQueryParams& params) {
  DevLogQuery query;
  // A missing limit becomes the default here, so a query parsed from the page is never unlimited.
  query.limit = params.limit.value_or(DEFAULT_QUERY_LIMIT);
  query.offset = params.offset.value_or(0);
  query.categories = parse_categories(params.categories);
  if (params.levels) {
    query.levels.emplace();
    for (const auto& text : *params.levels) {
      if (auto level = parse_dev_log_level(text)) query.levels->push_back(*level);
    }
  }
  query.conversation_id = params.conversation_id;
  query.message_id = params.message_id;
  query.search = params.search;
  return query;
}

namespace {

// An absent list admits every value, an empty one admits none.
template <class T>
bool listed(const std::optional<std::vector<T>>& list, T value) {
  if (!list) return true;
  for (const auto& item : *list) {
    if (item == value) return true;
  }
  return false;
}

// With a filter set, an entry that carries no id is rejected.
bool same_id(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

}  // namespace

std::vector<SharedDevLogEntry> query_dev_logs(const DevLogQuery& query) {
  std::vector<SharedDevLogEntry> out;
  std::optional<std::string> needle;
  if (query.search) needle = util::to_lower_unicode(*query.search);
  read_dev_logger([&](const DevLogger* logger) {
    if (!logger) return;
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < logger->size(); ++i) {
      // Tested before the entry is looked at, so a limit of 0 returns nothing and the walk stops
      // as soon as the page is full.
      if (query.limit && out.size() >= *query.limit) break;
      const auto& entry = logger->at(i);
      if (!listed(query.categories, entry->category) || !listed(query.levels, entry->level)) continue;
      if (!same_id(query.conversation_id, entry->conversation_id)) continue;
      if (!same_id(query.message_id, entry->message_id)) continue;
      // An empty search text counts as no search. Both sides are lower-cased, and only the title
      // is searched, not payload or metadata.
      if (needle && !needle->empty() && util::to_lower_unicode(entry->title).find(*needle) == std::string::npos) {
        continue;
      }
      // The offset counts matching entries, not buffer positions, so it must come after all
      // filters. With matches at 0, 1, 4, 5, 7 and 9, offset 2 and limit 3 return 4, 5 and 7.
      if (skipped < query.offset) {
        ++skipped;
        continue;
      }
      out.push_back(entry);
    }
  });
  return out;
}

std::optional<SharedDevLogEntry> find_dev_log_entry(std::string_view id) {
  std::optional<SharedDevLogEntry> found;
  read_dev_logger([&](const DevLogger* logger) {
    if (!logger) return;
    for (std::size_t i = 0; i < logger->size(); ++i) {
      if (logger->at(i)->id == id) {
        found = logger->at(i);
        return;
      }
    }
  });
  return found;
}

// No logger gives no statistics at all, which differs from a logger with zero entries.
std::optional<DevLogStats> dev_log_stats() {
  std::optional<DevLogStats> stats;
  read_dev_logger([&](const DevLogger* logger) {
    if (!logger) return;
    DevLogStats s;
    s.total_entries = logger->size();
    s.buffer_used = logger->size();
    // Indexed by enumerator value, so these sizes must grow with DevLogCategory and DevLogLevel; a
    // new enumerator would otherwise write past the end.
    std::array<std::uint64_t, 6> by_category{};
    std::array<std::uint64_t, 4> by_level{};
    for (std::size_t i = 0; i < logger->size(); ++i) {
      ++by_category[static_cast<std::size_t>(logger->at(i)->category)];
      ++by_level[static_cast<std::size_t>(logger->at(i)->level)];
    }
    for (std::size_t c = 0; c < by_category.size(); ++c) {
      // Categories with no entries are left out of the map instead of being listed as 0.
      if (by_category[c])
        s.entries_by_category.emplace(json::enum_name(static_cast<DevLogCategory>(c)), by_category[c]);
    }
    for (std::size_t l = 0; l < by_level.size(); ++l) {
      if (by_level[l]) s.entries_by_level.emplace(json::enum_name(static_cast<DevLogLevel>(l)), by_level[l]);
    }
    s.session_start = logger->session_start();
    // Counted from the first call of dev_log_elapsed_ms in the process, not from session_start.
    s.session_duration_ms = dev_log_elapsed_ms();
    stats = std::move(s);
  });
  return stats;
}

namespace {

std::uint64_t count_member(const json::Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return 0;
  // Unsigned values are read first, because one above the int64 range would not survive the signed
  // read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;  // floats, negatives and anything else count as nothing
}

// Adds one request to the counters. Input 0 means nothing was measured: only requests grows, and
// any cached count is ignored. With input 1000, cached 400 and eligible false, the general
// counters record a hit and both token sums, while the eligible ones stay as they were.
void count(CacheCounters& c, std::uint64_t input, std::uint64_t cached, bool eligible) {
  ++c.requests;
  if (input == 0) return;
  ++c.requests_measured;
  c.tokens_input += input;
  if (cached > 0) {
    ++c.requests_hit;
    c.tokens_cached += cached;
  }
  if (eligible) {
    ++c.requests_eligible;
    c.tokens_input_eligible += input;
    if (cached > 0) {
      ++c.requests_hit_eligible;
      c.tokens_cached_eligible += cached;
    }
  }
}

double rate(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Must run after the last count, since the rates are not kept up to date along the way. Request
// rates divide by measured requests: of 4 requests, one with input 0 and 2 hits, the rate is 2/3,
// not 2/4. An empty group gets 0 through rate, not a division by zero.
void finish(CacheCounters& c) {
  c.request_hit_rate = rate(c.requests_hit, c.requests_measured);
  c.eligible_request_hit_rate = rate(c.requests_hit_eligible, c.requests_eligible);
  c.cache_hit_rate = rate(c.tokens_cached, c.tokens_input);
  c.eligible_cache_hit_rate = rate(c.tokens_cached_eligible, c.tokens_input_eligible);
}

}  // namespace

PromptCacheStats prompt_cache_stats(std::optional<std::string_view> conversation_id) {
  PromptCacheStats stats;
  std::map<std::string, CacheCounters> providers;
  read_dev_logger([&](const DevLogger* logger) {
    if (!logger) return;
    for (std::size_t i = 0; i < logger->size(); ++i) {
      const DevLogEntry& entry = *logger->at(i);
      if (conversation_id && (!entry.conversation_id || *entry.conversation_id != *conversation_id)) continue;
      const json::Json& meta = entry.metadata;
      if (!meta.is_object()) continue;
      auto type = meta.find("metric_type");
      // The type check has to come before get_ref, which throws when the value is not a string.
      if (type == meta.end() || !type->is_string() || type->get_ref<const std::string&>() != "prompt_cache") continue;
      auto provider_it = meta.find("provider");
      std::string provider =
          provider_it != meta.end() && provider_it->is_string() ? provider_it->get<std::string>() : "unknown";
      std::uint64_t input = count_member(meta, "tokens_input");
      std::uint64_t cached = count_member(meta, "tokens_cached");
      auto eligible_it = meta.find("cache_eligible");
      // Metadata that lacks the flag, or holds something other than a boolean, counts as eligible.
      bool eligible = eligible_it != meta.end() && eligible_it->is_boolean() ? eligible_it->get<bool>() : true;
      // Totals and provider counters receive the same values, so the providers' counts add up to
      // the totals.
      count(stats.totals, input, cached, eligible);
      count(providers[provider], input, cached, eligible);
    }
  });
  finish(stats.totals);
  for (auto& [provider, counters] : providers) {  // std::map: ascending byte order
    finish(counters);
    stats.by_provider.push_back(ProviderCacheStats{provider, counters});
  }
  return stats;
}

std::optional<std::string> dev_log_file_path() {
  std::optional<std::string> path;
  read_dev_logger([&](const DevLogger* logger) {
    if (logger && logger->session_file_path()) path = logger->session_file_path()->string();
  });
  return path;
}

namespace {

std::string export_failure(std::string_view reason) { return fmt::format("Failed to write logs to file: {}", reason); }

// True when `path` (its folder resolved through links) lies in `root`.
bool lies_within(const fs::path& path, const fs::path& root) {
  // The parent is resolved, not the path itself, as the target file need not exist yet. Paths are
  // compared by component, so with root /data/app the folder /data/app/logs is inside but
  // /data/application is not. The root itself counts as inside. If resolving fails, the comparison
  // falls back to the path's text, normalised.
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) folder = path.parent_path().lexically_normal();
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) base = root.lexically_normal();
  auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
  return b == base.end();
}

}  // namespace

std::expected<std::uint64_t, std::string> export_dev_logs(const fs::path& path,
                                                          const std::optional<std::vector<std::string>>& categories,
                                                          const fs::path& data_dir) {
  // The path comes from the page: no working-folder guesses, no writing over
  // the application's own files, no link that points the write elsewhere.
  if (!path.is_absolute()) return std::unexpected(export_failure("the path must be absolute"));
  if (!data_dir.empty() && lies_within(path, data_dir)) {
    return std::unexpected(export_failure("the path lies inside the application data folder"));
  }
  DevLogQuery query;
  // The default limit of 1000 would cut the export short.
  query.limit.reset();
  query.categories = parse_categories(categories);
  // Only shared references are copied under the lock; the writing runs after.
  auto entries = query_dev_logs(query);

  // Without waiting: a named pipe at the path fails at once rather than hold
  // the command until something reads it. Only a regular file is written
  // (and made its owner's): never a device or a pipe.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat info {};
  // Asks the open descriptor rather than the path, so the answer is about the very file that will
  // be written.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    return std::unexpected(export_failure("the path is not a regular file"));
  }
  std::FILE* file = nullptr;
  // The mode given to open applies only to a file it creates; an existing one with 0644 would keep
  // that without fchmod. Once fdopen succeeds, the stream owns the descriptor and fclose closes
  // it.
  if (fd >= 0 && ::fchmod(fd, 0600) == 0) file = ::fdopen(fd, "wb");
  if (!file) {
    // Read before close, which may overwrite errno.
    int code = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(export_failure(std::error_code(code, std::generic_category()).message()));
  }
  // One entry at a time keeps memory flat for a full buffer of large payloads.
  std::string chunk;
  bool ok = true;
  // After the first short write, further calls do nothing.
  auto put = [&](std::string_view text) { ok = ok && std::fwrite(text.data(), 1, text.size(), file) == text.size(); };
  if (entries.empty()) {
    put("[]");
  } else {
    put("[");
    for (std::size_t i = 0; i < entries.size() && ok; ++i) {
      chunk.clear();
      chunk += i == 0 ? "\n  " : ",\n  ";
      // Two entries come out as "[", each object on its own indented line with a comma between
      // them, then "]".
      json::append_pretty(chunk, dev_log_entry_json(*entries[i]), 2, 1);
      put(chunk);
    }
    put("\n]");
  }
  int saved_errno = 0;
  // Saved before fclose, which can change errno.
  if (!ok) saved_errno = errno;
  // Buffered data may reach the disk only here, so a full disk can first show up as a failed
  // close. An earlier write error keeps its own code.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    return std::unexpected(fmt::format("Failed to write logs to file: {}",
                                       std::error_code(saved_errno, std::generic_category()).message()));
  }
  return entries.size();
}

namespace {

// Writes keys into an object the caller has already opened, so the totals can sit beside
// by_provider and the provider counters beside the provider's name.
void write_counters(json::JsonWriter& w, const CacheCounters& c) {
  w.key("requests").value(c.requests);
  w.key("requests_measured").value(c.requests_measured);
  w.key("requests_hit").value(c.requests_hit);
  w.key("request_hit_rate").value(c.request_hit_rate);
  w.key("requests_eligible").value(c.requests_eligible);
  w.key("requests_hit_eligible").value(c.requests_hit_eligible);
  w.key("eligible_request_hit_rate").value(c.eligible_request_hit_rate);
  w.key("tokens_input").value(c.tokens_input);
  w.key("tokens_cached").value(c.tokens_cached);
  w.key("cache_hit_rate").value(c.cache_hit_rate);
  w.key("tokens_input_eligible").value(c.tokens_input_eligible);
  w.key("tokens_cached_eligible").value(c.tokens_cached_eligible);
  w.key("eligible_cache_hit_rate").value(c.eligible_cache_hit_rate);
}

}  // namespace

void write_stats_json(json::JsonWriter& w, const DevLogStats& s) {
  w.begin_object();
  w.key("total_entries").value(s.total_entries);
  w.key("entries_by_category");
  json::write(w, s.entries_by_category);
  w.key("entries_by_level");
  json::write(w, s.entries_by_level);
  w.key("session_start").value(s.session_start);
  w.key("session_duration_ms").value(s.session_duration_ms);
  w.key("buffer_capacity").value(s.buffer_capacity);
  w.key("buffer_used").value(s.buffer_used);
  w.end_object();
}

void write_prompt_cache_json(json::JsonWriter& w, const PromptCacheStats& stats) {
  w.begin_object();
  write_counters(w, stats.totals);
  w.key("by_provider").begin_array();
  for (const auto& p : stats.by_provider) {
    w.begin_object();
    w.key("provider").value(p.provider);
    write_counters(w, p.counters);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace zarvo::dev_logger
