// Following a thread: subscriptions and their lifetimes, what the emitters
// send for followed and unfollowed threads, versions, and the stream cache.
#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/runtime/projection/emitters.h"
#include "commands/runtime/projection/stream_cache.h"
#include "commands/runtime/projection/subscriptions.h"
#include "runtime/projection/thread_projection.h"
#include "runtime/projection/thread_summary.h"
#include "runtime/store/runtime_transaction.h"
#include "situations.h"

namespace zarvo::runtime::projection::testing {
namespace {

namespace cp = commands::runtime::projection;
using namespace std::chrono_literals;

TEST(Subscriptions, PageSubscriptionsExpireWithoutHeartbeatsAndHeldOnesDoNot) {
  auto now = std::chrono::steady_clock::time_point{};
  cp::ProjectionSubscriptionRegistry registry([&] { return now; });
  auto page = registry.register_subscription("  t1 ");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->thread_id, "t1");
  auto held = registry.register_subscription("t1", cp::SubscriptionLifetime::Holder);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->subscriber_count, 2u);
  EXPECT_EQ(registry.count(" t1"), 0u);  // counting does not trim

  now += 599s;
  auto renewed = registry.heartbeat(page->subscription_id);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->subscriber_count, 2u);
  now += 601s;
  EXPECT_FALSE(registry.heartbeat(page->subscription_id));
  EXPECT_FALSE(registry.remove(page->subscription_id));
  // The request that holds its subscription keeps it for as long as it runs.
  now += 3600s;
  EXPECT_EQ(registry.count("t1"), 1u);
  EXPECT_TRUE(registry.remove(held->subscription_id));
  EXPECT_EQ(registry.count("t1"), 0u);

  EXPECT_FALSE(registry.register_subscription(" \t"));
  EXPECT_EQ(registry.register_subscription("").error(), "thread_id must not be empty");
  EXPECT_FALSE(registry.remove(""));
}

class Emitters : public ProjectionTest {};

// Every seeded situation, and t-answer: a long answer (escapes and non-ASCII
// text in it) and a later run still going.
void seed_every_situation_and_a_long_answer(ProjectionTest& t) {
  seed_all(t);
  seed_images(t);
  t.conversation("t-answer", "Answer", 1);
  t.run({.id = "ra", .thread = "t-answer", .created = 1, .updated = 40, .completed = 40});
  t.item("ua", "ra", "user", "Write it all", 2, 1);
  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += fmt::format("line {} \"q\" \\ tab\t \u00e9\u2028\n", i);
  t.item("aa", "ra", "assistant", Json::array({Json{{"type", "text"}, {"text", long_text}}}), 3, 2,
         Json{{"content", Json::array({Json{{"type", "text"}, {"text", long_text}}})}, {"role", "assistant"}});
  t.run({.id = "rb", .thread = "t-answer", .status = "running", .created = 50, .updated = 60});
}

TEST_F(Emitters, UnfollowedThreadsGetTheirSummaryOnlyAndStreamingRefreshesNothing) {
  seed_reply_wait(*this);  // a thread no other test follows
  take_events();
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-wait", true));
  EXPECT_TRUE(take_events().empty());
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-wait", false));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(runtime-thread-summaries {"type":"thread_summary.updated","threadId":"t-wait")"))
      << events[0];

  auto held = cp::HeldProjectionSubscription::follow("t-wait");
  ASSERT_TRUE(held);
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-wait", true));
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with(R"(runtime-thread-projection:t-wait {"type":"thread_projection.updated")"));
}

