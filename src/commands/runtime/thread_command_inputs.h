/*
 * Argument records for the thread commands, covering creation, metadata, history windows,
 * projection subscriptions, audio parts and deletion. Each struct has a json::Record
 * specialization that maps camelCase keys to members and asks for sorted visiting, so the order of
 * the fields in a layout is not the order in which they are read. Required values are plain
 * members and the rest are optionals, which lets a command tell an unset value from false, 0 or
 * empty text.
 */
#pragma once
// The "input" records of the thread commands. Argument objects arrive as a
// map sorted by key, so these records read their members in key order.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::runtime {

// Apart from the thread id each member is optional, so a request can carry a change to one
// property and leave the others unset.
struct UpdateThreadMetadataInput {
  std::string thread_id;
  std::optional<std::string> name;
  // Has three states: unset, false and true. Testing the optional itself asks about presence, so
  // it is true even when the value held is false.
  std::optional<bool> is_favorite;
  std::optional<bool> exclude_from_history;
  std::optional<std::string> assistant_uuid;
  // Held as text: reading this record does not parse the JSON inside the string.
  std::optional<std::string> active_resources_json;
};

struct AcknowledgeThreadCompletionInput {
  std::string thread_id;
};

struct GetThreadWindowInput {
  std::string thread_id;
  // Plain text at this level; a malformed cursor is found when it is decoded, not when this record
  // is read.
  std::optional<std::string> before_cursor;
  std::optional<std::int64_t> limit;
};

// name and assistant_uuid are required here, while the metadata update has both as optionals.
struct CreateThreadInput {
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> active_resources_json;
};

struct SubscribeThreadProjectionInput {
  std::string thread_id;
};

// Keyed by the subscription and not the thread, so two subscriptions to one thread can be told
// apart.
struct UnsubscribeThreadProjectionInput {
  std::string subscription_id;
};

struct HeartbeatThreadProjectionInput {
  std::string subscription_id;
};

// Page-given paths are stored as they come; nothing here resolves them.
struct AppendAudioPartInput {
  std::string output_item_id;
  std::string audio_id;
  std::string source;
  std::string host_path;
  std::string mime_type;
  // Unsigned, so a negative size has no representation in this member.
  std::uint64_t size = 0;
  // Unset means no duration was given, which differs from a length of 0.0; the record states no
  // unit.
  std::optional<double> duration;
  std::optional<std::string> transcription;
};

struct DeleteThreadInput {
  std::string thread_id;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::UpdateThreadMetadataInput> {
  using T = commands::runtime::UpdateThreadMetadataInput;
  // Sorted visiting gives activeResourcesJson, assistantUuid, excludeFromHistory, isFavorite,
  // name, threadId; the thread id is written first here but read last.
  static constexpr auto layout = record<T>("UpdateThreadMetadataInput",
      field("threadId", &T::thread_id),
      field("name", &T::name),
      field("isFavorite", &T::is_favorite),
      field("excludeFromHistory", &T::exclude_from_history),
      field("assistantUuid", &T::assistant_uuid),
      field("activeResourcesJson", &T::active_resources_json)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::AcknowledgeThreadCompletionInput> {
  using T = commands::runtime::AcknowledgeThreadCompletionInput;
  // With a single key the sorting changes nothing; it keeps this record under the same rule as its
  // neighbours.
  static constexpr auto layout =
      record<T>("AcknowledgeThreadCompletionInput", field("threadId", &T::thread_id)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::GetThreadWindowInput> {
  using T = commands::runtime::GetThreadWindowInput;
  // Visited as beforeCursor, limit, threadId.
  static constexpr auto layout = record<T>("GetThreadWindowInput",
      field("threadId", &T::thread_id),
      field("beforeCursor", &T::before_cursor),
      field("limit", &T::limit)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::CreateThreadInput> {
  using T = commands::runtime::CreateThreadInput;
  // Visited as activeResourcesJson, assistantUuid, name, parentUuid, whatever order the fields are
  // written in.
  static constexpr auto layout = record<T>("CreateThreadInput",
      field("name", &T::name),
      field("assistantUuid", &T::assistant_uuid),
      field("parentUuid", &T::parent_uuid),
      field("activeResourcesJson", &T::active_resources_json)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::SubscribeThreadProjectionInput> {
  using T = commands::runtime::SubscribeThreadProjectionInput;
  static constexpr auto layout =
      record<T>("SubscribeThreadProjectionInput", field("threadId", &T::thread_id)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::UnsubscribeThreadProjectionInput> {
  using T = commands::runtime::UnsubscribeThreadProjectionInput;
  static constexpr auto layout =
      record<T>("UnsubscribeThreadProjectionInput", field("subscriptionId", &T::subscription_id)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::HeartbeatThreadProjectionInput> {
  using T = commands::runtime::HeartbeatThreadProjectionInput;
  static constexpr auto layout =
      record<T>("HeartbeatThreadProjectionInput", field("subscriptionId", &T::subscription_id)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::AppendAudioPartInput> {
  using T = commands::runtime::AppendAudioPartInput;
  // Visited as audioId, duration, hostPath, mimeType, outputItemId, size, source, transcription,
  // so optional members are reached between required ones.
  static constexpr auto layout = record<T>("AppendAudioPartInput",
      field("outputItemId", &T::output_item_id),
      field("audioId", &T::audio_id),
      field("source", &T::source),
      field("hostPath", &T::host_path),
      field("mimeType", &T::mime_type),
      field("size", &T::size),
      field("duration", &T::duration),
      field("transcription", &T::transcription)).visit_keys_sorted();
};

template <>
struct Record<commands::runtime::DeleteThreadInput> {
  using T = commands::runtime::DeleteThreadInput;
  static constexpr auto layout = record<T>("DeleteThreadInput", field("threadId", &T::thread_id)).visit_keys_sorted();
};

}  // namespace zarvo::json
