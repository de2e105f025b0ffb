/*
 * Stores a message as an output item row and records that it was created. A sequence is drawn for
 * the run, the row is filled and inserted, then the event is built from that same row. All store
 * calls use the connection passed in, and the first failure ends the work with its error as text.
 * Nothing is undone here: after a failed event the row is already inserted, so the caller must not
 * commit on an error.
 */
#include "runtime/streaming/output_item_creation.h"

#include <fmt/format.h>

#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::streaming {

std::expected<void, std::string> append_output_item_created_event(database::Connection& connection,
                                                                  const store::NewOutputItem& item,
                                                                  const EventContext& context, std::string_view now) {
  store::NewRuntimeEvent event;
  event.id = store::new_runtime_id("evt");
  event.aggregate_type = std::string(store::aggregate::OUTPUT_ITEM);
  event.aggregate_id = item.id;
  event.category = std::string(store::EVENT_CATEGORY_DOMAIN);
  event.type = std::string(store::event_type::OUTPUT_ITEM_CREATED);
  event.created_at = std::string(now);
  event.run_id = item.run_id;
  event.job_id = context.job_id;
  event.attempt_id = context.attempt_id;
  // The payload leaves out the message's content; aggregate_id names the row that holds it.
  event.payload = {{"role", item.role},
                   {"runId", item.run_id},
                   {"type", "message"}};
  if (auto appended = store::append_runtime_event(connection, event); !appended) {
    return std::unexpected(
        fmt::format("failed to append output_item.created runtime event: {}", appended.error().text()));
  }
  return {};
}

std::expected<std::string, std::string> create_output_item(database::Connection& connection, NewMessageItem item,
                                                          const EventContext& context) {
  // Must come before the moves below, which empty item.run_id into the row.
  auto sequence = store::next_output_item_sequence(connection, item.run_id);
  if (!sequence) {
    return std::unexpected(fmt::format("failed to allocate output item sequence: {}", sequence.error().text()));
  }
  store::NewOutputItem row;
  row.id = store::new_runtime_id("out");
  row.run_id = std::move(item.run_id);
  row.sequence = *sequence;
  row.role = std::move(item.role);
  row.content = std::move(item.content);
  row.output_text = std::move(item.output_text);
  row.provider_payload = std::move(item.provider_payload);
  row.summary = std::move(item.summary);
  row.created_at = item.now;
  auto inserted = store::insert_message_output_item(connection, row);
  if (!inserted) {
    return std::unexpected(fmt::format("failed to create runtime output item: {}", inserted.error().text()));
  }
  // Runs after the insert and reads id, run_id and role from the row, so none of them may be moved
  // out earlier. Passing created_at gives item and event the same time.
  if (auto event = append_output_item_created_event(connection, row, context, row.created_at); !event) {
    return std::unexpected(event.error());
  }
  // A member is not moved implicitly on return; without std::move the id would be copied.
  return std::move(row.id);
}

}  // namespace zarvo::runtime::streaming
