// Stream sessions: the "markdown-stream" events a session emits, cancellation,
// the registry, the replay buffer and snapshots.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <re2/re2.h>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/markdown_snapshot.h"
#include "commands/renderer/stream_registry.h"
#include "commands/renderer/stream_session.h"
#include "framework/app_handle.h"
#include "framework/application.h"

namespace zarvo::commands::renderer {
namespace {

// Records what sessions emit and checks its order and content. A listener set up with the
// application stores each stream event twice, as text and as parsed JSON, under one mutex, and
// wakes whoever waits. One test starts a stream in the background and must wait for its last
// event; others call run_markdown_stream or emit_markdown_stream directly and look at the results
// once the call is back. The registry and event-application tests build sessions by hand and need
// no events from the application.
class StreamSessionTest : public ::testing::Test {
 protected:
  StreamSessionTest() : app_(framework::AppConfig{"test.renderer", "Zarvo", "0"}, 2, 2) {
    app_.handle().listen([this](std::string_view name, std::string_view payload) {
      if (name != MARKDOWN_STREAM_EVENT) return;
      std::lock_guard lock(mutex_);
      raw_.emplace_back(payload);
      events_.push_back(*json::parse(payload));
      changed_.notify_all();
    });
  }
  // The listener writes to members declared after app_, which are therefore destroyed before it.
  // Shutting the runtime down in the destructor's body ends its work while those members still
  // exist.
  ~StreamSessionTest() override { app_.runtime().shutdown(); }

  // Waits until an event of `type` has arrived; the events so far.
  std::vector<json::Json> wait_for(std::string_view type) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so an event that came earlier is found at
    // once. After ten seconds the events so far are returned anyway, and the caller's check on
    // their number fails instead of the test hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (e["type"] == type) return true;
      }
      return false;
    });
    return events_;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["type"].get<std::string>());
    return out;
  }

  framework::Application app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Json> events_;
  // Same order as events_, but the exact text, for checks on how an event is written.
  std::vector<std::string> raw_;
};