// A streaming refresh (sent too while a run's tools start and finish, and by
// a lane's claim) holds at most the last sixty rows of the whole build, with
// the whole build's version, and of those only the rows from the oldest one
// the followers do not hold as it stands: a long chat, and a run still
// looping on tool calls (the last call running).
TEST_F(Emitters, StreamingRefreshesCarryTheRowsThatChangedWithTheFullVersion) {
  conversation("t-long", "Long", 1);
  run({.id = "rl", .thread = "t-long", .created = 1, .updated = 2000, .completed = 2000});
  for (int i = 0; i < 75; ++i) {
    item(fmt::format("i{:02}", i), "rl", i % 2 ? "assistant" : "user", fmt::format("text {}", i), 10 + i, i + 1);
  }
  conversation("t-loop", "Loop", 1);
  run({.id = "rt", .thread = "t-loop", .status = "running", .initiating_message = "q", .created = 1, .updated = 900});
  item("q", "rt", "user", "Look them all up", 2, 1);
  constexpr int kCalls = 90;
  for (int i = 0; i < kCalls; ++i) {
    const auto call = fmt::format("call-{}", i);
    item(fmt::format("a{:03}", i), "rt", "assistant",
         Json::array({Json{{"type", "toolCall"}, {"toolCallId", call}, {"toolName", "lookup"}}}), 10 + 3 * i, 2 + i);
    tool(fmt::format("te{:03}", i), "rt", "lookup", i + 1 < kCalls ? "completed" : "running", 11 + 3 * i, call,
         Json{{"q", i}}, i + 1 < kCalls ? std::optional<Json>(Json(fmt::format("found {}", i))) : std::nullopt, i + 1);
  }
  auto payload = [](const std::string& event) { return Json::parse(event.substr(event.find(' ') + 1)); };
  auto tail = [](const Json& rows, std::size_t n) {
    return Json(std::vector<Json>(rows.end() - static_cast<std::ptrdiff_t>(n), rows.end()));
  };
  // The loop's answers show as one row after the question: nothing to trim.
  for (const auto& [thread, run_id, trimmed] :
       {std::tuple{"t-long", "rl", true}, std::tuple{"t-loop", "rt", false}}) {
    SCOPED_TRACE(thread);
    auto held = cp::HeldProjectionSubscription::follow(thread);
    ASSERT_TRUE(held);
    take_events();
    // Nothing was sent yet: the newest rows, up to sixty.
    ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), thread, true));
    ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), thread, false));
    // Nothing changed since: the newest row alone, from a refresh and from a
    // lane's claim (after the summary and before the run).
    ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), thread, true));
    ASSERT_TRUE(cp::emit_thread_and_run_projections(app_->handle(), thread, run_id, true));
    auto events = take_events();
    ASSERT_EQ(events.size(), 9u);
    auto whole = payload(events[3]);
    const auto& rows = whole["projection"]["rows"];
    ASSERT_EQ(rows.size() > 60u, trimmed) << rows.size();
    auto first = payload(events[1]);
    EXPECT_EQ(first["version"], whole["version"]);
    EXPECT_EQ(first["projection"]["rows"], tail(rows, std::min<std::size_t>(rows.size(), 60)));
    for (const std::size_t newest : {5u, 7u}) {
      auto sent = payload(events[newest]);
      EXPECT_EQ(sent["version"], whole["version"]) << newest;
      EXPECT_EQ(sent["projection"]["rows"], tail(rows, 1)) << newest;
    }
    EXPECT_TRUE(events[6].starts_with("runtime-thread-summaries ")) << events[6];
    EXPECT_TRUE(events[8].starts_with(fmt::format("runtime-run-projection:{} ", run_id))) << events[8];
  }
  // One row changed, the third from the end: it and the two after it, with
  // the version of the build that shows the change.
  auto held = cp::HeldProjectionSubscription::follow("t-long");
  ASSERT_TRUE(held);
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-long", false));
  exec("UPDATE output_items SET content_json = json_array(json_object('type', 'text', 'text', 'text 72 edited')), "
       "output_text = 'text 72 edited' WHERE id = 'i72'");
  take_events();
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-long", true));
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-long", true));
  auto events = take_events();
  ASSERT_EQ(events.size(), 4u);
  auto changed = payload(events[1]);
  const auto& rows = changed["projection"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump().substr(0, 500);
  EXPECT_EQ(rows[0]["text"], "text 72 edited");
  EXPECT_EQ(rows[2]["text"], "text 74");
  auto built = build_thread_projection("t-long");
  ASSERT_TRUE(built);
  EXPECT_EQ(changed["version"], built->version);
  EXPECT_EQ(payload(events[3])["projection"]["rows"], tail(rows, 1));
}

