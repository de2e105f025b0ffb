// The chat routes: one chat's resources (listeners, subscription, timer,
// follower) owned by one object that ends exactly once, whichever comes
// first: the run's outcome, an error, the time limit or the client leaving.
#include <fmt/format.h>

#include <mutex>

#include "api/api_chat.h"
#include "api/api_handlers.h"
#include "api/runtime_bootstrap/api_run_bootstrap.h"
#include "commands/runtime/projection/subscriptions.h"
#include "commands/runtime/projection_stream_event.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/scheduler/start_interaction.h"
#include "util/ids.h"

namespace zarvo::api {

namespace {

namespace cr = commands::runtime;
using commands::runtime::projection::HeldProjectionSubscription;

// Carries one chat from the request to its end. start() queues bootstrap(), which starts the run
// and sets up the listeners; these hand projections to offer(), which keeps them in slots_ and
// asks for a drain(); the drain feeds them to follower_, whose outcome goes to finish(). Work
// threads, the event dispatch, the timer and the connection can come in at the same time, so
// ended_, draining_, slots_ and the resources that finish() takes are changed under mutex_.
class ApiChat : public std::enable_shared_from_this<ApiChat> {
 public:
  using Done = std::function<void(ApiRunResult)>;

  ApiChat(std::shared_ptr<ApiRouterState> state, ChatRequest request, std::shared_ptr<ApiEventStream> events,
          Done done)
      : state_(std::move(state)), request_(std::move(request)), events_(std::move(events)), done_(std::move(done)) {}

  // Prepares and starts the run on the server's own work threads: the
  // bootstrap reads the settings files and the database.
  void start() {
    {
      std::lock_guard lock(mutex_);
      // The listeners, the timer and the client-left callback hold the chat weakly, so without
      // this reference it could die as soon as the handler returns and no task holds it. finish()
      // takes the reference away again.
      self_ = shared_from_this();  // the chat owns itself until it ends
    }
    // The task holds a strong reference while it runs. An exception that leaves bootstrap() is
    // turned into a reported error here, so the chat still ends and gives its resources back.
    bool queued = state_->work.try_post([self = shared_from_this()] {
      try {
        self->bootstrap();
      } catch (const std::exception& e) {
        self->report(fmt::format("failed to join API runtime bootstrap task: {}", e.what()));
      }
    });
    if (!queued) report(fmt::format("failed to join API runtime bootstrap task: {}", API_BUSY));
  }

  // The client went away: nobody will read the outcome.
  void abandon() { finish(std::unexpected(std::string("client closed the connection"))); }

 private:
  framework::AppHandle& app() { return *state_->app; }

  // False for a chat that is not streamed, and also once the stream is closed or its reader has
  // gone.
  bool send_event(std::string event_json) { return events_ && events_->push(sse_frame(event_json)); }

  // A failure before the follower runs: an "error" event for a stream, then the end.
  void report(std::string error) {
    // The event has to go in before finish(), which closes the stream: a push after that is
    // refused.
    if (events_) (void)send_event(error_event(error, std::nullopt));
    finish(std::unexpected(std::move(error)));
  }

