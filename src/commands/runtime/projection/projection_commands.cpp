/*
 * Answers the page's commands on threads, runs, waits, the thread list and the gallery. Handlers
 * that take arguments read them through an `ArgReader` and return its failure before any work
 * starts; a builder's error text becomes the command's failure. The stream starts build a view and
 * send it as an event only when it is newer than the version the page names, on the channels the
 * emitters use for later updates. Completion acks, audio parts, thread creation and deletion go
 * through `run_blocking`, and the first two then refresh the thread's views with
 * `emit_after_commit`. `register_projection_commands` ties the handlers to the names the page
 * calls.
 */
#include "commands/runtime/projection/projection_commands.h"

#include <fmt/format.h>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/message_creation.h"
#include "commands/runtime/projection/emitters.h"
#include "commands/runtime/projection/stream_cache.h"
#include "commands/runtime/projection/subscriptions.h"
#include "commands/runtime/projection/thread_operations.h"
#include "commands/runtime/projection/thread_search.h"
#include "commands/runtime/projection/thread_window_builder.h"
#include "commands/runtime/projection_version.h"
#include "commands/runtime/thread_window.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/gallery.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/thread_list.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/projection/thread_summary.h"
#include "util/text.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace rp = zarvo::runtime::projection;
using framework::CommandResult;
using framework::Invocation;

// Turns a result into the command's outcome: the error text is moved into the failure, the value
// is written as the answer. The parameter binds only to a temporary or a moved result, so a named
// one has to be passed with `std::move`, as `list_gallery_images` does.
template <class T>
CommandResult answer(std::expected<T, std::string>&& result) {
  if (!result) return framework::fail(std::move(result.error()));
  return framework::ok_value(*result);
}

// No version given counts as -1, so that a view of version 0 still passes the `version > after`
// test of the stream starts (0 > -1). The log lines show the same -1.
std::int64_t after_or_none(const std::optional<std::int64_t>& after) { return after.value_or(-1); }

// ---- thread projections ----

CommandResult start_thread_projection_stream(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  auto after = a.optional<std::int64_t>("afterVersion");
  if (!a) return a.failure();
  projection_log_line(fmt::format("start_thread_projection_stream thread={} after_version={}", thread_id,
                                  after_or_none(after)));
  // The follower is registered before the projection is built. The other way round, a commit
  // falling between the two would find no subscriber, `emit_thread_views` would leave the full
  // projection out, and the page would hold a snapshot already out of date with no update to mend
  // it.
  auto sub = register_projection_subscription(thread_id);
  if (!sub) return framework::fail(sub.error());
  // Each failure after the registration has to go through here. A failed answer does not give the
  // page the subscription id, so the page could not unsubscribe, and the emitters would build full
  // projections for a follower that is not there for as long as it is counted.
  auto fail_after = [&](std::string error) {
    remove_projection_subscription(sub->subscription_id);
    return framework::fail(std::move(error));
  };
  auto built = rp::build_thread_projection(thread_id);
  if (!built) return fail_after(built.error());
  // The snapshot passes through the stream cache just as emitted projections do, so a page that
  // joins while a reply streams gets rows treated the same way as those of the updates that
  // follow.
  auto projection = thread_projection_stream_cache(thread_id, std::move(*built));
  // With `afterVersion` 12, a projection of version 13 is sent and one of version 12 is not. The
  // subscription stands in both cases.
  if (projection.version > after_or_none(after)) {
    ThreadProjectionSnapshot event{std::move(projection)};
    if (auto sent = emit_projection_event(*call.app, thread_projection_channel(thread_id), event); !sent) {
      return fail_after(fmt::format("failed to emit thread projection snapshot: {}", sent.error()));
    }
  }
  // The snapshot is emitted before this answer is returned, so the page has to listen on the
  // thread's channel before it sends the command.
  return framework::ok_value(*sub);
}

// Only registers the follower: nothing is built or sent, and the page sees the thread on its
// channel at the next emission. A page that needs the present state has to ask for it separately.
CommandResult subscribe_thread_projection(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<SubscribeThreadProjectionInput>("input");
  if (!a) return a.failure();
  return answer(register_projection_subscription(input.thread_id));
}

CommandResult heartbeat_thread_projection_subscription(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<HeartbeatThreadProjectionInput>("input");
  if (!a) return a.failure();
  // An id that is not registered does not make the command fail here: what the call returns is the
  // answer either way. The same holds for unsubscribing.
  return framework::ok_value(heartbeat_projection_subscription(input.subscription_id));
}

