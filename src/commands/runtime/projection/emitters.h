#pragma once
// The projection channels after every runtime commit: the run, wait and
// thread views built afresh and sent to the page. A thread's full projection
// is built only while somebody follows it; its summary always goes out.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/projection_stream_event.h"
#include "framework/app_handle.h"
#include "runtime/scheduler/wait_operations.h"

namespace zarvo::commands::runtime::projection {

using EmitResult = std::expected<void, std::string>;

EmitResult emit_thread_projection_update(framework::AppHandle& app, std::string_view thread_id,
                                         bool only_when_subscribed);
EmitResult emit_run_projection_update(framework::AppHandle& app, std::string_view run_id);
EmitResult emit_wait_projection_update(framework::AppHandle& app, std::string_view wait_id);
// After a run's final commit: its thread's views (as
// `emit_thread_projection_update` sends them), then the run's and its
// ancestors' (as `emit_run_and_ancestor_projections`), the thread's and the
// run's built from one read of the thread's rows. With `newest_rows` a
// followed thread's projection holds only those of its last rows that its
// followers lack, as while a reply streams (a lane's claim: the start just
// sent the whole thread).
EmitResult emit_thread_and_run_projections(framework::AppHandle& app, std::string_view thread_id,
                                           std::string_view run_id, bool newest_rows = false);
// The run, then the threads of its ancestors (each once, nearest first);
// while a reply streams, the ancestors only where a page follows them.
EmitResult emit_run_and_ancestor_projections(framework::AppHandle& app, std::string_view run_id,
                                             bool only_when_subscribed = false);
// After a committed change: the thread's projection, then (when given) the
// run's and its ancestors'. The change is stored, so a failure is logged as a
// warning naming `command` and not returned: a page that saw an error would
// send the request again and duplicate the work. A failed emission skips the
// later ones.
void emit_after_commit(framework::AppHandle& app, std::string_view command, std::string_view thread_id,
                       std::optional<std::string_view> run_id = std::nullopt);

std::expected<std::vector<std::string>, std::string> collect_ancestor_thread_ids(std::string_view run_id);

// One event on its channel; the framework's error when refused.
EmitResult emit_projection_event(framework::AppHandle& app, std::string_view channel,
                                 const ProjectionStreamEvent& event);

bool projection_debug_enabled();

// The channels of `app` as the sink of the scheduler's wait operations (the
// thread update is sent whether or not anybody follows the thread).
::zarvo::runtime::scheduler::ProjectionSink app_projection_sink(framework::AppHandle& app);

// One "[runtime-projection] ..." console line.
void projection_log_line(std::string_view line);

}  // namespace zarvo::commands::runtime::projection
