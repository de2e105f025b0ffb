#include "dev_logger/logging_commands.h"

#include <cstdio>

#include "dev_logger/dev_log_queries.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/redaction.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "logger/logger.h"

namespace zarvo::dev_logger {

using framework::ArgReader;
using framework::CommandResult;
using framework::Invocation;

std::string log_from_frontend(const FrontendLogParams& params) {
  auto level = parse_dev_log_level(params.level).value_or(DevLogLevel::Info);
  auto category = parse_dev_log_category(params.category).value_or(DevLogCategory::System);
  auto entry = new_dev_log_entry(level, category, params.title, dev_log_elapsed_ms());
  entry.conversation_id = params.conversation_id;
  entry.message_id = params.message_id;
  if (params.metadata) {
    entry.metadata = json::Json::object();
    for (const auto& [key, value] : *params.metadata) entry.metadata[key] = value;
  }
  entry.payload = params.payload;
  entry.duration_ms = params.duration_ms;
  std::string id = entry.id;
  push_dev_log_entry(std::move(entry));
  return id;
}

namespace {

framework::RawJson entries_json(const std::vector<SharedDevLogEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    out += dev_log_entry_json(*entries[i]);
  }
  out.push_back(']');
  return framework::RawJson{std::move(out)};
}

CommandResult dev_get_logs(Invocation& call) {
  ArgReader a(call);
  auto params = a.optional<LogQueryParams>("query");
  if (!a) return a.failure();
  return entries_json(query_dev_logs(parse_log_query(params.value_or(LogQueryParams{}))));
}

CommandResult dev_get_log_entry(Invocation& call) {
  ArgReader a(call);
  auto id = a.required<std::string>("id");
  if (!a) return a.failure();
  auto entry = find_dev_log_entry(id);
  if (!entry) return framework::ok_null();
  return framework::RawJson{dev_log_entry_json(**entry)};
}

CommandResult dev_clear_logs(Invocation&) {
  clear_dev_logs();
  return framework::ok_null();
}

CommandResult dev_get_log_stats(Invocation&) {
  auto stats = dev_log_stats();
  if (!stats) return framework::ok_null();
  json::JsonWriter w;
  write_stats_json(w, *stats);
  return framework::RawJson{std::move(w).str()};
}

CommandResult dev_get_prompt_cache_stats(Invocation& call) {
  ArgReader a(call);
  auto conversation_id = a.optional<std::string>("conversationId");
  if (!a) return a.failure();
  json::JsonWriter w;
  write_prompt_cache_json(
      w, prompt_cache_stats(conversation_id ? std::optional<std::string_view>(*conversation_id) : std::nullopt));
  return framework::RawJson{std::move(w).str()};
}

CommandResult dev_get_log_file_path(Invocation&) {
  auto path = dev_log_file_path();
  if (!path) return framework::ok_null();
  return framework::ok_value(*path);
}

CommandResult dev_log_from_frontend(Invocation& call) {
  ArgReader a(call);
  auto params = a.required<FrontendLogParams>("params");
  if (!a) return a.failure();
  return framework::ok_value(log_from_frontend(params));
}

CommandResult dev_log_batch_from_frontend(Invocation& call) {
  ArgReader a(call);
  auto logs = a.required<std::vector<FrontendLogParams>>("logs");
  if (!a) return a.failure();
  std::vector<std::string> ids;
  ids.reserve(logs.size());
  for (const auto& params : logs) ids.push_back(log_from_frontend(params));
  return framework::ok_value(ids);
}

CommandResult dev_export_logs(Invocation& call) {
  ArgReader a(call);
  auto path = a.required<std::string>("path");
  auto categories = a.optional<std::vector<std::string>>("categories");
  if (!a) return a.failure();
  std::filesystem::path data_dir;
  if (auto dir = call.app->app_data_dir()) data_dir = *dir;
  auto written = export_dev_logs(path, categories, data_dir);
  if (!written) return framework::fail(written.error());
  return framework::ok_value(*written);
}

CommandResult log_to_file(Invocation& call) {
  ArgReader a(call);
  auto level = a.required<logger::LogLevelFE>("level");
  auto type = a.required<logger::LogTypeFE>("logType");
  auto message = a.required<std::string>("message");
  auto context = a.optional<std::string>("context");
  if (!a) return a.failure();
  // The page's texts may carry keys: masked before any log line is made.
  message = redact_secrets(message);
  if (context) context = redact_secrets(*context);
  // The page's texts name the logger's values in the same positions.
  auto log_type = static_cast<logger::LogType>(type);
  std::optional<std::string_view> ctx = context ? std::optional<std::string_view>(*context) : std::nullopt;
  switch (level) {
    case logger::LogLevelFE::Debug:
      logger::log_debug(log_type, message, ctx);
      break;
    case logger::LogLevelFE::Info:
      logger::log_info(log_type, message, ctx);
      break;
    case logger::LogLevelFE::Warning:
      logger::log_warning(log_type, message, ctx);
      break;
    case logger::LogLevelFE::Error:
      logger::log_error(log_type, message, ctx);
      break;
  }
  return framework::ok_null();
}

CommandResult flush_logs(Invocation&) {
  // The page never sees a flush failure; it is reported here only.
  if (auto flushed = logger::flush_logger(); !flushed) {
    std::fprintf(stderr, "Failed to flush logs from frontend: %s\n", flushed.error().c_str());
  }
  return framework::ok_null();
}

}  // namespace

void register_logging_commands(framework::CommandRouter& router) {
  router.set_handler("dev_get_logs", dev_get_logs);
  router.set_handler("dev_get_log_entry", dev_get_log_entry);
  router.set_handler("dev_clear_logs", dev_clear_logs);
  router.set_handler("dev_get_log_stats", dev_get_log_stats);
  router.set_handler("dev_get_prompt_cache_stats", dev_get_prompt_cache_stats);
  router.set_handler("dev_get_log_file_path", dev_get_log_file_path);
  router.set_handler("dev_log_from_frontend", dev_log_from_frontend);
  router.set_handler("dev_log_batch_from_frontend", dev_log_batch_from_frontend);
  router.set_handler("dev_export_logs", dev_export_logs);
  router.set_handler("log_to_file", log_to_file);
  router.set_handler("flush_logs", flush_logs);
}

}  // namespace zarvo::dev_logger