CommandResult unsubscribe_thread_projection(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<UnsubscribeThreadProjectionInput>("input");
  if (!a) return a.failure();
  return framework::ok_value(remove_projection_subscription(input.subscription_id));
}

CommandResult get_thread_projection(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_thread_projection thread={}", thread_id));
  // Built without its final version, which `write_stamped_thread_projection` supplies while
  // writing. `built` should therefore not be written out or compared by version before that call.
  auto built = rp::build_unstamped_thread_projection(thread_id);
  if (!built) return framework::fail(built.error());
  // The answer is `ThreadProjectionResult`, written with the version stamped
  // on the way, so that the rows are written once.
  json::JsonWriter out(256 * 1024);
  // The stamped writer puts out just the value of the `projection` key, so the object has to be
  // opened before it and closed after it. The finished text is returned as raw JSON and is not
  // written a second time.
  out.begin_object().key("projection");
  write_stamped_thread_projection(out, *built);
  out.end_object();
  return framework::RawJson{std::move(out).str()};
}

CommandResult get_thread_window(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<GetThreadWindowInput>("input");
  if (!a) return a.failure();
  const std::int64_t limit = input.limit.value_or(kDefaultThreadWindowLimit);
  projection_log_line(fmt::format("get_thread_window thread={} before_cursor={} limit={}", input.thread_id,
                                  input.before_cursor.has_value(), limit));
  // A view into the string held by `input`, which has to stay alive and unchanged until the window
  // is built. Left empty when the page names no cursor.
  std::optional<std::string_view> cursor;
  if (input.before_cursor) cursor = *input.before_cursor;
  auto window = build_thread_window(input.thread_id, cursor, limit);
  if (!window) return framework::fail(window.error());
  // Both cursors or neither: they name the window's first and last rows.
  projection_log_line(fmt::format(
      "get_thread_window result thread={} rows={} has_older={} oldest_cursor={} newest_cursor={} version={}",
      window->thread_id, window->rows, window->has_older, window->has_cursors, window->has_cursors,
      window->version));
  // The window arrives as finished JSON text. It is moved out last, once the log line above has
  // read the other members.
  return framework::RawJson{std::move(window->json)};
}

// ---- runs and waits ----

CommandResult get_run_projection(Invocation& call) {
  framework::ArgReader a(call);
  auto run_id = a.required<std::string>("runId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_run_projection run={}", run_id));
  // The view travels in the answer alone; this handler sends nothing on the run's channel.
  return answer(rp::build_run_projection(run_id));
}

CommandResult get_wait_projection(Invocation& call) {
  framework::ArgReader a(call);
  auto wait_id = a.required<std::string>("waitId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_wait_projection wait={}", wait_id));
  return answer(rp::build_wait_projection(wait_id));
}

// Registers no follower, unlike the thread's stream start: `send_run_projection` sends run views
// without counting subscribers, so there is nothing to heartbeat or remove afterwards.
CommandResult start_run_projection_stream(Invocation& call) {
  framework::ArgReader a(call);
  auto run_id = a.required<std::string>("runId");
  auto after = a.optional<std::int64_t>("afterVersion");
  if (!a) return a.failure();
  projection_log_line(
      fmt::format("start_run_projection_stream run={} after_version={}", run_id, after_or_none(after)));
  auto projection = rp::build_run_projection(run_id);
  if (!projection) return framework::fail(projection.error());
  if (projection->version > after_or_none(after)) {
    // Braced initializers are evaluated from left to right, so the version is copied before the
    // projection is moved from. That order has to stay if the event gains members.
    RunProjectionUpdated event{run_id, projection->version, std::move(*projection)};
    if (auto sent = emit_projection_event(*call.app, run_projection_channel(run_id), event); !sent) {
      return framework::fail(fmt::format("failed to emit run projection snapshot: {}", sent.error()));
    }
  }
  // Null is the answer whether or not a view was sent. A null answer with no event means that the
  // page's version is already current.
  return framework::ok_null();
}

