/*
 * Result records that the thread commands hand back to the page, with the JSON layouts that name
 * their keys. Three of them, the latest message id, the message snapshot and the continuation
 * seed, carry a ThreadMessageSource telling which history the answer came from.
 * thread_message_source derives that value from two flags, and EnumNames gives its text. The
 * others report counts, ids or image details and stand alone.
 */
#pragma once
// The small results of the thread commands: subscriptions, acknowledgements,
// deletions, gallery images and views of a thread's message history. Written
// only; the page is their one reader.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/conversations/conversation_records.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

// The declaration order is shared with the names array in EnumNames below; reorder or extend both
// together.
enum class ThreadMessageSource { Native, Mixed, Legacy, Empty };

// "native" when only runtime records give messages, "mixed" when both
// lists do, "legacy" when only the older messages do, "empty" when neither.
ThreadMessageSource thread_message_source(bool has_native_messages, bool has_legacy_messages);

struct ThreadProjectionSubscription {
  std::string subscription_id;
  std::string thread_id;
  // Defaults to 0, so a builder that leaves it alone reports no subscribers.
  std::uint64_t subscriber_count = 0;
};

// The completion details are separate optionals, so an acknowledgement can be reported for a
// thread with no completed run; acknowledged stays false until it is set.
struct ThreadCompletionAck {
  std::string thread_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> completed_run_id;
  std::optional<std::string> completed_at;
  bool acknowledged = false;
};

struct DeleteThreadResult {
  std::string thread_id;
  // The two counts differ in width and sign: this one is signed 64-bit and the next unsigned
  // 32-bit, so take care when assigning or adding them.
  std::int64_t deleted_run_count = 0;
  std::uint32_t deleted_attachment_count = 0;
};

// Describes one image and where it came from. Required members are plain strings, and unset
// optionals mark details that are not known, such as the model or the message. The struct does not
// tie its members together, so the code filling it has to keep related ones in step.
struct GalleryImage {
  std::string id;
  std::optional<std::string> raw_id;
  // url and host_path are independent: the type permits either, both or neither, so a reader has
  // to check for presence.
  std::optional<std::string> url;
  std::optional<std::string> host_path;
  std::string name;
  std::optional<std::string> mime_type;
  std::string source;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> model_label;
  std::optional<std::string> conversation_uuid;
  std::string conversation_name;
  std::optional<std::string> message_uuid;
  std::optional<std::string> message_role;
  std::optional<std::string> assistant_uuid;
  std::optional<std::string> assistant_name;
  std::string created_at;
  // A numeric time beside the text in created_at; nothing here derives one from the other, so set
  // both from the same moment.
  std::int64_t created_at_ms = 0;
};

// The defaults agree with each other: no message id and an Empty source.
struct ThreadLatestMessageId {
  std::optional<std::string> message_id;
  ThreadMessageSource source = ThreadMessageSource::Empty;
};

// One message of a snapshot (snake_case keys): the conversations area's
// message record with structured content and status.
using ThreadSnapshotMessage = conversations::MessageWithStatusRecord;

// An empty message list and an Empty source are separate facts, since the source is not computed
// from the list here.
struct ThreadMessageSnapshot {
  std::vector<ThreadSnapshotMessage> messages;
  ThreadMessageSource source = ThreadMessageSource::Empty;
};

// task and assistant_uuid are optional one by one, so a seed may carry an assistant without a
// task.
struct ThreadContinuationSeed {
  std::optional<std::string> task;
  std::optional<std::string> assistant_uuid;
  ThreadMessageSource source = ThreadMessageSource::Empty;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::ThreadMessageSource> {
  // Matched to the enumerators by position: Mixed is 1 and so is "mixed". The size of 4 rejects a
  // fifth name, but not a wrong order or a missing last name, which would become an empty view.
  static constexpr std::array<std::string_view, 4> names{"native", "mixed", "legacy", "empty"};
};

template <>
struct Record<commands::runtime::ThreadProjectionSubscription> {
  using T = commands::runtime::ThreadProjectionSubscription;
  static constexpr auto layout = record<T>("ThreadProjectionSubscription",
      field("subscriptionId", &T::subscription_id),
      field("threadId", &T::thread_id),
      field("subscriberCount", &T::subscriber_count));
};

template <>
struct Record<commands::runtime::ThreadCompletionAck> {
  using T = commands::runtime::ThreadCompletionAck;
  static constexpr auto layout = record<T>("ThreadCompletionAck",
      field("threadId", &T::thread_id),
      field("conversationId", &T::conversation_id),
      field("completedRunId", &T::completed_run_id),
      field("completedAt", &T::completed_at),
      field("acknowledged", &T::acknowledged));
};

template <>
struct Record<commands::runtime::DeleteThreadResult> {
  using T = commands::runtime::DeleteThreadResult;
  static constexpr auto layout = record<T>("DeleteThreadResult",
      field("threadId", &T::thread_id),
      field("deletedRunCount", &T::deleted_run_count),
      field("deletedAttachmentCount", &T::deleted_attachment_count));
};

template <>
struct Record<commands::runtime::GalleryImage> {
  using T = commands::runtime::GalleryImage;
  // Both time forms are written, the text as createdAt and the number as createdAtMs.
  static constexpr auto layout = record<T>("GalleryImage",
      field("id", &T::id),
      field("rawId", &T::raw_id),
      field("url", &T::url),
      field("hostPath", &T::host_path),
      field("name", &T::name),
      field("mimeType", &T::mime_type),
      field("source", &T::source),
      field("model", &T::model),
      field("provider", &T::provider),
      field("modelLabel", &T::model_label),
      field("conversationUuid", &T::conversation_uuid),
      field("conversationName", &T::conversation_name),
      field("messageUuid", &T::message_uuid),
      field("messageRole", &T::message_role),
      field("assistantUuid", &T::assistant_uuid),
      field("assistantName", &T::assistant_name),
      field("createdAt", &T::created_at),
      field("createdAtMs", &T::created_at_ms));
};

template <>
struct Record<commands::runtime::ThreadLatestMessageId> {
  using T = commands::runtime::ThreadLatestMessageId;
  static constexpr auto layout = record<T>("ThreadLatestMessageId",
      field("messageId", &T::message_id),
      field("source", &T::source));
};

template <>
struct Record<commands::runtime::ThreadMessageSnapshot> {
  using T = commands::runtime::ThreadMessageSnapshot;
  // Each message is written by the conversations record's own layout, so its snake_case keys sit
  // inside this camelCase family of results.
  static constexpr auto layout = record<T>("ThreadMessageSnapshot",
      field("messages", &T::messages),
      field("source", &T::source));
};

template <>
struct Record<commands::runtime::ThreadContinuationSeed> {
  using T = commands::runtime::ThreadContinuationSeed;
  // source is written through EnumNames, so the page sees text such as "legacy" and not a number.
  static constexpr auto layout = record<T>("ThreadContinuationSeed",
      field("task", &T::task),
      field("assistantUuid", &T::assistant_uuid),
      field("source", &T::source));
};

}  // namespace zarvo::json