  // Ended already (its client left): a run started now would only spend a
  // model call on an answer nobody follows.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // The steps build on each other: the run must be started before its ids can name the channels to
  // listen on, and the current state is read after the listeners exist.
  void bootstrap() {
    auto dir = app().app_data_dir();
    if (!dir) return report("failed to resolve app data dir for API runtime: " + dir.error());
    auto prepared = prepare_api_run(*dir, request_, request_.conversation_id);
    if (!prepared) return report(prepared.error());
    runtime::scheduler::StartInteractionInput input;
    input.conversation_id = prepared->conversation_id;
    input.target = runtime::scheduler::RuntimeInteractionTarget{runtime::scheduler::RuntimeTargetKind::Assistant,
                                                                prepared->assistant.uuid, std::nullopt};
    input.user_input = runtime::scheduler::RuntimeUserInput{request_.message, request_.message, std::nullopt};
    input.runtime_seed = bootstrap_api_runtime(*prepared);
    if (ended()) return;
    auto started = runtime::scheduler::start_interaction(&app(), input);
    if (!started) return report(started.error());
    const std::string run_id = started->run_id;
    const std::string thread_id = started->thread_id;

    auto subscription = HeldProjectionSubscription::follow(thread_id);
    if (!subscription) return finish(std::unexpected(subscription.error()));
    if (events_) (void)send_event(thread_info_event(thread_id));

    ApiRunFollower::Send send;
    // The follower's sender holds the stream and not the chat. The chat owns the follower, so a
    // strong pointer back to the chat would make a cycle.
    if (events_) send = [events = events_](std::string event) { return events->push(sse_frame(event)); };
    std::weak_ptr<ApiChat> weak = weak_from_this();
    auto thread_channel = cr::thread_projection_channel(thread_id);
    auto run_channel = cr::run_projection_channel(run_id);
    {
      // The check and the storing share one lock with finish(). Either finish() comes later and
      // finds the listeners to remove, or it came first and nothing is registered; the local
      // subscription is then released on return.
      std::lock_guard lock(mutex_);
      if (ended_) return;
      follower_ = std::make_unique<ApiRunFollower>(run_id, thread_id, std::move(send));
      subscription_.emplace(std::move(*subscription));
      // The feed runs in the event dispatch: it parses and keeps the newest
      // projection, never waits, and never loses the last one.
      listeners_.push_back(app().listen([weak, thread_channel](std::string_view event, std::string_view payload) {
        if (event != thread_channel) return;
        if (auto chat = weak.lock()) chat->offer(payload);
      }));
      listeners_.push_back(app().listen([weak, run_channel](std::string_view event, std::string_view payload) {
        if (event != run_channel) return;
        if (auto chat = weak.lock()) chat->offer(payload);
      }));
    }
    // Where the run stands now, for a follower that starts late; anything the
    // listeners delivered meanwhile is newer and stays.
    auto thread = runtime::projection::build_thread_projection(thread_id);
    // A projection that fails to build is passed on as nothing, and the chat goes on with what the
    // listeners deliver. Had the state been read before listening, a change between the two steps
    // would have reached neither.
    auto run = runtime::projection::build_run_projection(run_id);
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      slots_.seed(thread ? std::optional(std::move(*thread)) : std::nullopt,
                  run ? std::optional(std::move(*run)) : std::nullopt);
      // Set under the same lock as the ended_ check, so that finish() finds the timer to cancel or
      // it is not set at all. The limit counts from here, after the preparation and the start of
      // the run.
      timer_ = app().runtime().run_after(state_->chat_timeout, [weak] {
        if (auto chat = weak.lock()) chat->finish(std::unexpected(std::string("request timed out after 5 minutes")));
      });
    }
    // The seeded state brings no event of its own, so the first drain is asked for here. A run
    // that had already ended by now might otherwise sit in the slots until the time limit.
    schedule_drain();
  }

  void offer(std::string_view payload) {
    auto event = cr::read_projection_event(payload);
    if (!event) return;  // a payload that does not parse is dropped
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      // The snapshot and the update both carry a whole thread projection, so they share one slot.
      // Any other kind of event leaves without asking for a drain.
      if (auto* snapshot = std::get_if<cr::ThreadProjectionSnapshot>(&*event)) {
        slots_.deliver(std::move(snapshot->projection));
      } else if (auto* updated = std::get_if<cr::ThreadProjectionUpdated>(&*event)) {
        slots_.deliver(std::move(updated->projection));
      } else if (auto* run = std::get_if<cr::RunProjectionUpdated>(&*event)) {
        slots_.deliver(std::move(run->projection));
      } else {
        return;
      }
    }
    schedule_drain();
  }

  void schedule_drain() {
    {
      std::lock_guard lock(mutex_);
      // A call that finds a drain running can leave: that drain looks at the slots again before it
      // stops. Without a follower the projections stay in the slots until bootstrap() has set one.
      if (draining_ || ended_ || !follower_) return;
      draining_ = true;
    }
    // Building projections on a run's end reads the database.
    app().runtime().spawn_blocking_detached([self = shared_from_this()] { self->drain(); });
  }

  // The follower: one drain at a time, newest projections first served,
  // held back while the client has 100 unread events.
  void drain() {
    for (;;) {
      ApiProjectionSlots::Taken taken;
      bool wait_for_room = false;
      {
        std::lock_guard lock(mutex_);
        if (ended_) {
          draining_ = false;
          return;
        }
        // Room is checked before anything is taken, so a held-back projection stays in its slot
        // where a newer one can replace it. If three thread updates come while the stream is full,
        // the next drain emits just the third, which holds the whole text.
        if (events_ && !events_->has_room()) {
          wait_for_room = true;
          // Cleared before when_room() is called, because that may resume at once if room appeared
          // meanwhile. schedule_drain() would see the flag still set and leave, and nothing would
          // wake the chat for the waiting projections.
          draining_ = false;
        } else {
          taken = slots_.take();
          // Finding the slots empty and clearing draining_ happen under one lock. A delivery that
          // comes just after therefore sees no drain running and starts a new one.
          if (taken.empty()) {
            draining_ = false;
            return;
          }
        }
      }
      if (wait_for_room) {
        events_->when_room([weak = weak_from_this()] {
          if (auto chat = weak.lock()) chat->schedule_drain();
        });
        return;
      }
      // The thread goes before the run, so that its text and tool events are sent ahead of the
      // event that closes the chat.
      if (taken.thread) {
        if (auto progressed = follower_->emit_run_message_progress(*taken.thread); !progressed) {
          return end_drain(std::unexpected(progressed.error()));
        }
      }
      if (taken.run) {
        // No outcome means that the run goes on, and the loop looks for newer projections.
        if (auto outcome = follower_->on_run(*taken.run)) return end_drain(std::move(*outcome));
      }
    }
  }