// Two refreshes of one thread in flight at once (a lane's heartbeat and the
// stream's timer) may reach the followers in the other order than they
// were noted, the older version last: the rows either carried go out again
// with the next refresh, which the followers would otherwise never get.
TEST_F(Emitters, RowsOfRefreshesInFlightTogetherGoOutAgain) {
  conversation("t-cross", "Cross", 1);
  run({.id = "rc", .thread = "t-cross", .status = "running", .created = 1, .updated = 20});
  for (int i = 0; i < 4; ++i) {
    item(fmt::format("c{}", i), "rc", i % 2 ? "assistant" : "user", fmt::format("text {}", i), 10 + i, i + 1);
  }
  auto payload = [](const std::string& event) { return Json::parse(event.substr(event.find(' ') + 1)); };
  auto held = cp::HeldProjectionSubscription::follow("t-cross");
  ASSERT_TRUE(held);
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-cross", false));
  exec("UPDATE output_items SET output_text = 'text 1 edited', content_json = json_array(json_object('type', "
       "'text', 'text', 'text 1 edited')) WHERE id = 'c1'");
  // While the first refresh is being sent, the newest row changes and a
  // second refresh goes out: it leaves out the edited row, the first's.
  bool nested = false;
  const auto second = app_->handle().listen([&](std::string_view event, std::string_view) {
    if (nested || !event.starts_with("runtime-thread-projection:")) return;
    nested = true;
    exec("UPDATE output_items SET output_text = 'text 3 more', content_json = json_array(json_object('type', "
         "'text', 'text', 'text 3 more')) WHERE id = 'c3'");
    EXPECT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-cross", true));
  });
  take_events();
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-cross", true));
  app_->handle().unlisten(second);
  auto events = take_events();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(payload(events[1])["projection"]["rows"].size(), 3u);
  ASSERT_EQ(payload(events[3])["projection"]["rows"].size(), 1u);
  // The next refresh sends the rows of both again, from the edited one.
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-cross", true));
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  const auto rows = payload(events[1])["projection"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["text"], "text 1 edited");
  EXPECT_EQ(rows[2]["text"], "text 3 more");
  // Sent on their own, refreshes go back to the newest row alone.
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-cross", true));
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payload(events[1])["projection"]["rows"].size(), 1u);
}

// A send that ends in an exception (a listener threw) counts as failed: its
// rows go out again with the next refresh, and later refreshes, no longer
// overlapping a send that never ended, go back to the rows that changed.
TEST_F(Emitters, ASendLeftByAnExceptionEndsAsFailed) {
  conversation("t-throw", "Throw", 1);
  run({.id = "rx", .thread = "t-throw", .status = "running", .created = 1, .updated = 20});
  for (int i = 0; i < 4; ++i) {
    item(fmt::format("x{}", i), "rx", i % 2 ? "assistant" : "user", fmt::format("text {}", i), 10 + i, i + 1);
  }
  auto payload = [](const std::string& event) { return Json::parse(event.substr(event.find(' ') + 1)); };
  auto held = cp::HeldProjectionSubscription::follow("t-throw");
  ASSERT_TRUE(held);
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-throw", false));
  const auto thrower = app_->handle().listen([](std::string_view event, std::string_view) {
    if (event.starts_with("runtime-thread-projection:")) throw std::runtime_error("listener failed");
  });
  EXPECT_THROW((void)cp::emit_thread_projection_update(app_->handle(), "t-throw", true), std::runtime_error);
  app_->handle().unlisten(thrower);
  exec("UPDATE output_items SET output_text = 'text 1 edited', content_json = json_array(json_object('type', "
       "'text', 'text', 'text 1 edited')) WHERE id = 'x1'");
  take_events();
  // The edited row and those after it, once; then the newest row alone.
  std::vector<std::size_t> sent_rows;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-throw", true));
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    sent_rows.push_back(payload(events[1])["projection"]["rows"].size());
  }
  EXPECT_EQ(sent_rows, (std::vector<std::size_t>{3, 1, 1}));
}

