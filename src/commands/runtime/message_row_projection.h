/*
 * Plain data for a conversation row and the two small records nested in it, each followed by the
 * layout that ties its JSON keys to its members. The row type is complete only here, while the
 * actions header just declares it, so code that reads the fields of a row needs this header. The
 * delete rules work on a list of these rows, reading their roles and ids and filling in their
 * actions.
 */
#pragma once
// One entry of a thread's conversation as the page shows it, with the runs it
// comes from and the wait that holds its run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/message_row_actions.h"
#include "commands/runtime/thread_summary_projection.h"
#include "commands/runtime/wait_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

struct LineageProjection {
  std::optional<std::string> parent_run_id;
  std::optional<std::string> source_run_id;

  bool operator==(const LineageProjection&) const = default;
};

struct WaitingOnProjection {
  std::string wait_id;
  std::string title;
  // Starts as unsupported, so a wait whose kind was not set does not pass for another one.
  WaitKind wait_kind = WaitKind::Unsupported;

  bool operator==(const WaitingOnProjection&) const = default;
};

struct UiMessageRowProjection {
  std::string id;
  std::string ui_key;
  // The delete check compares roles as text: "user" marks a user row, and neighbours with equal
  // roles break the alternation.
  std::string role;
  std::optional<std::string> client_token;
  // Rows that are "waiting", "stopping", "streaming" or "queued" are passed over when delete
  // actions are assigned.
  std::string status;
  std::string created_at;
  std::string text;
  std::vector<json::Json> attachments;
  std::vector<json::Json> blocks;
  std::optional<std::string> finish_reason;
  // Rows with the same run id go together when a run is deleted, except that user rows stay unless
  // the whole turn is the target.
  std::optional<std::string> run_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::int64_t sequence = 0;
  ThreadSummarySource source = ThreadSummarySource::Native;
  // May equal the row's id or differ from it; an output item target finds the row by either. A
  // user row without it gets no delete action.
  std::optional<std::string> message_id;
  std::optional<std::string> root_run_id;
  std::string updated_at;
  std::optional<WaitingOnProjection> waiting_on;
  std::optional<LineageProjection> lineage;
  std::optional<UiMessageRowActions> actions;

  bool operator==(const UiMessageRowProjection&) const = default;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::LineageProjection> {
  using T = commands::runtime::LineageProjection;
  static constexpr auto layout = record<T>("LineageProjection",
      field("parentRunId", &T::parent_run_id),
      field("sourceRunId", &T::source_run_id));
};

template <>
struct Record<commands::runtime::WaitingOnProjection> {
  using T = commands::runtime::WaitingOnProjection;
  static constexpr auto layout = record<T>("WaitingOnProjection",
      field("waitId", &T::wait_id),
      field("title", &T::title),
      field("waitKind", &T::wait_kind));
};

template <>
struct Record<commands::runtime::UiMessageRowProjection> {
  using T = commands::runtime::UiMessageRowProjection;
  // The keys are the outward names, so renaming a member leaves the JSON alone, while a new member
  // needs its own entry here.
  static constexpr auto layout = record<T>("UiMessageRowProjection",
      field("id", &T::id),
      field("uiKey", &T::ui_key),
      field("role", &T::role),
      field("clientToken", &T::client_token),
      field("status", &T::status),
      field("createdAt", &T::created_at),
      field("text", &T::text),
      field("attachments", &T::attachments),
      field("blocks", &T::blocks),
      field("finishReason", &T::finish_reason),
      field("runId", &T::run_id),
      field("agentId", &T::agent_id),
      field("agentName", &T::agent_name),
      field("sequence", &T::sequence),
      field("source", &T::source),
      field("messageId", &T::message_id),
      field("rootRunId", &T::root_run_id),
      field("updatedAt", &T::updated_at),
      field("waitingOn", &T::waiting_on),
      field("lineage", &T::lineage),
      field("actions", &T::actions));
};

}  // namespace zarvo::json
