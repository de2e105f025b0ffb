/*
 * Turns the page's markdown commands into calls on the rendering code and registers them with the
 * router. A handler reads its arguments through an ArgReader and returns the reader's failure
 * before doing any work. The two token stream handlers get a Responder and answer later, from the
 * callback they queue; the others return their result directly. The session handlers share a
 * StreamRegistry from the app's managed state, and each decides for itself what its absence means.
 */
#include "commands/renderer/renderer_commands.h"

#include "commands/renderer/html_to_markdown.h"
#include "commands/renderer/markdown_snapshot.h"
#include "commands/renderer/one_shot.h"
#include "commands/renderer/stream_registry.h"
#include "commands/renderer/stream_requests.h"
#include "commands/renderer/stream_session.h"
#include "commands/renderer/token_stream.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/managed_state.h"

namespace zarvo::commands::renderer {

namespace {

using framework::CommandResult;
using framework::Invocation;

// The token stream's calls take their place as they arrive, on the
// dispatching thread, and are rendered on the workers one call of a stream at
// a time: pieces sent without waiting hold one worker between them, not one
// each.
void stream_md_html_command(Invocation& call, framework::Responder respond) {
  framework::ArgReader a(call);
  auto token = a.required<std::string>("token");
  auto stream_id = a.optional<std::string>("streamId");
  auto sequence = a.optional<std::uint64_t>("sequence");
  if (!a) return respond(a.failure());
  // The callback takes the responder over, so from here on only the callback can answer the call.
  // It captures nothing of `call`, which is only a reference.
  queue_token_stream_call(call.app->runtime(), {call.window, stream_id, sequence}, std::move(token),
                          [respond = std::move(respond)](std::string html) { respond(framework::ok_value(html)); });
}

void flush_thread_local_command(Invocation& call, framework::Responder respond) {
  framework::ArgReader a(call);
  auto stream_id = a.optional<std::string>("streamId");
  auto sequence = a.optional<std::uint64_t>("sequence");
  if (!a) return respond(a.failure());
  // A flush is queued by the same function as the pieces, with nullopt in place of the token, so
  // it waits behind the pieces of its stream already queued.
  queue_token_stream_call(call.app->runtime(), {call.window, stream_id, sequence}, std::nullopt,
                          [respond = std::move(respond)](std::string html) { respond(framework::ok_value(html)); });
}

CommandResult render_markdown_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<MarkdownInput>("input");
  if (!a) return a.failure();
  return framework::ok_value(render_markdown_html(input));
}

CommandResult html_to_markdown_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<HtmlInput>("input");
  if (!a) return a.failure();
  return framework::ok_value(HtmlToMarkdownResult{convert_html_to_markdown(input.html)});
}

// Null where the app manages no registry, so callers must test the pointer.
std::shared_ptr<StreamRegistry> registry_of(Invocation& call) {
  auto registry = call.app->state().get<StreamRegistry>();
  return registry;
}

CommandResult start_markdown_stream_command(Invocation& call) {
  framework::ArgReader a(call);
  auto request = a.required<StartStreamRequest>("request");
  if (!a) return a.failure();
  auto registry = registry_of(call);
  // Without a registry nothing could find or cancel the session later, so this is an error here,
  // unlike in the two handlers below.
  if (!registry) return framework::fail("state not managed for field `state` on command `start_markdown_stream`");
  return framework::ok_value(start_markdown_stream(*call.app, registry, std::move(request)));
}

CommandResult cancel_markdown_stream_command(Invocation& call) {
  framework::ArgReader a(call);
  auto request = a.required<CancelStreamRequest>("request");
  if (!a) return a.failure();
  auto registry = registry_of(call);
  // Without a registry there is no session to cancel, and the answer is null either way.
  if (registry) cancel_markdown_stream(*call.app, *registry, request.session_id, request.reason);
  return framework::ok_null();
}

CommandResult get_markdown_snapshot_command(Invocation& call) {
  framework::ArgReader a(call);
  auto request = a.required<SnapshotRequest>("request");
  if (!a) return a.failure();
  auto registry = registry_of(call);
  // A missing registry reads as an empty snapshot, not as an error.
  if (!registry) return framework::ok_value(MarkdownSnapshot{});
  return framework::ok_value(get_markdown_snapshot(*registry, request.message_id));
}

}  // namespace

// `route_deferred` takes the handlers that are given a Responder, `set_handler` those that return
// a CommandResult. The name "start_markdown_stream" is also spelled out in that handler's error
// text.
void register_renderer_commands(framework::CommandRouter& router) {
  router.route_deferred("stream_md_html", stream_md_html_command);
  router.route_deferred("flush_thread_local", flush_thread_local_command);
  router.set_handler("render_markdown", render_markdown_command);
  router.set_handler("html_to_markdown", html_to_markdown_command);
  router.set_handler("start_markdown_stream", start_markdown_stream_command);
  router.set_handler("cancel_markdown_stream", cancel_markdown_stream_command);
  router.set_handler("get_markdown_snapshot", get_markdown_snapshot_command);
}

}  // namespace zarvo::commands::renderer
