/*
 * Exposes the message event store to the page as named commands. Each handler reads its arguments,
 * returns early if reading them failed, calls one store function and turns the outcome into a
 * value, a null reply or an error text. Logging and fetching call the store directly and get
 * errors that are already text. Deleting and listing ids go through on_blocking_pool, which also
 * reduces the database error to text. The handlers keep no state between calls.
 */
#include "storage/message_event_commands.h"

#include <exception>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/command_router.h"
#include "storage/message_event_store.h"

namespace zarvo::storage {

namespace {

using framework::CommandResult;
using framework::Invocation;

// Runs `work` (returning a DbResult) on the blocking pool and waits for it.
template <class F>
auto on_blocking_pool(Invocation& call, F work) -> std::expected<typename std::invoke_result_t<F>::value_type, std::string> {
  using T = typename std::invoke_result_t<F>::value_type;
  // The value type of `work` must not be void, because the lambda returns the dereferenced result
  // by move.
  return call.app->runtime().run_blocking([work = std::move(work)]() mutable -> std::expected<T, std::string> {
    auto result = work();
    if (!result) return std::unexpected(result.error().text());
    return std::move(*result);
  });
}

CommandResult log_message_event(Invocation& call) {
  framework::ArgReader a(call);
  auto message_id = a.required<std::string>("messageId");
  auto event = a.required<MessageEvent>("event");
  // One check covers both reads, so neither value is used if either argument failed to read.
  if (!a) return a.failure();
  if (auto stored = append_message_event(message_id, event); !stored) return framework::fail(stored.error());
  return framework::ok_null();
}

CommandResult get_message_events(Invocation& call) {
  framework::ArgReader a(call);
  auto message_id = a.required<std::string>("messageId");
  if (!a) return a.failure();
  auto events = fetch_message_events(message_id);
  if (!events) return framework::fail(events.error());
  return framework::ok_value(*events);
}

CommandResult delete_message_events(Invocation& call) {
  framework::ArgReader a(call);
  auto message_id = a.required<std::string>("messageId");
  if (!a) return a.failure();
  // The lambda owns a copy of the id, and the string_view passed to the store points into that
  // copy while the delete runs.
  auto deleted = on_blocking_pool(call, [message_id] { return delete_message_event_rows(message_id); });
  // The row count is dropped: deleting the events of a message that has none also replies null.
  if (!deleted) return framework::fail(deleted.error());
  return framework::ok_null();
}

CommandResult get_legacy_message_ids(Invocation& call) {
  framework::ArgReader a(call);
  auto conversation_id = a.required<std::string>("conversationUuid");
  if (!a) return a.failure();
  auto ids = on_blocking_pool(call, [conversation_id] { return list_message_ids_with_events(conversation_id); });
  if (!ids) return framework::fail(ids.error());
  return framework::ok_value(*ids);
}

}  // namespace

void register_message_event_commands(framework::CommandRouter& router) {
  router.set_handler("log_message_event", log_message_event);
  router.set_handler("get_message_events", get_message_events);
  router.set_handler("delete_message_events", delete_message_events);
  router.set_handler("get_legacy_message_ids", get_legacy_message_ids);
}

}  // namespace zarvo::storage
