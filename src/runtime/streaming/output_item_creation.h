#pragma once
// Creating a runtime output item together with its "output_item.created"
// event, in the caller's transaction.
#include <expected>
#include <optional>
#include <string>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/output_items.h"

namespace zarvo::runtime::streaming {

struct EventContext {
  std::optional<std::string> job_id;
  std::optional<std::string> attempt_id;
};

struct NewMessageItem {
  std::string run_id;
  std::string role;
  json::Json content;
  std::optional<std::string> output_text;
  std::optional<json::Json> provider_payload;
  std::string now;
  std::optional<json::Json> summary{};
};

// Allocates the run's next sequence, inserts the item under a new "out" id and
// appends its event; the new item's id. Errors name the failed step. The
// item's values move into the row: a long answer is not copied on its way.
std::expected<std::string, std::string> create_output_item(database::Connection& connection, NewMessageItem item,
                                                          const EventContext& context);
std::expected<void, std::string> append_output_item_created_event(database::Connection& connection,
                                                                  const store::NewOutputItem& item,
                                                                  const EventContext& context, std::string_view now);

}  // namespace zarvo::runtime::streaming