// A followed thread's summary and projection come from one read of its runs
// and items: each event's bytes are those of the two built apart, for every
// seeded situation and a long answer (escapes and non-ASCII text in it).
TEST_F(Emitters, AFollowedThreadSendsWhatSeparateBuildsWouldSend) {
  seed_every_situation_and_a_long_answer(*this);
  const char* threads[] = {"t-plain", "t-tools", "t-wait",  "t-child", "t-comp", "t-legacy",
                           "t-mixed", "t-fail",  "t-img",   "t-answer"};
  for (const char* thread : threads) {
    auto held = cp::HeldProjectionSubscription::follow(thread);
    ASSERT_TRUE(held);
    auto summary = build_thread_summary_projection(thread);
    ASSERT_TRUE(summary) << thread;
    auto projection = build_thread_projection(thread);
    ASSERT_TRUE(projection) << thread;
    auto sent = cp::thread_projection_stream_cache(thread, std::move(*projection));
    ASSERT_FALSE(sent.rows.empty()) << thread;  // a seeded situation, not an empty view
    std::vector<std::string> expected;
    if (*summary) {
      expected.push_back(std::string(commands::runtime::kThreadSummariesChannel) + " " +
                         commands::runtime::write_projection_event_payload(
                             commands::runtime::thread_summary_updated(std::move(**summary))));
    }
    expected.push_back(commands::runtime::thread_projection_channel(thread) + " " +
                       commands::runtime::write_projection_event_payload(
                           commands::runtime::thread_projection_updated(std::move(sent))));
    take_events();
    ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), thread, false)) << thread;
    EXPECT_EQ(take_events(), expected) << thread;
  }
}

// After a run's final commit the thread's views and the run's come from one
// read: the events, in order, are those of the thread's emission followed by
// the run's (with its ancestors'), followed or not, for every run of every
// seeded situation and a long answer.
TEST_F(Emitters, ARunsThreadAndRunViewsAreSentAsTheyWereApart) {
  seed_every_situation_and_a_long_answer(*this);
  const auto pairs = text("SELECT group_concat(thread_id || ' ' || id, ',') FROM runs WHERE thread_id IS NOT NULL");
  ASSERT_FALSE(pairs.empty());
  std::stringstream list(pairs);
  for (std::string pair; std::getline(list, pair, ',');) {
    const auto space = pair.find(' ');
    const std::string thread = pair.substr(0, space), run_id = pair.substr(space + 1);
    for (bool followed : {false, true}) {
      std::optional<cp::HeldProjectionSubscription> held;
      if (followed) held.emplace(*cp::HeldProjectionSubscription::follow(thread));
      take_events();
      ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), thread, false)) << pair;
      ASSERT_TRUE(cp::emit_run_and_ancestor_projections(app_->handle(), run_id)) << pair;
      const auto apart = take_events();
      ASSERT_TRUE(cp::emit_thread_and_run_projections(app_->handle(), thread, run_id)) << pair;
      EXPECT_EQ(take_events(), apart) << pair << (followed ? " followed" : "");
      ASSERT_GE(apart.size(), followed ? 3u : 2u) << pair;
    }
  }
}

// The run's view, which tells the page the run ended, is not held back by
// another writer at the write gate (a checkpoint restarting the log): the
// thread's version waits there, and is kept once the gate is free.
TEST_F(Emitters, ARunsEndIsSentWhileAnotherWriterHoldsTheWriteGate) {
  run({.id = "rg", .thread = "t-gate", .created = 1, .updated = 5, .completed = 5});
  item("ug", "rg", "user", "Hello", 1, 1);
  item("ag", "rg", "assistant", Json::array({Json{{"type", "text"}, {"text", "Hi"}}}), 2, 2);
  auto held = cp::HeldProjectionSubscription::follow("t-gate");
  ASSERT_TRUE(held);
  const std::string kept = "SELECT COUNT(*) FROM thread_view_versions WHERE thread_id = 't-gate'";
  take_events();
  std::optional<store::RuntimeWriteGate> gate(std::in_place);
  auto emitted = std::async(std::launch::async,
                            [&] { return cp::emit_thread_and_run_projections(app_->handle(), "t-gate", "rg"); });
  std::vector<std::string> events;
  auto run_sent = [&] {
    return std::ranges::any_of(events, [](const auto& e) { return e.starts_with("runtime-run-projection:rg "); });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 3s; !run_sent() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
    for (auto& e : take_events()) events.push_back(std::move(e));
  }
  const std::string kept_while_held = text(kept);
  gate.reset();
  ASSERT_TRUE(emitted.get());
  EXPECT_TRUE(run_sent());
  ASSERT_EQ(events.size(), 3u);  // the summary, the thread's projection, the run's
  EXPECT_EQ(kept_while_held, "0");
  EXPECT_EQ(text(kept), "1");
}

