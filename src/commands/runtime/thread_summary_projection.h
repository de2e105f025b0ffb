/*
 * Holds the data passed out for thread summaries and thread lists, along with the compile-time
 * tables that bind each member to its JSON name. The structs carry no logic: a builder fills them,
 * and the `Record` and `EnumNames` specializations in `zarvo::json`, selected by type, describe
 * their JSON form. A list row repeats the summary's counts, activity and completion members next
 * to the conversation's own name, parent and favorite data, and a page wraps a vector of such
 * rows. Struct and table have to be changed together, since a member without a `field` line is not
 * part of the layout.
 */
#pragma once
// The short state of a thread, the rows of the thread list that join it with
// the conversation's own data, and pages of those rows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::runtime {

// Nothing in the structs sets `kind`; it starts as an empty string, so whoever fills a summary or
// a row has to copy the fitting constant in.
inline constexpr std::string_view kThreadSummaryKind = "thread_summary";
inline constexpr std::string_view kThreadListEntryKind = "thread_list_entry";

// The order is tied to the `EnumNames` table further down: Waiting has the value 2 and its name
// stands at index 2. A new state has to go into both at the same position.
enum class ThreadActivityState { Pending, Running, Waiting, Approval, Paused, Failed };
enum class ThreadSummarySource { Native, Legacy };

struct ThreadSummaryProjection {
  std::string id;
  std::string kind;
  std::string thread_id;
  std::string conversation_id;
  std::int64_t version = 0;
  std::int64_t message_count = 0;
  std::optional<std::string> latest_message_at;
  std::optional<std::string> latest_message_preview;
  std::int64_t active_run_count = 0;
  std::int64_t pending_wait_count = 0;
  // The enum has no value for "nothing going on", so an empty optional is the way to say it. A
  // plain member would start out as Pending, the enumerator with value 0.
  std::optional<ThreadActivityState> activity_state;
  std::optional<std::string> activity_label;
  std::optional<std::string> latest_completed_run_id;
  std::optional<std::string> latest_completed_at;
  // Stored independently of the latest_completed pair above; nothing in the struct keeps the two
  // pairs equal.
  std::optional<std::string> seen_completed_run_id;
  std::optional<std::string> seen_completed_at;
  std::string updated_at;
  // The default differs from that of `ThreadListEntry`, which starts as Legacy. Code that joins a
  // summary into a row has to copy the source explicitly, or a native thread is listed as legacy.
  ThreadSummarySource source = ThreadSummarySource::Native;

  // Compares all members, `version` and `updated_at` included: two summaries that differ only in
  // version 4 against 5 are unequal.
  bool operator==(const ThreadSummaryProjection&) const = default;
};

// Written only.
struct ThreadListEntry {
  // A row has neither the summary's `version` nor its `latest_message_at`, so a summary cannot be
  // rebuilt from a row alone.
  std::string id;
  std::string kind;
  std::string thread_id;
  std::string conversation_id;
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> parent_uuid;
  std::string created_at;
  std::string updated_at;
  bool is_favorite = false;
  // Separate from `is_favorite`: the types allow a favorite without an order, so a reader has to
  // handle the empty case.
  std::optional<std::int64_t> favorite_order;
  bool exclude_from_history = false;
  std::int64_t message_count = 0;
  std::optional<std::string> latest_message_preview;
  std::int64_t active_run_count = 0;
  std::int64_t pending_wait_count = 0;
  std::optional<ThreadActivityState> activity_state;
  std::optional<std::string> activity_label;
  std::optional<std::string> latest_completed_run_id;
  std::optional<std::string> latest_completed_at;
  std::optional<std::string> seen_completed_run_id;
  std::optional<std::string> seen_completed_at;
  ThreadSummarySource source = ThreadSummarySource::Legacy;
};

// Written only.
struct ThreadListPage {
  std::vector<ThreadListEntry> entries;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  // A flag of its own because the size of `entries` cannot answer it: 20 entries with a page size
  // of 20 may be the last page or not.
  bool has_more = false;
};