// Follows the run's stream start step by step, on the wait's own channel: with `afterVersion` 4 a
// wait of version 5 is sent, with `afterVersion` 5 it is not.
CommandResult start_wait_projection_stream(Invocation& call) {
  framework::ArgReader a(call);
  auto wait_id = a.required<std::string>("waitId");
  auto after = a.optional<std::int64_t>("afterVersion");
  if (!a) return a.failure();
  projection_log_line(
      fmt::format("start_wait_projection_stream wait={} after_version={}", wait_id, after_or_none(after)));
  auto projection = rp::build_wait_projection(wait_id);
  if (!projection) return framework::fail(projection.error());
  if (projection->version > after_or_none(after)) {
    WaitProjectionUpdated event{wait_id, projection->version, std::move(*projection)};
    if (auto sent = emit_projection_event(*call.app, wait_projection_channel(wait_id), event); !sent) {
      return framework::fail(fmt::format("failed to emit wait projection snapshot: {}", sent.error()));
    }
  }
  return framework::ok_null();
}

// ---- summaries, snapshots, completion ----

CommandResult list_thread_summaries(Invocation& call) {
  framework::ArgReader a(call);
  auto ids = a.required<std::vector<std::string>>("threadIds");
  if (!a) return a.failure();
  projection_log_line(fmt::format("list_thread_summaries thread_count={}", ids.size()));
  // One build serves the whole list of ids, and one error fails the whole command: no partial list
  // is answered.
  auto summaries = rp::build_thread_summaries(ids);
  if (!summaries) return framework::fail(summaries.error());
  return framework::ok_value(ThreadSummariesResult{std::move(*summaries)});
}

CommandResult start_thread_summary_stream(Invocation& call) {
  framework::ArgReader a(call);
  auto ids = a.required<std::vector<std::string>>("threadIds");
  auto after = a.optional<std::int64_t>("afterVersion");
  if (!a) return a.failure();
  auto summaries = rp::build_thread_summaries(ids);
  if (!summaries) return framework::fail(summaries.error());
  projection_log_line(fmt::format("start_thread_summary_stream thread_count={} after_version={}", ids.size(),
                                  after_or_none(after)));
  // The newest version decides for the whole list. Versions 3, 9 and 5 with `afterVersion` 8 give
  // 9, so all three summaries are sent, the older ones included. An empty list leaves -1, which is
  // not above the -1 of an absent `afterVersion`, so nothing is sent.
  std::int64_t newest = -1;
  for (const auto& s : *summaries) newest = std::max(newest, s.version);
  if (newest > after_or_none(after)) {
    ThreadSummarySnapshot event{std::move(*summaries)};
    // Summaries of all threads share this one channel, and `emit_thread_views` sends its single
    // summaries there too. A listener has to tell threads apart by the event's content.
    if (auto sent = emit_projection_event(*call.app, kThreadSummariesChannel, event); !sent) {
      return framework::fail(fmt::format("failed to emit thread summary snapshot: {}", sent.error()));
    }
  }
  return framework::ok_null();
}

CommandResult get_thread_message_snapshot(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_thread_message_snapshot thread={}", thread_id));
  return answer(rp::build_thread_message_snapshot(thread_id));
}

CommandResult get_thread_continuation_seed(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_thread_continuation_seed thread={}", thread_id));
  auto snapshot = rp::build_thread_message_snapshot(thread_id);
  if (!snapshot) return framework::fail(snapshot.error());
  ThreadContinuationSeed seed;
  seed.source = snapshot->source;
  // Walks back from the newest message to the last one the user wrote and stops there. For user
  // "a", assistant "b", user " fix it ", assistant "c" the task is "fix it". When no message has
  // the role `user`, only the source is set.
  for (auto it = snapshot->messages.rbegin(); it != snapshot->messages.rend(); ++it) {
    if (it->role != "user") continue;
    // The trimmed text is copied into a string of its own within this statement, so the task does
    // not depend on how long the extracted text lives.
    auto task = std::string(util::trim_unicode(rp::extract_message_text(it->content)));
    // A message of nothing but white space leaves the task unset, yet the walk still ends at it:
    // an older message's text would not belong with this message's assistant.
    if (!task.empty()) seed.task = std::move(task);
    seed.assistant_uuid = it->assistant_uuid;
    break;
  }
  return framework::ok_value(seed);
}

CommandResult get_thread_latest_message_id(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_thread_latest_message_id thread={}", thread_id));
  auto snapshot = rp::build_thread_message_snapshot(thread_id);
  if (!snapshot) return framework::fail(snapshot.error());
  ThreadLatestMessageId latest;
  latest.source = snapshot->source;
  // The last message counts whatever its role. An empty thread leaves the id as the struct starts
  // it, and the command still succeeds.
  if (!snapshot->messages.empty()) latest.message_id = snapshot->messages.back().uuid;
  return framework::ok_value(latest);
}