  void end_drain(ApiRunResult result) {
    {
      std::lock_guard lock(mutex_);
      draining_ = false;
    }
    finish(std::move(result));
  }

  // The first caller wins and later results are dropped. The resources are moved out under the
  // lock and released after it, since closing the stream and calling done_ run outside code that
  // may come back into abandon() and need the same mutex.
  void finish(ApiRunResult result) {
    std::vector<std::uint64_t> listeners;
    std::optional<HeldProjectionSubscription> subscription;
    framework::AsyncRuntime::Timer timer;
    std::shared_ptr<ApiChat> self;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      // Held in a local until the function returns, so the chat is not destroyed while its members
      // are still used below, nor while its mutex is locked.
      self = std::move(self_);
      listeners = std::move(listeners_);
      if (subscription_) subscription.emplace(std::move(*subscription_));
      // A moved-from optional still counts as holding a value, so it is emptied explicitly.
      subscription_.reset();
      timer = std::move(timer_);
      slots_.clear();
    }
    for (auto id : listeners) app().unlisten(id);
    timer.cancel();
    subscription.reset();
    // Gives back the count that handle_api_chat() took; the ended_ check above keeps this to once
    // for a chat.
    state_->active_chats.fetch_sub(1, std::memory_order_relaxed);
    // Frames already queued are still delivered: the reader is told of the close when the queue is
    // empty.
    if (events_) events_->close();
    // Emptying done_ also drops the reply it captured once the call is over. A streamed chat has
    // no done_.
    if (done_) std::exchange(done_, {})(std::move(result));
  }

  std::shared_ptr<ApiRouterState> state_;
  ChatRequest request_;
  std::shared_ptr<ApiEventStream> events_;
  Done done_;

  std::mutex mutex_;
  bool ended_ = false;
  bool draining_ = false;
  // Null until bootstrap() has a run to follow.
  std::unique_ptr<ApiRunFollower> follower_;
  ApiProjectionSlots slots_;
  std::vector<std::uint64_t> listeners_;
  std::optional<HeldProjectionSubscription> subscription_;
  framework::AsyncRuntime::Timer timer_;
  std::shared_ptr<ApiChat> self_;
};

}  // namespace

// A returned response is a rejection to send at once. Nothing returned means that the answer comes
// through `reply`, as a stream or as a single response.
std::optional<ApiResponse> handle_api_chat(const std::shared_ptr<ApiRouterState>& state, const ApiRequest& request,
                                           std::optional<std::string> path_thread_id,
                                           const std::shared_ptr<ApiReply>& reply) {
  auto body = extract_json_body(request);
  if (!body) return std::move(body.error());
  auto chat_request = read_chat_request(*body);
  if (!chat_request) return deserialize_rejection(chat_request.error());
  if (path_thread_id) chat_request->conversation_id = std::move(path_thread_id);
  const std::string request_id = util::new_uuid_v4();
  // Counted before the chat exists; from here on the chat has to reach finish() for the number to
  // go down again.
  state->active_chats.fetch_add(1, std::memory_order_relaxed);

  if (chat_request->stream) {
    // The start event is queued before chat->start(), whose work threads push to the same stream,
    // so it is the first frame the client reads. A chat without a conversation id sends it as an
    // empty string.
    auto events = std::make_shared<ApiEventStream>();
    (void)events->push(sse_frame(start_event(chat_request->conversation_id.value_or(""), request_id)));
    auto chat = std::make_shared<ApiChat>(state, std::move(*chat_request), events, nullptr);
    // Held weakly, so the reply does not keep a finished chat alive; a client that leaves after
    // the end finds nothing to abandon.
    reply->on_client_left([weak = std::weak_ptr<ApiChat>(chat)] {
      if (auto c = weak.lock()) c->abandon();
    });
    reply->stream(events);
    chat->start();
    return std::nullopt;
  }
  // Without a stream the outcome becomes the whole answer: an error is a 500, while a completed
  // run and one stopped on a wait are both a 200, told apart by the outcome's status.
  auto chat = std::make_shared<ApiChat>(state, std::move(*chat_request), nullptr,
                                        [reply, request_id](ApiRunResult result) {
                                          if (!result) {
                                            reply->send(json_response(500, api_error_body(result.error())));
                                          } else {
                                            reply->send(json_response(200, api_chat_response(*result, request_id)));
                                          }
                                        });
  reply->on_client_left([weak = std::weak_ptr<ApiChat>(chat)] {
    if (auto c = weak.lock()) c->abandon();
  });
  chat->start();
  return std::nullopt;
}

}  // namespace zarvo::api
