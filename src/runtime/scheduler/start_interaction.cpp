#include "runtime/scheduler/start_interaction.h"

#include <fmt/format.h>

#include "api/runtime_assembly/backend_assembly.h"
#include "api/runtime_assembly/run_model.h"
#include "api/runtime_assembly/runtime_snapshot.h"
#include "runtime/store/jobs.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/scheduler/runtime_frame.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;

bool needs_assembly(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  if (snapshot.contains("assistantId")) return true;
  auto assistant = snapshot.find("assistant");
  return assistant != snapshot.end() && assistant->is_object() && assistant->contains("id");
}

}  // namespace

OpResult<StartInteractionInput> parse_start_interaction_input(const Json& value) {
  return json::read<StartInteractionInput>(value);
}

std::string to_json_text(const StartInteractionResult& result) {
  return nlohmann::ordered_json{{"runId", result.run_id},
              {"jobId", result.job_id},
              {"conversationId", result.conversation_id},
              {"threadId", result.thread_id}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Json> resolve_interaction_content(const StartInteractionInput& input) {
  if (input.user_input && input.user_input->content) return input.user_input->content;
  return input.input_content_json;
}

std::string_view target_kind_json(RuntimeTargetKind kind) {
  return kind == RuntimeTargetKind::Agent ? "agent" : "assistant";
}

std::optional<Json> client_token_json(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return Json{{"clientToken", *token}};
}

OpResult<StartInteractionResult> start_interaction(const framework::AppHandle* app,
                                                   const StartInteractionInput& input) {
  if (is_blank(input.conversation_id)) return std::unexpected(std::string("conversationId must not be empty"));
  std::string task;
  if (input.user_input) {
    task = input.user_input->task;
  } else if (input.task) {
    task = *input.task;
  } else {
    return std::unexpected(std::string("task is required"));
  }
  if (is_blank(task)) return std::unexpected(std::string("task must not be empty"));
  // Every later step reads the snapshot as an object: anything else is
  // refused here, before a run exists that would fail on it.
  if (input.config_snapshot && !input.config_snapshot->is_null() && !input.config_snapshot->is_object()) {
    return std::unexpected(std::string("configSnapshot must be a JSON object"));
  }

  std::optional<std::string> text =
      input.user_input && input.user_input->text ? input.user_input->text : input.input_text;
  auto content = resolve_interaction_content(input);
  auto kind = input.target ? input.target->kind : input.target_kind.value_or(RuntimeTargetKind::Agent);
  auto agent_id = input.target && input.target->assistant_id ? input.target->assistant_id : input.target_agent_id;
  auto revision_id =
      input.target && input.target->revision_id ? input.target->revision_id : input.target_agent_revision_id;
  auto workspace_id = input.workspace && input.workspace->id ? input.workspace->id : input.workspace_id;
  auto workspace_ref = input.workspace && input.workspace->ref ? input.workspace->ref : input.workspace_ref;

  // The snapshot is stored without secrets, whoever prepared it; the ones
  // the page sent stay in memory for this run's execution.
  Json config = Json::object();
  Json secrets = Json::object();
  const Json* seed = nullptr;
  if (input.runtime_seed) {
    seed = &*input.runtime_seed;
  } else if (input.config_snapshot && needs_assembly(*input.config_snapshot)) {
    seed = &*input.config_snapshot;
  } else if (input.config_snapshot) {
    config = *input.config_snapshot;
  }
  if (seed) {
    if (!app) return std::unexpected(std::string("failed to assemble backend runtime config: no application"));
    auto assembled = api::assemble_backend_runtime_config_with_timeout(*app, input.conversation_id, *seed, {}, &secrets);
    if (!assembled) return std::unexpected("failed to assemble backend runtime config: " + assembled.error());
    config = std::move(*assembled);
  } else {
    secrets = api::strip_runtime_config_secrets(config);
  }
  api::ensure_step_limit(config);

  std::optional<std::string> client_token;
  if (input.client_token && !is_blank(*input.client_token)) client_token = input.client_token;
  std::string thread_id =
      input.thread_id && !is_blank(*input.thread_id) ? *input.thread_id : input.conversation_id;

  StartInteractionResult result{store::new_runtime_id("run"), store::new_runtime_id("job"), input.conversation_id,
                                thread_id};
  std::optional<std::string> output_id;
  if (text || content) output_id = store::new_runtime_id("out");
  auto clock = read_frame_clock();
  const auto& now = clock.now;

  // Before the commit: a lane may claim the run as soon as it is stored.
  api::remember_run_secrets(result.run_id, std::move(secrets));
  auto written = run_in_frame("runtime_start_interaction", "runtime start_interaction", [&](database::Connection& c) -> OpResult<void> {
    store::NewRun run;
    run.id = result.run_id;
    run.root_run_id = result.run_id;
    run.conversation_id = input.conversation_id;
    run.thread_id = thread_id;
    run.initiating_message_id = output_id;
    run.target_kind = std::string(target_kind_json(kind));
    run.target_agent_id = agent_id;
    run.target_agent_revision_id = revision_id;
    run.config_snapshot = config;
    run.status = std::string(store::run_status::PENDING);
    run.task = task;
    run.workspace_id = workspace_id;
    run.workspace_ref = workspace_ref;
    run.created_at = run.updated_at = now;
    if (auto inserted = store::insert_run(c, run); !inserted) {
      return std::unexpected("failed to create runtime run: " + db_cause(inserted));
    }
    store::NewJob job;
    job.id = result.job_id;
    job.run_id = result.run_id;
    job.root_job_id = result.job_id;
    job.kind = "start_interaction";
    job.status = std::string(store::job_status::QUEUED);
    job.priority = 100;
    job.available_at = now;
    job.payload = Json{{"conversationId", input.conversation_id}, {"threadId", thread_id}, {"task", task}};
    job.reason = Json{{"kind", "user_interaction"}};
    job.created_at = job.updated_at = now;
    if (auto inserted = store::insert_job(c, job); !inserted) {
      return std::unexpected("failed to create runtime job: " + db_cause(inserted));
    }
    if (output_id) {
      store::NewOutputItem item;
      item.id = *output_id;
      item.run_id = result.run_id;
      item.sequence = 1;
      item.role = "user";
      if (content) {
        item.content = *content;
        item.output_text = text;
      } else {
        item.content = Json::array({Json{{"type", "text"}, {"text", *text}}});
      }
      item.provider_payload = client_token_json(client_token);
      item.created_at = now;
      if (auto inserted = store::insert_message_output_item(c, item); !inserted) {
        return std::unexpected((content ? "failed to create structured runtime output item: "
                                        : "failed to create runtime output item: ") +
                               db_cause(inserted));
      }
    }
    auto created = store::append_runtime_event(
        c, domain_event(store::event_type::RUN_CREATED, store::aggregate::RUN, result.run_id, now, result.run_id,
                        std::nullopt, std::nullopt,
                        Json{{"conversationId", input.conversation_id},
                             {"threadId", thread_id},
                             {"targetKind", target_kind_json(kind)},
                             {"task", task}}));
    if (!created) return std::unexpected("failed to append runtime run.created event: " + db_cause(created));
    auto queued = store::append_runtime_event(
        c, domain_event(store::event_type::JOB_QUEUED, store::aggregate::JOB, result.job_id, now, result.run_id,
                        result.job_id, std::nullopt,
                        Json{{"runId", result.run_id}, {"kind", "start_interaction"}, {"status", "queued"}}));
    if (!queued) return std::unexpected("failed to append runtime job.queued event: " + db_cause(queued));
    if (output_id) {
      auto output = store::append_runtime_event(
          c, domain_event(store::event_type::OUTPUT_ITEM_CREATED, store::aggregate::OUTPUT_ITEM, *output_id, now,
                          result.run_id, result.job_id, std::nullopt,
                          Json{{"runId", result.run_id}, {"type", "message"}, {"role", "user"}}));
      if (!output) return std::unexpected("failed to append runtime output event: " + db_cause(output));
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  notify_work_queued();
  emit_projections_after_commit("runtime_start_interaction", {thread_id}, {result.run_id});
  return result;
}

}  // namespace zarvo::runtime::scheduler