CommandResult ack_thread_completion(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<AcknowledgeThreadCompletionInput>("input");
  if (!a) return a.failure();
  projection_log_line(fmt::format("ack_thread_completion thread={}", input.thread_id));
  auto ack = conversations::run_blocking(
      *call.app, [id = input.thread_id] { return acknowledge_thread_completion(id); });
  if (!ack) return framework::fail(ack.error());
  // Views are rebuilt and sent only when the job reports an acknowledgement; the page gets the
  // job's result in both cases. A failed emission is logged and does not turn the stored change
  // into a failed command.
  if (ack->acknowledged) emit_after_commit(*call.app, "runtime_ack_thread_completion", ack->thread_id);
  return framework::ok_value(*ack);
}

// ---- gallery and audio parts ----

CommandResult list_gallery_images(Invocation& call) {
  projection_log_line("list_gallery_images");
  auto data_dir = call.app->app_data_dir();
  if (!data_dir) return framework::fail(fmt::format("failed to resolve app data directory: {}", data_dir.error()));
  std::expected<std::vector<GalleryImage>, std::string> images;
  // Two kinds of failure are kept apart: a load error comes back inside `images` and is answered
  // below, while an exception thrown by starting or awaiting the job is caught here and becomes
  // the failure text.
  try {
    // The directory is copied into the job, which therefore refers to nothing on this stack. `get`
    // holds the handler until the images are loaded.
    images = call.app->runtime().spawn_blocking([dir = *data_dir] { return rp::load_gallery_images(dir); }).get();
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("failed to join gallery image loader: {}", ex.what()));
  }
  return answer(std::move(images));
}


CommandResult append_audio_part(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<AppendAudioPartInput>("input");
  if (!a) return a.failure();
  // The job returns the id of the thread it changed, which the emission below needs. On an error
  // nothing is emitted.
  auto thread = conversations::run_blocking(*call.app, [input] { return append_audio_part_to_output_item(input); });
  if (!thread) return framework::fail(thread.error());
  emit_after_commit(*call.app, "runtime_append_audio_part_to_output_item", *thread);
  return framework::ok_null();
}

// ---- thread list and management ----

CommandResult list_thread_list(Invocation& call) {
  framework::ArgReader a(call);
  auto page = a.required<std::int64_t>("page");
  auto page_size = a.required<std::int64_t>("pageSize");
  if (!a) return a.failure();
  projection_log_line(fmt::format("list_thread_list page={} page_size={}", page, page_size));
  return answer(rp::list_thread_list_entries(page, page_size));
}

CommandResult list_all_thread_ids(Invocation&) {
  projection_log_line("list_all_thread_ids");
  return answer(rp::list_all_thread_ids());
}

CommandResult get_thread_list_entry(Invocation& call) {
  framework::ArgReader a(call);
  auto thread_id = a.required<std::string>("threadId");
  if (!a) return a.failure();
  projection_log_line(fmt::format("get_thread_list_entry thread={}", thread_id));
  return answer(rp::build_thread_list_entry(thread_id));
}

// Keeps three states apart in the log: `Some(true)`, `Some(false)`, and `None` when the page did
// not send the flag.
std::string flag_text(const std::optional<bool>& flag) {
  return flag ? fmt::format("Some({})", *flag) : std::string("None");
}

CommandResult update_thread_metadata(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<UpdateThreadMetadataInput>("input");
  if (!a) return a.failure();
  projection_log_line(fmt::format("update_thread_metadata thread={} rename={} favorite={} exclude={} assistant={} "
                                  "resources={}",
                                  input.thread_id, input.name.has_value(), flag_text(input.is_favorite),
                                  flag_text(input.exclude_from_history), input.assistant_uuid.has_value(),
                                  input.active_resources_json.has_value()));
  // Filled by position, so the order has to match the struct's members. The two flags are of the
  // same type: swapped, they would still compile and each would change the other's setting.
  rp::ThreadMetadataUpdate update{input.name, input.is_favorite, input.exclude_from_history, input.assistant_uuid,
                                  input.active_resources_json};
  return answer(rp::update_thread_metadata(input.thread_id, update));
}

CommandResult create_thread(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<CreateThreadInput>("input");
  if (!a) return a.failure();
  projection_log_line(fmt::format("create_thread assistant={} parent={} resources={}", input.assistant_uuid,
                                  input.parent_uuid.has_value(), input.active_resources_json.has_value()));
  // The job gets its own copy of the input. The handler emits no event itself; the page learns of
  // the new thread from the answer.
  return answer(conversations::run_blocking(*call.app, [input] { return create_thread_with_entry(input); }));
}

