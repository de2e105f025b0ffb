#pragma once
// The app commands of the developer log and the category logger.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/command_router.h"
#include "json/json.h"
#include "json/record.h"

namespace zarvo::dev_logger {

// One entry written by the page.
struct FrontendLogParams {
  std::string level;
  std::string category;
  std::string title;
  std::optional<std::map<std::string, json::Json>> metadata;
  std::optional<std::string> payload;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> duration_ms;
};

// Logs the page's entry as given (unknown level: info; unknown category:
// system); the new entry's id, also when no log is running.
std::string log_from_frontend(const FrontendLogParams& params);

// dev_* commands and log_to_file, flush_logs.
void register_logging_commands(framework::CommandRouter& router);

}  // namespace zarvo::dev_logger

template <>
struct zarvo::json::Record<zarvo::dev_logger::FrontendLogParams> {
  using P = zarvo::dev_logger::FrontendLogParams;
  static constexpr auto layout =
      record<P>("FrontendLogParams", field("level", &P::level), field("category", &P::category),
                field("title", &P::title), field("metadata", &P::metadata).defaulted(),
                field("payload", &P::payload).defaulted(), field("conversationId", &P::conversation_id).defaulted(),
                field("messageId", &P::message_id).defaulted(), field("durationMs", &P::duration_ms).defaulted());
};