// Result of `runtime_list_thread_summaries`.
struct ThreadSummariesResult {
  std::vector<ThreadSummaryProjection> summaries;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::ThreadActivityState> {
  // One name per enumerator, in enum order. The size is spelled out, so a seventh name fails to
  // compile, but a dropped one leaves an empty name at the end without any error.
  static constexpr std::array<std::string_view, 6> names{"pending", "running", "waiting",
                                                         "approval", "paused", "failed"};
};

template <>
struct EnumNames<commands::runtime::ThreadSummarySource> {
  // Native is 0 and Legacy is 1, so these two may not be swapped on their own.
  static constexpr std::array<std::string_view, 2> names{"native", "legacy"};
};

template <>
struct Record<commands::runtime::ThreadSummaryProjection> {
  using T = commands::runtime::ThreadSummaryProjection;
  // The strings are what JSON readers see, the member pointers are internal. Renaming a C++ member
  // leaves the JSON as it is, while editing a string changes it for every reader. The fields
  // follow the struct's declaration order.
  static constexpr auto layout = record<T>("ThreadSummaryProjection",
      field("id", &T::id),
      field("kind", &T::kind),
      field("threadId", &T::thread_id),
      field("conversationId", &T::conversation_id),
      field("version", &T::version),
      field("messageCount", &T::message_count),
      field("latestMessageAt", &T::latest_message_at),
      field("latestMessagePreview", &T::latest_message_preview),
      field("activeRunCount", &T::active_run_count),
      field("pendingWaitCount", &T::pending_wait_count),
      field("activityState", &T::activity_state),
      field("activityLabel", &T::activity_label),
      field("latestCompletedRunId", &T::latest_completed_run_id),
      field("latestCompletedAt", &T::latest_completed_at),
      field("seenCompletedRunId", &T::seen_completed_run_id),
      field("seenCompletedAt", &T::seen_completed_at),
      field("updatedAt", &T::updated_at),
      field("source", &T::source));
};

template <>
struct Record<commands::runtime::ThreadListEntry> {
  using T = commands::runtime::ThreadListEntry;
  // Shared members use the same JSON names as in the summary, so a reader can treat, say,
  // "activityState" alike in both. Keep them equal when one side changes.
  static constexpr auto layout = record<T>("ThreadListEntry",
      field("id", &T::id),
      field("kind", &T::kind),
      field("threadId", &T::thread_id),
      field("conversationId", &T::conversation_id),
      field("name", &T::name),
      field("assistantUuid", &T::assistant_uuid),
      field("parentUuid", &T::parent_uuid),
      field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at),
      field("isFavorite", &T::is_favorite),
      field("favoriteOrder", &T::favorite_order),
      field("excludeFromHistory", &T::exclude_from_history),
      field("messageCount", &T::message_count),
      field("latestMessagePreview", &T::latest_message_preview),
      field("activeRunCount", &T::active_run_count),
      field("pendingWaitCount", &T::pending_wait_count),
      field("activityState", &T::activity_state),
      field("activityLabel", &T::activity_label),
      field("latestCompletedRunId", &T::latest_completed_run_id),
      field("latestCompletedAt", &T::latest_completed_at),
      field("seenCompletedRunId", &T::seen_completed_run_id),
      field("seenCompletedAt", &T::seen_completed_at),
      field("source", &T::source));
};

template <>
struct Record<commands::runtime::ThreadListPage> {
  using T = commands::runtime::ThreadListPage;
  static constexpr auto layout = record<T>("ThreadListPage",
      field("entries", &T::entries),
      field("page", &T::page),
      field("pageSize", &T::page_size),
      field("hasMore", &T::has_more));
};

template <>
struct Record<commands::runtime::ThreadSummariesResult> {
  using T = commands::runtime::ThreadSummariesResult;
  // The list sits under a key instead of being a bare array, which leaves room for further members
  // beside it.
  static constexpr auto layout = record<T>("ThreadSummariesResult", field("summaries", &T::summaries));
};

}  // namespace zarvo::json