CommandResult delete_thread_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<DeleteThreadInput>("input");
  if (!a) return a.failure();
  projection_log_line(fmt::format("delete_thread thread={}", input.thread_id));
  // Resolved before the job starts, so that a missing data directory fails the command while
  // nothing has been deleted yet.
  auto data_dir = call.app->app_data_dir();
  if (!data_dir) return framework::fail(fmt::format("Could not get app data directory: {}", data_dir.error()));
  // The sink lets the deletion send thread, run and wait views without knowing the app. Its
  // functions hold the app by reference, so the app has to outlive the job and every copy of the
  // sink.
  return answer(conversations::run_blocking(
      *call.app, [dir = *data_dir, id = input.thread_id, sink = app_projection_sink(*call.app)] {
        return delete_thread(dir, id, sink);
      }));
}

CommandResult search_thread_list_command(Invocation& call) {
  framework::ArgReader a(call);
  auto query = a.required<std::string>("query");
  auto limit = a.required<std::int64_t>("limit");
  auto page = a.optional<std::int64_t>("page").value_or(0);
  if (!a) return a.failure();
  // Logs the query's length in bytes and not its text: "café" in UTF-8 counts as 5.
  projection_log_line(fmt::format("search_thread_list query_len={} page={} limit={}", query.size(), page, limit));
  // The search takes the page before the limit, the reverse of the order they are read in above.
  // Both are 64-bit integers, so the compiler would not notice a swap. An absent page means 0.
  return answer(search_thread_list(query, page, limit));
}

}  // namespace

// The names are what the page calls, so a change here has to be made there too. Two of them are
// repeated as the command named in `emit_after_commit` warnings (the completion ack and the audio
// part) and should change together. The function handed to the conversations code at the end
// captures nothing: the app arrives with each call, so it does not tie that code to one app or to
// this router.
void register_projection_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_start_thread_projection_stream", start_thread_projection_stream);
  router.set_handler("runtime_subscribe_thread_projection", subscribe_thread_projection);
  router.set_handler("runtime_heartbeat_thread_projection_subscription", heartbeat_thread_projection_subscription);
  router.set_handler("runtime_unsubscribe_thread_projection", unsubscribe_thread_projection);
  router.set_handler("runtime_get_thread_projection", get_thread_projection);
  router.set_handler("runtime_get_thread_window", get_thread_window);
  router.set_handler("runtime_get_run_projection", get_run_projection);
  router.set_handler("runtime_get_wait_projection", get_wait_projection);
  router.set_handler("runtime_start_run_projection_stream", start_run_projection_stream);
  router.set_handler("runtime_start_wait_projection_stream", start_wait_projection_stream);
  router.set_handler("runtime_list_thread_summaries", list_thread_summaries);
  router.set_handler("runtime_start_thread_summary_stream", start_thread_summary_stream);
  router.set_handler("runtime_get_thread_message_snapshot", get_thread_message_snapshot);
  router.set_handler("runtime_get_thread_continuation_seed", get_thread_continuation_seed);
  router.set_handler("runtime_get_thread_latest_message_id", get_thread_latest_message_id);
  router.set_handler("runtime_ack_thread_completion", ack_thread_completion);
  router.set_handler("runtime_list_gallery_images", list_gallery_images);
  router.set_handler("runtime_append_audio_part_to_output_item", append_audio_part);
  router.set_handler("runtime_list_thread_list", list_thread_list);
  router.set_handler("runtime_list_all_thread_ids", list_all_thread_ids);
  router.set_handler("runtime_get_thread_list_entry", get_thread_list_entry);
  router.set_handler("runtime_update_thread_metadata", update_thread_metadata);
  router.set_handler("runtime_create_thread", create_thread);
  router.set_handler("runtime_delete_thread", delete_thread_command);
  router.set_handler("runtime_search_thread_list", search_thread_list_command);
  // Conversation changes refresh their thread's views through the emitter.
  conversations::set_thread_projection_update(
      [](framework::AppHandle& app, const std::string& thread_id, bool only_when_subscribed)
          -> conversations::TextResult<void> { return emit_thread_projection_update(app, thread_id, only_when_subscribed); });
}

}  // namespace zarvo::commands::runtime::projection
