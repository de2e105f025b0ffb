#include "runtime/executor/resume_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/store/run_waits.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::executor {

namespace {

ResumeWaitContext context_of(const store::RunWaitRecord& wait, std::string action) {
  return ResumeWaitContext{wait.id,       std::move(action),
                           wait.kind,     wait.call_id,
                           wait.source_tool_execution_id, wait.request_payload,
                           wait.resolution_payload};
}

}  // namespace

std::expected<std::optional<ResumeWaitContext>, std::string> read_resume_wait_context(const store::JobRecord& job) {
  if (job.kind != "resume_wait") return std::optional<ResumeWaitContext>();
  auto text = [&](const char* key) -> const std::string* {
    if (!job.payload.is_object()) return nullptr;
    auto it = job.payload.find(key);
    return it != job.payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* wait_id = text("waitId");
  if (!wait_id) return std::unexpected(fmt::format("resume_wait job {} is missing waitId payload", job.id));
  const std::string* action = text("action");
  if (!action) return std::unexpected(fmt::format("resume_wait job {} is missing action payload", job.id));
  auto db = store::kept_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto wait = store::get_run_wait(**db, *wait_id);
  if (!wait) return std::unexpected(fmt::format("failed to load resumed wait {}: {}", *wait_id, wait.error().text()));
  return context_of(*wait, *action);
}

std::expected<std::optional<ResumeWaitContext>, std::string> read_answered_wait_context(
    const store::ToolExecutionRecord& execution) {
  auto db = store::kept_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto wait = store::get_latest_resolved_wait_for_tool_execution(**db, execution.run_id, execution.id);
  if (!wait) {
    return std::unexpected(
        fmt::format("failed to load the answered wait of tool execution {}: {}", execution.id, wait.error().text()));
  }
  if (!*wait) return std::optional<ResumeWaitContext>();
  // The resolution holds the action it was given, as the resume job would.
  const auto& resolution = (*wait)->resolution_payload;
  std::string action;
  if (resolution && resolution->is_object()) {
    if (auto it = resolution->find("action"); it != resolution->end() && it->is_string()) action = it->get<std::string>();
  }
  return std::optional<ResumeWaitContext>(context_of(**wait, std::move(action)));
}

std::expected<std::string, std::string> read_unanswered_wait_ending(const store::ToolExecutionRecord& execution) {
  auto db = store::kept_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto wait = store::get_latest_wait_for_tool_execution(**db, execution.run_id, execution.id);
  if (!wait) {
    return std::unexpected(
        fmt::format("failed to load the wait of tool execution {}: {}", execution.id, wait.error().text()));
  }
  if (!*wait) return std::string("Tool execution cancelled because its wait no longer exists.");
  const auto& status = (*wait)->status;
  if (status == store::wait_status::PENDING) {
    return std::unexpected(fmt::format("tool execution {} of run {} still waits on wait {}, yet the run was resumed",
                                       execution.id, execution.run_id, (*wait)->id));
  }
  if (status == store::wait_status::EXPIRED) return std::string("Tool execution cancelled because its wait expired.");
  return std::string("Tool execution cancelled because its wait was cancelled.");
}

bool is_resumed_execution(const ResumeWaitContext& context, const store::ToolExecutionRecord& execution) {
  if (context.source_tool_execution_id) return execution.id == *context.source_tool_execution_id;
  if (context.call_id) return execution.call_id && *execution.call_id == *context.call_id;
  return false;
}

std::vector<store::ToolExecutionRecord> order_pending_executions(std::vector<store::ToolExecutionRecord> executions,
                                                                 const std::optional<ResumeWaitContext>& context) {
  std::erase_if(executions, [](const store::ToolExecutionRecord& e) {
    return e.status != "created" && e.status != "running" && e.status != "waiting";
  });
  if (context) {
    auto resumed = std::find_if(executions.begin(), executions.end(),
                                [&](const auto& e) { return is_resumed_execution(*context, e); });
    if (resumed != executions.end()) std::rotate(executions.begin(), resumed, resumed + 1);
  }
  return executions;
}

}  // namespace zarvo::runtime::executor