// Listeners run on the sending thread, and one may send an event of its own
// from its call: the listeners after it still read the first event's text.
TEST_F(Emitters, AListenerThatSendsAnEventLeavesTheOneBeingSentWhole) {
  run({.id = "rl", .thread = "t-nest", .created = 1, .updated = 5, .completed = 5});
  item("ul", "rl", "user", "Hello", 1, 1);
  item("al", "rl", "assistant", Json::array({Json{{"type", "text"}, {"text", "Hi there"}}}), 2, 2);
  auto held = cp::HeldProjectionSubscription::follow("t-nest");
  ASSERT_TRUE(held);
  bool sending = false;
  const auto nested = app_->handle().listen([&](std::string_view event, std::string_view) {
    if (sending || event.starts_with("runtime-run-projection:")) return;
    sending = true;
    EXPECT_TRUE(cp::emit_run_projection_update(app_->handle(), "rl"));
    sending = false;
  });
  std::vector<std::string> after;  // what a listener after the nested sender reads
  const auto recorder = app_->handle().listen(
      [&](std::string_view event, std::string_view payload) { after.push_back(fmt::format("{} {}", event, payload)); });
  take_events();
  ASSERT_TRUE(cp::emit_thread_and_run_projections(app_->handle(), "t-nest", "rl"));
  app_->handle().unlisten(nested);
  app_->handle().unlisten(recorder);
  auto first = take_events();  // the listener before the nested sender
  ASSERT_GE(first.size(), 5u);  // summary, projection, run view, and a nested run view after each of the first two
  std::ranges::sort(first);
  std::ranges::sort(after);
  EXPECT_EQ(after, first);
}

// Stored runs whose parents form a loop end the walk at the first run seen again.
TEST_F(Emitters, AncestorsOfRunsWhoseParentsLoopAreWalkedOnce) {
  run({.id = "la", .thread = "A", .parent = "lc", .root = "la"});
  run({.id = "lb", .thread = "B", .parent = "la", .root = "la"});
  run({.id = "lc", .thread = "C", .parent = "lb", .root = "la"});
  // On a thread of its own, left behind if it never ends, so that the test fails instead of hanging.
  std::packaged_task<std::expected<std::vector<std::string>, std::string>()> walk(
      [] { return cp::collect_ancestor_thread_ids("la"); });
  auto threads = walk.get_future();
  std::thread(std::move(walk)).detach();
  ASSERT_EQ(threads.wait_for(10s), std::future_status::ready);
  auto walked = threads.get();
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, (std::vector<std::string>{"C", "B"}));
}

TEST_F(Emitters, AncestorThreadsAreRefreshedOnceEachNearestFirst) {
  // c3 (no thread) < c2 (thread B) < c1 (thread A) < root (thread A).
  run({.id = "root", .thread = "A"});
  run({.id = "c1", .thread = "A", .parent = "root", .root = "root"});
  run({.id = "c2", .thread = "B", .parent = "c1", .root = "root"});
  run({.id = "c3", .thread = "C", .parent = "c2", .root = "root", .thread_id_set = false});
  auto threads = cp::collect_ancestor_thread_ids("c3");
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(*cp::collect_ancestor_thread_ids("c1"), std::vector<std::string>{});  // own thread left out
  EXPECT_EQ(cp::collect_ancestor_thread_ids("nope").error(), "failed to load run nope: Query returned no rows");
}