TEST_F(StreamSessionTest, EmptyTextGivesFourEventsAndTheSessionGoes) {
  auto registry = std::make_shared<StreamRegistry>();
  auto response = start_markdown_stream(app_.handle(), registry, {"m1", "", true, std::nullopt});
  // The pattern is that of a random (version 4) UUID: a 4 opens the third group and one of 8, 9, a
  // or b the fourth.
  EXPECT_TRUE(RE2::FullMatch(response.session_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  auto events = wait_for("stream_end");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(types(), (std::vector<std::string>{"stream_start", "block_open", "block_close", "stream_end"}));
  // Matched as text to fix the order of the keys; only the session id and timestamp may vary.
  const RE2 start_form(
      R"(\{"type":"stream_start","messageId":"m1","sessionId":"[0-9a-f-]{36}","sequence":0,"timestamp":[0-9]+,)"
      R"("payload":\{"isRetry":false,"renderContext":\{"darkMode":true\},"rootBlock":\{"blockId":"root",)"
      R"("classList":\["renderer"\],"tag":"div"\}\}\})");
  EXPECT_TRUE(RE2::FullMatch(raw_[0], start_form)) << raw_[0];
  EXPECT_EQ(json::dump(events[1]["payload"]),
            R"({"attributes":{"data-kind":"root"},"blockId":"root","classList":["renderer"],"parentId":"","tag":"div"})");
  // Numbering starts at 0, so the fourth event is 3, and its payload repeats that number as
  // finalSequence.
  EXPECT_EQ(events[3]["sequence"], 3);
  EXPECT_EQ(json::dump(events[3]["payload"]),
            R"({"checksum":")" + html_checksum("") + R"(","finalSequence":3,"messageId":"m1"})");
  // The supervisor removes the session once it has ended.
  for (int i = 0; i < 200 && registry->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits at most 200 times 5 ms, about a second, because removal happens after
  // stream_end has already been seen.
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(StreamSessionTest, CancelWhileRenderingStopsTheSession) {
  auto registry = std::make_shared<StreamRegistry>();
  auto session = new_stream_session("m", "s1", StreamOptions{});
  registry->register_session(session);
  RenderOpChannel channel;
  // The callback cancels its own session and then goes on producing operations. None of them may
  // become a block event.
  run_markdown_stream(app_.handle(), *session, channel, false, [&](RenderOpChannel& out) {
    cancel_markdown_stream(app_.handle(), *registry, "s1", "stop");
    process_markdown_for_stream("# late", false, out);
  });
  // The first error comes from the cancel call with its reason, the second from the run when it
  // finds the session cancelled; no stream_end follows.
  EXPECT_EQ(types(), (std::vector<std::string>{"stream_start", "stream_error", "stream_error"}));
  EXPECT_EQ(json::dump(events_[1]["payload"]), R"({"code":"cancelled","message":"stop","recoverable":false})");
  EXPECT_EQ(events_[2]["payload"]["message"], "Stream cancelled");
  // Gone from the registry: a second cancel and a snapshot find nothing.
  cancel_markdown_stream(app_.handle(), *registry, "s1", std::nullopt);
  // Still three events: cancelling an unknown session emits nothing.
  EXPECT_EQ(events_.size(), 3u);
  // An unknown message gives an empty snapshot with a null checksum, not an error.
  EXPECT_EQ(json::write_text(get_markdown_snapshot(*registry, "m")), R"({"sequence":0,"html":"","checksum":null})");
}

TEST_F(StreamSessionTest, CancelWithoutReasonAfterTheLastOperationEndsNormally) {
  auto registry = std::make_shared<StreamRegistry>();
  auto session = new_stream_session("m", "s2", StreamOptions{});
  registry->register_session(session);
  RenderOpChannel channel;
  // The callback produces no operations, so after the cancel there is none left at which the run
  // would stop, and it closes with stream_end.
  run_markdown_stream(app_.handle(), *session, channel, false,
                      [&](RenderOpChannel&) { cancel_markdown_stream(app_.handle(), *registry, "s2", std::nullopt); });
  EXPECT_EQ(types(), (std::vector<std::string>{"stream_start", "stream_error", "stream_end"}));
  EXPECT_EQ(events_[1]["payload"]["message"], "Cancelled by user");
}

TEST_F(StreamSessionTest, RemovingAnOlderSessionKeepsTheNewerOneFindable) {
  StreamRegistry registry;
  auto older = new_stream_session("msg", "old", StreamOptions{});
  auto newer = new_stream_session("msg", "new", StreamOptions{});
  registry.register_session(older);
  registry.register_session(newer);
  EXPECT_EQ(registry.remove("old"), older);
  // Both sessions have the same message id and the later registration owns the lookup. Removing
  // the older one must not clear an entry that now belongs to the newer.
  EXPECT_EQ(registry.find_by_message("msg"), newer);
  EXPECT_EQ(registry.remove("new"), newer);
  EXPECT_EQ(registry.find_by_message("msg"), nullptr);
  EXPECT_EQ(registry.remove("new"), nullptr);
}

TEST_F(StreamSessionTest, ReplayBufferKeepsTheLatestEvents) {
  // The middle option is the replay buffer's capacity. Ten events numbered 0 to 9 pass through
  // three places, so 7, 8 and 9 remain, oldest first.
  auto session = new_stream_session("m", "s", StreamOptions{0, 3, 0});
  for (int i = 0; i < 10; ++i) emit_markdown_stream(app_.handle(), *session, "heartbeat", json::Json::object());
  ASSERT_EQ(session->replay_buffer.size(), 3u);
  EXPECT_EQ(session->replay_buffer.front().sequence, 7u);
  EXPECT_EQ(session->replay_buffer.back().sequence, 9u);
  // A capacity of zero keeps nothing, not even the event just sent.
  auto none = new_stream_session("m", "s0", StreamOptions{0, 0, 0});
  emit_markdown_stream(app_.handle(), *none, "heartbeat", json::Json::object());
  EXPECT_TRUE(none->replay_buffer.empty());
}

TEST_F(StreamSessionTest, SnapshotOfALiveSession) {
  StreamRegistry registry;
  auto session = new_stream_session("doc", "s", StreamOptions{});
  registry.register_session(session);
  RenderOpChannel channel;
  run_markdown_stream(app_.handle(), *session, channel, false,
                      [](RenderOpChannel& out) { process_markdown_for_stream("a *b* c\n\n## T", false, out); });
  auto snapshot = get_markdown_snapshot(registry, "doc");
  // The text of the blocks joined in document order, without tags or separators, which is why "c"
  // and "T" touch.
  EXPECT_EQ(snapshot.html, "a b cT");
  // This is the number the next event would take, one past the last one sent.
  EXPECT_EQ(snapshot.sequence, session->next_sequence);
  ASSERT_TRUE(snapshot.checksum);
  EXPECT_EQ(*snapshot.checksum, events_.back()["payload"]["checksum"]);
  const auto& blocks = snapshot.blocks;
  EXPECT_EQ(json::write_text(blocks.at("root")),
            R"({"blockId":"root","tag":"div","classList":["renderer"],"attributes":{"data-kind":"root"},"sequence":)" +
                std::to_string(blocks.at("root").sequence.value()) + "}");
  // The emphasised text lives in its own block, so the paragraph keeps "a " and " c", with two
  // spaces where the "b" was.
  EXPECT_EQ(blocks.at("paragraph:1").html, "a  c");
  EXPECT_EQ(blocks.at("emphasis:2").html, "b");
  // The heading level is stored as a string, like the other attributes.
  EXPECT_EQ(blocks.at("heading:3").attributes, (json::Json{{"data-kind", "heading"}, {"level", "2"}}));
}

TEST(MarkdownSnapshot, EventsAppliedToBlocks) {
  // Empty strings and nulls are dropped, and other values become their JSON text: 2 gives "2" and
  // the array gives "[1]".
  EXPECT_EQ(attribute_map_from_json(json::Json{{"a", ""}, {"b", nullptr}, {"c", 2}, {"d", true}, {"e", {1}}}),
            (json::Json{{"c", "2"}, {"d", "true"}, {"e", "[1]"}}));
  StreamRegistry registry;
  auto session = new_stream_session("m", "s", StreamOptions{0, 16, 0});
  registry.register_session(session);
  // Writes to the replay buffer directly, without an application. The sequence is the event's
  // index, so the fourth one added has 3.
  auto add = [&](std::string type, json::Json payload) {
    MarkdownStreamEvent e;
    e.type = std::move(type);
    e.sequence = session->replay_buffer.size();
    e.payload = std::move(payload);
    session->replay_buffer.push_back(std::move(e));
  };
  add("stream_replace", {{"blockId", "big"}, {"html", std::string(2000000, 'x')}});
  add("stream_append", {{"blockId", "two"}, {"html", std::string(1000000, 'a')}});
  add("stream_append", {{"blockId", "two"}, {"html", std::string(100000, 'b')}});
  add("block_state", {{"blockId", "st"}, {"collapsed", nullptr}, {"thinking", nullptr}, {"attributes", json::Json::object()}});
  add("block_open", {{"blockId", 5}, {"tag", "p"}});  // no string id: skipped
  auto snapshot = get_markdown_snapshot(registry, "m");
  EXPECT_EQ(snapshot.blocks.at("big").html->size(), MAX_BLOCK_HTML_BYTES);
  // A replacement that is too long is cut to the limit, as "big" shows, but here the second append
  // leaves no trace: 1,000,000 bytes stay and none of the next 100,000 are added.
  EXPECT_EQ(*snapshot.blocks.at("two").html, std::string(1000000, 'a'));
  // Null flags and an empty attribute object are left out, yet the state object itself is still
  // written.
  EXPECT_EQ(json::write_text(snapshot.blocks.at("st")), R"({"blockId":"st","state":{},"sequence":3})");
  // Five events make three blocks: two of them share "two", and the one with a numeric id adds
  // none.
  EXPECT_EQ(snapshot.blocks.size(), 3u);
}

}  // namespace
}  // namespace zarvo::commands::renderer