TEST_F(Emitters, VersionsMoveOnlyWhenTheViewChanges) {
  // Threads never built before in this process: versions are per process,
  // other tests build theirs, and a repeated run of this one its own.
  static int runs = 0;
  const std::string thread = fmt::format("t-versions-{}", ++runs), nothing = fmt::format("t-nothing-{}", runs);
  run({.id = "rv", .thread = thread, .created = 1, .updated = 5, .completed = 5});
  item("uv", "rv", "user", "Hello", 1, 1);
  auto first = build_thread_projection(thread);
  auto second = build_thread_projection(thread);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(second->version, 1);
  exec("UPDATE runs SET updated_at = '" + at(30) + "' WHERE id = 'rv'");  // rows show the run's updatedAt
  auto third = build_thread_projection(thread);
  EXPECT_EQ(third->version, first->version + 1);
  auto empty = build_thread_projection(nothing);
  auto empty_again = build_thread_projection(nothing);
  EXPECT_EQ(empty->status, commands::runtime::ThreadProjectionStatus::Hydrating);
  EXPECT_EQ(empty->version, 1);
  EXPECT_EQ(empty_again->version, 1);
}

// A followed row whose text a tool block replaced keeps the text the page
// showed: what is sent is the projection with the text carried into it, not
// the text its version was taken from.
TEST_F(Emitters, TextCarriedIntoAFollowedRowIsSent) {
  conversation("t-carry", "Carry", 1);
  run({.id = "rc", .thread = "t-carry", .status = "running", .created = 1, .updated = 2});
  item("ic", "rc", "assistant", "Let me look.", 3, 1);
  auto held = cp::HeldProjectionSubscription::follow("t-carry");
  ASSERT_TRUE(held);
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-carry", false));
  exec(R"(UPDATE output_items SET content_json = '[{"type":"toolCall","id":"call-1","name":"search","input":{}}]' )"
       "WHERE id = 'ic'");
  take_events();
  ASSERT_TRUE(cp::emit_thread_projection_update(app_->handle(), "t-carry", false));
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  auto payload = Json::parse(events[1].substr(events[1].find(' ') + 1));
  ASSERT_EQ(payload["projection"]["rows"].size(), 1u);
  EXPECT_TRUE(payload["projection"]["rows"][0]["text"].get<std::string>().starts_with("Let me look.")) << events[1];
  cp::evict_thread_projection_stream_cache("t-carry");
}

TEST_F(Emitters, TheStreamCacheKeepsTextARowAlreadyShowed) {
  using commands::runtime::ThreadProjection;
  using commands::runtime::UiMessageRowProjection;
  auto row = [](std::string text, std::vector<Json> blocks, std::string created) {
    UiMessageRowProjection r;
    r.id = "a";
    r.role = "assistant";
    r.status = "streaming";
    r.run_id = "r";
    r.text = std::move(text);
    r.blocks = std::move(blocks);
    r.created_at = std::move(created);
    r.sequence = 5;
    return r;
  };
  ThreadProjection before, after;
  before.thread_id = after.thread_id = "t-cache";
  before.rows = {row("Let me look.", {Json{{"type", "text"}, {"content", "Let me look."}, {"sourceRunId", "r"}}}, "1")};
  after.rows = {row("", {Json{{"type", "tool_interaction"}, {"id", "tool_interaction:x"},
                               {"__blockOrderCreatedAt", "2"}}}, "2")};
  after.version = 2;
  // Whether text was carried is told: the emitter then writes the projection
  // again rather than send the text it wrote for the version.
  bool carried = true;
  cp::thread_projection_stream_cache("t-cache", before, &carried);
  EXPECT_FALSE(carried);
  auto sent = cp::thread_projection_stream_cache("t-cache", after, &carried);
  EXPECT_TRUE(carried);
  ASSERT_EQ(sent.rows.size(), 1u);
  EXPECT_EQ(sent.rows[0].text, "Let me look.");
  EXPECT_EQ(sent.rows[0].created_at, "1");
  ASSERT_EQ(sent.rows[0].blocks.size(), 2u);
  // The tool block has an order time, the carried text none: absent sorts last.
  EXPECT_EQ(sent.rows[0].blocks[0]["type"], "tool_interaction");
  EXPECT_EQ(sent.rows[0].blocks[1]["content"], "Let me look.");
  // A row that has its text again carries nothing.
  EXPECT_EQ(cp::thread_projection_stream_cache("t-cache", sent, &carried), sent);
  EXPECT_FALSE(carried);
  cp::evict_thread_projection_stream_cache("t-cache");
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
