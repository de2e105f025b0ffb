// What the page can ask of a thread, read back through a real `zarvo
// --headless` while the thread goes through what a user does to it: every
// window, paged back from the newest row at any size, is a cut of the whole
// projection the same process answers, and the newest refresh the followed
// thread was sent shows the same rows.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <thread>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class ThreadViews : public RuntimeHeadlessTest {
 protected:
  static Json ok_of(const Json& answer) {
    const Json& ok = answer["ok"];
    return ok.is_string() ? json::parse(ok.get<std::string>()).value_or(Json()) : ok;
  }

  Json whole(const std::string& thread) {
    auto answer = zarvo().call("runtime_get_thread_projection", {{"threadId", thread}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return ok_of(answer)["projection"];
  }

  // The members a window shares with the whole projection.
  static Json members_of(Json projection) {
    for (const char* key : {"id", "kind", "rows", "hasOlder", "oldestCursor", "newestCursor"}) projection.erase(key);
    return projection;
  }

  static std::int64_t version_of(const Json& projection) { return projection.value("version", std::int64_t{-1}); }

  // Pages back through the thread with windows of `limit` rows: their rows
  // joined, oldest first, after checking each window's members. Nothing
  // when a window was read at another version than the whole: the thread
  // changed between the reads.
  std::optional<Json> paged_rows(const std::string& thread, int limit, const Json& whole_members,
                                 const std::string& step) {
    std::vector<Json> pages;
    std::optional<std::string> before;
    for (int page = 0; page < 1000; ++page) {
      Json input{{"threadId", thread}, {"limit", limit}};
      if (before) input["beforeCursor"] = *before;
      auto answer = zarvo().call("runtime_get_thread_window", {{"input", input}});
      EXPECT_TRUE(answer.contains("ok")) << step << ": " << answer.dump();
      // The window's own members stand beside the projection's.
      const Json window = ok_of(answer)["projection"];
      if (version_of(window) != version_of(whole_members)) return std::nullopt;
      const Json& rows = window["rows"];
      EXPECT_EQ(members_of(window), whole_members) << step << ", limit " << limit;
      EXPECT_EQ(window["oldestCursor"].is_null(), rows.empty()) << step;
      EXPECT_EQ(window["newestCursor"].is_null(), rows.empty()) << step;
      pages.push_back(rows);
      if (!window.value("hasOlder", false) || rows.empty()) break;
      before = window["oldestCursor"].get<std::string>();
    }
    Json joined = Json::array();
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      for (const auto& row : *it) joined.push_back(row);
    }
    return joined;
  }

  // Every window size the page uses, and odd ones, against the whole. A run
  // may still be writing (the first rows of a streamed answer), and a loaded
  // machine may take any time over it: a comparison counts only when every
  // window was read at the whole's version, else it is made again.
  void expect_views_agree(const std::string& thread, const std::string& step) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(100ms);
      if (views_agree_at_one_version(thread, step) || HasFailure()) return;
    }
    ADD_FAILURE() << step << ": the thread changed between every read of its whole and its windows";
  }

  // False, when no difference was found yet, once a window shows another
  // version than the whole.
  bool views_agree_at_one_version(const std::string& thread, const std::string& step) {
    const Json all = whole(thread);
    const Json members = members_of(all);
    for (int limit : {1, 2, 3, 7, 50, 200}) {
      const auto rows = paged_rows(thread, limit, members, step);
      if (!rows) return false;
      EXPECT_EQ(*rows, all["rows"]) << step << ", windows of " << limit;
    }
    // The newest window again, now that the process has it kept.
    const auto again = paged_rows(thread, 3, members, step + " (again)");
    if (!again) return false;
    EXPECT_EQ(*again, all["rows"]) << step;
    // The newest window of a thread that nothing is kept of, once the
    // process has its version (the windows above gave it one).
    for (int limit : {1, 3, 50, 200}) {
      push_out_of_what_is_kept();
      auto answer = zarvo().call("runtime_get_thread_window", {{"input", {{"threadId", thread}, {"limit", limit}}}});
      EXPECT_TRUE(answer.contains("ok")) << step << ": " << answer.dump();
      const Json window = ok_of(answer)["projection"];
      if (version_of(window) != version_of(all)) return false;
      const Json& rows = all["rows"];
      const std::size_t shown = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(limit));
      Json newest = Json::array();
      for (std::size_t i = rows.size() - shown; i < rows.size(); ++i) newest.push_back(rows[i]);
      EXPECT_EQ(window["rows"], newest) << step << ", first window of " << limit;
      EXPECT_EQ(members_of(window), members) << step << ", first window of " << limit;
      EXPECT_EQ(window.value("hasOlder", false), rows.size() > shown) << step;
    }
    // The followed thread's newest refresh (the whole or its newest rows)
    // shows what the whole shows, once the commit's refresh has gone out.
    const std::int64_t version = version_of(all);
    auto refresh = zarvo().wait_event_where(
        "runtime-thread-projection:" + thread,
        [&](const Json& p) { return p.contains("projection") && version_of(p["projection"]) >= version; }, 3s);
    if (!refresh) return true;  // nothing changed since the last refresh of this version
    std::optional<Json> newest;
    for (const auto& p : thread_projections(thread)) newest = p;
    EXPECT_TRUE(newest);
    if (!newest) return true;
    const Json& sent = (*newest)["projection"];
    if (version_of(sent) != version) return true;
    const Json& rows = sent["rows"];
    EXPECT_LE(rows.size(), all["rows"].size()) << step;
    if (rows.size() > all["rows"].size()) return true;
    Json tail = Json::array();
    for (std::size_t i = all["rows"].size() - rows.size(); i < all["rows"].size(); ++i) tail.push_back(all["rows"][i]);
    EXPECT_EQ(rows, tail) << step << ": the followed thread's refresh";
    return true;
  }

  // Windows of four threads of older messages only (built whole and kept),
  // none of them kept now (the four not pushed in last time): the process
  // keeps no more threads than that, so it keeps nothing of the others.
  void push_out_of_what_is_kept() {
    if (!others_seeded_) {
      for (int k = 0; k < 8; ++k) {
        execute(fmt::format(
            "INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at, is_favorite, "
            "exclude_from_history) VALUES ('views-other-{0}', 'Other', 'a', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00', 0, 0); INSERT INTO messages (uuid, conversation_uuid, role, content, "
            "plain_text_content, assistant_uuid, created_at, updated_at) VALUES ('views-other-m{0}', "
            "'views-other-{0}', 'user', 'Earlier', 'Earlier', 'a', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            k));
      }
      others_seeded_ = true;
    }
    const int first = 4 * (pushes_++ % 2);
    for (int k = first; k < first + 4; ++k) {
      auto answer = zarvo().call("runtime_get_thread_window",
                                 {{"input", {{"threadId", fmt::format("views-other-{}", k)}, {"limit", 50}}}});
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    }
  }
  bool others_seeded_ = false;
  int pushes_ = 0;

  // False once any check so far failed: a later step's views would only
  // repeat the difference.
  bool views_agree(const std::string& thread, const std::string& step) {
    expect_views_agree(thread, step);
    return !HasFailure();
  }

  std::string run_to_end(const std::string& thread, const std::string& text, const Json& snapshot,
                         const std::string& status = "completed") {
    const auto run = start_interaction(thread, text, snapshot);
    EXPECT_TRUE(wait_run_status(run, status)) << text << "\n" << zarvo().stderr_text();
    return run;
  }

  std::string item_of(const std::string& run, const std::string& role) {
    return query_text("SELECT id FROM output_items WHERE role = '" + role + "' AND run_id = '" + run +
                      "' ORDER BY sequence LIMIT 1");
  }
};

TEST_F(ThreadViews, EveryWindowIsACutOfTheWholeThroughAThreadsLife) {
  const std::string thread = "thread-views";
  const Json weather =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  const Json spawn = function_tool("spawn_agent", "Start another assistant",
                                   {{"assistant", {{"type", "string"}}}, {"task", {{"type", "string"}}}});
  Json snapshot = config_snapshot(Json::array({weather, spawn}));
  Json child_config = config_snapshot();
  child_config["assistantName"] = "Helper";
  snapshot["subagents"] =
      Json::array({{{"assistantId", "helper-1"}, {"assistantName", "Helper"}, {"configSnapshot", child_config}}});

  // Plain turns, one with text past ASCII and escapes.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Caf\u00e9 \"", "\\n\" ", "\xf0\x9f\x98\x80"}, 0ms));
  const auto first = run_to_end(thread, "Say something odd.", snapshot);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(views_agree(thread, "one turn"));
  for (int i = 0; i < 4; ++i) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({fmt::format("Answer {}", i)}, 0ms));
    run_to_end(thread, fmt::format("Question {}", i), snapshot);
  }
  ASSERT_TRUE(views_agree(thread, "five turns"));

  // A tool call that waits for approval: the waiting thread, then the answer.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "lookup_weather", {{"city", "Oslo"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Oslo is ", "cold."}, 0ms));
  const auto tooled = start_interaction(thread, "Weather in Oslo?", snapshot);
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + tooled + "'"))
      << zarvo().stderr_text();
  ASSERT_TRUE(views_agree(thread, "waiting on approval"));
  ASSERT_TRUE(resolve_wait(tooled, "approve").contains("ok"));
  ASSERT_TRUE(wait_run_status(tooled, "completed")) << zarvo().stderr_text();
  ASSERT_TRUE(views_agree(thread, "approved tool loop"));

  // Windows read while an answer streams, then after it is cut off.
  server_.enqueue(FAKE_MODEL_PATH, stalled_answer("Let me think about "));
  const auto cut = start_interaction(thread, "A long question.", snapshot);
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + cut + "'"));
  ASSERT_TRUE(views_agree(thread, "streaming"));
  ASSERT_TRUE(zarvo().call("runtime_cancel_run", {{"input", {{"runId", cut}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(cut, "cancelled", 8s)) << zarvo().stderr_text();
  ASSERT_TRUE(views_agree(thread, "cancelled mid-stream"));

  // The cancelled run retried: its rows change in place.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"A short ", "answer."}, 0ms));
  ASSERT_TRUE(zarvo().call("runtime_retry_run", {{"input", {{"runId", cut}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(cut, "completed")) << zarvo().stderr_text();
  ASSERT_TRUE(views_agree(thread, "retried"));

  // An earlier question rewritten, then a middle turn deleted.
  ASSERT_TRUE(zarvo()
                  .call("runtime_edit_user_message",
                        {{"input", {{"messageId", item_of(first, "user")}, {"text", "Say something plain."}}}})
                  .contains("ok"));
  ASSERT_TRUE(views_agree(thread, "first question edited"));
  ASSERT_TRUE(zarvo()
                  .call("runtime_delete_message",
                        {{"input", {{"threadId", thread}, {"target", {{"kind", "turn"}, {"id", tooled}}}}}})
                  .contains("ok"));
  ASSERT_TRUE(views_agree(thread, "tool turn deleted"));

  // A child answers its parent.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_s", "spawn_agent", {{"assistant", "@helper"}, {"task", "Write a note."}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"A note."}, 0ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The helper wrote a note."}, 0ms));
  run_to_end(thread, "Ask the helper.", snapshot);
  ASSERT_TRUE(views_agree(thread, "child answered"));

  // Older history summarised.
  // The summariser asks for the whole configuration the page stores with a
  // run; the fixture's runs hold only what the executor reads.
  execute("UPDATE runs SET config_snapshot_json = json_set(config_snapshot_json, '$.promptAssembly', json('{}'), "
          "'$.tokenEstimate', 0, '$.assistantId', json('null'), '$.modeScope', 'chat', '$.mcpCodeMode', json('null'), "
          "'$.skillCatalog', json('[]'), '$.sandboxPolicy', json('{}'), '$.trustedWriteFolders', json('[]'), "
          "'$.subagentTargets', json('[]')) WHERE thread_id = '" + thread + "'");
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"observations":[{"text":"likes tea"}]})"));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"reflection":"Likes tea."})"));
  auto compressed = zarvo().call("runtime_trigger_compression", {{"input", {{"threadId", thread}, {"action", "Compress"}}}});
  ASSERT_TRUE(compressed.contains("ok")) << compressed.dump();
  ASSERT_TRUE(views_agree(thread, "compressed"));

  // Killed mid-stream, restarted: the paused run's views, then resumed.
  ScriptedResponse stalled = stalled_answer("Half of ");
  server_.enqueue(FAKE_MODEL_PATH, stalled);
  const auto killed = start_interaction(thread, "Tell me everything.", snapshot);
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + killed + "'"));
  ASSERT_TRUE(views_agree(thread, "before the kill"));
  zarvo().kill_now();
  start_zarvo();
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE status = 'paused' AND id = '" + killed + "'"))
      << zarvo().stderr_text();
  ASSERT_TRUE(zarvo().call("runtime_start_thread_projection_stream", {{"threadId", thread}}).contains("ok"));
  ASSERT_TRUE(views_agree(thread, "restarted"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The whole ", "answer."}, 0ms));
  ASSERT_TRUE(zarvo().call("runtime_resume_thread", {{"input", {{"threadId", thread}}}}).contains("ok"));
  ASSERT_TRUE(wait_run_status(killed, "completed")) << zarvo().stderr_text();
  ASSERT_TRUE(views_agree(thread, "resumed"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Last."}, 0ms));
  run_to_end(thread, "And now?", snapshot);
  ASSERT_TRUE(views_agree(thread, "a turn after the resume"));
}

// Rows stored in one instant (an import, a clock that stands still) page by
// their order within it; a write to another thread leaves this one's views
// as they were; the latest reply deleted, then a turn after it.
// A service that numbers its calls afresh in each answer: "call_0" in both
// turns of two runs. Each call's block is its own execution's, once, with
// its own arguments, and every view shows the same.
TEST_F(ThreadViews, ACallIdReusedInEveryAnswerShowsEachCallOnce) {
  const std::string thread = "thread-reused-ids";
  const Json read_tool = function_tool("zarvo_fs_read", "Read a file", {{"path", {{"type", "string"}}}}, "zarvo");
  const Json snapshot = config_snapshot(Json::array({read_tool}));
  for (const auto& [first, second] : {std::pair{"a.md", "b.md"}, std::pair{"c.md", "d.md"}}) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_0", "zarvo_fs_read", {{"path", first}}));
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_0", "zarvo_fs_read", {{"path", second}}));
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Read both."}, 0ms));
    run_to_end(thread, fmt::format("Read {} and {}.", first, second), snapshot);
    ASSERT_FALSE(HasFailure());
  }
  const std::string stored = query_text(
      "SELECT group_concat('tool_interaction:' || id || ' ' || json_extract(args_json, '$.path'), ',') FROM "
      "(SELECT * FROM tool_executions ORDER BY created_at, turn, id)");
  const Json all = whole(thread);
  std::vector<std::string> shown;
  for (const auto& row : all["rows"]) {
    for (const auto& block : row["blocks"]) {
      if (block.value("type", "") != "tool_interaction") continue;
      shown.push_back(block["id"].get<std::string>() + " " +
                      json::parse(block["args"].get<std::string>()).value_or(Json())["path"].get<std::string>());
    }
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(shown, ",")), stored);
  EXPECT_EQ(query_count("SELECT COUNT(DISTINCT id) FROM tool_executions"), 4);
  expect_views_agree(thread, "reused call ids");
}

// A later process on the same data folder gives a thread's newest window
// the version the earlier one last gave it, while the thread's rows stand,
// and the whole projection the same; a change between the processes moves
// the version above it, never back to where a process starts.
TEST_F(ThreadViews, ALaterProcessGivesTheNewestWindowTheVersionTheEarlierOneGave) {
  const std::string thread = "thread-later";
  ASSERT_TRUE(zarvo().call("runtime_start_thread_projection_stream", {{"threadId", thread}}).contains("ok"));
  const std::string turns = "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 39) ";
  const std::string at = "printf('2026-01-01T00:%02d:%02d+00:00', (3 * k + {0}) / 60, (3 * k + {0}) % 60)";
  execute(turns + fmt::format(
      "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
      "config_snapshot_json, status, task, turn_count, completed_at, created_at, updated_at) SELECT 'later_' || k, "
      "'later_' || k, '{0}', '{0}', 'later_' || k || '_u', 'assistant', '{{}}', 'completed', 'task', 1, {1}, {2}, {1} "
      "FROM n",
      thread, fmt::format(fmt::runtime(at), 2), fmt::format(fmt::runtime(at), 0)));
  for (const auto& [suffix, role, sequence] : {std::tuple{"_u", "user", 0}, std::tuple{"_a", "assistant", 1}}) {
    execute(turns + fmt::format(
        "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, search_text, created_at) SELECT "
        "'later_' || k || '{0}', 'later_' || k, {2} + 1, 'message', '{1}', json_array(json_object('type', 'text', "
        "'text', '{1} ' || k)), '{1} ' || k, {3} FROM n",
        suffix, role, sequence, fmt::format(fmt::runtime(at), sequence)));
  }
  auto newest = [&](const std::string& step) {
    auto answer = zarvo().call("runtime_get_thread_window", {{"input", {{"threadId", thread}, {"limit", 200}}}});
    EXPECT_TRUE(answer.contains("ok")) << step << ": " << answer.dump();
    return ok_of(answer)["projection"];
  };
  auto rewrite = [&](const std::string& text) {
    execute("UPDATE output_items SET content_json = json_array(json_object('type', 'text', 'text', '" + text +
            "')) WHERE id = 'later_3_a'");
  };
  newest("the first window");
  // A change the same process sees: its version is past where it started.
  rewrite("Rewritten once");
  const Json earlier = newest("the window after a change");
  ASSERT_GT(earlier.value("version", std::int64_t{0}), 1) << earlier.dump();

  start_zarvo();
  const Json later = newest("the later process's first window");
  EXPECT_EQ(later, earlier);
  EXPECT_EQ(whole(thread).value("version", std::int64_t{-1}), earlier.value("version", std::int64_t{0}));

  rewrite("Rewritten between the processes");
  start_zarvo();
  const Json changed = newest("the first window after a change between the processes");
  EXPECT_GT(changed.value("version", std::int64_t{0}), earlier.value("version", std::int64_t{0})) << changed.dump();
  const Json all = whole(thread);
  EXPECT_EQ(members_of(changed), members_of(all));
  EXPECT_EQ(changed["rows"], all["rows"]);
}

// A chat the page followed, streamed to its end with no window opened since:
// a later process gives the thread's newest window, and its whole projection,
// the version of the last refresh the page was sent.
TEST_F(ThreadViews, ALaterProcessGivesTheVersionOfTheLastRefreshAfterAStreamedChat) {
  const std::string thread = "thread-streamed";
  for (int i = 0; i < 2; ++i) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Once ", "upon ", fmt::format("a time {}.", i)}, 5ms));
    run_to_end(thread, fmt::format("Tell me story {}.", i), config_snapshot());
    ASSERT_FALSE(HasFailure());
  }
  // The refresh after the last run's final commit, with nothing active.
  ASSERT_TRUE(zarvo().wait_event_where(
      "runtime-thread-projection:" + thread,
      [](const Json& p) { return p.contains("projection") && p["projection"]["activeRuns"] == Json::array(); }, 5s));
  // The process ends before the last refresh is read: every refresh it sent
  // is then in, none still on its way.
  zarvo().close_input();
  ASSERT_EQ(zarvo().wait_exit(), 0) << zarvo().stderr_text();
  ASSERT_FALSE(zarvo().wait_event("no event has this name"));  // reads the output to its end
  const Json sent = thread_projections(thread).back()["projection"];
  ASSERT_GT(version_of(sent), 1) << sent.dump();
  // Kept once sent: the process does not end before it writes it.
  EXPECT_EQ(query_count(fmt::format("SELECT COUNT(*) FROM thread_view_versions WHERE thread_id = '{}' AND version = {}",
                                    thread, version_of(sent))),
            1);

  start_zarvo();
  auto answer = zarvo().call("runtime_get_thread_window", {{"input", {{"threadId", thread}, {"limit", 50}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json window = ok_of(answer)["projection"];
  EXPECT_EQ(version_of(window), version_of(sent));
  const Json all = whole(thread);
  EXPECT_EQ(version_of(all), version_of(sent));
  EXPECT_EQ(window["rows"], all["rows"]);
  EXPECT_EQ(all["rows"], sent["rows"]);
}

TEST_F(ThreadViews, RowsOfOneInstantAndAnotherThreadsWritesKeepTheCut) {
  const std::string thread = "thread-ties";
  ASSERT_TRUE(zarvo().call("runtime_start_thread_projection_stream", {{"threadId", thread}}).contains("ok"));
  const std::string at = "'2026-01-01T00:00:00+00:00'";
  const std::string runs = "WITH RECURSIVE t(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM t WHERE n < 11) ";
  execute(runs +
          "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
          "config_snapshot_json, status, task, turn_count, completed_at, created_at, updated_at) SELECT 'tie_' || n, "
          "'tie_' || n, '" + thread + "', '" + thread + "', 'tie_' || n || '_u', 'assistant', '{}', 'completed', "
          "'task', 1, " + at + ", " + at + ", " + at + " FROM t");
  // One instant for every row: the items' sequences order them.
  for (const auto& [suffix, role, sequence] : {std::tuple{"_u", "user", 1}, std::tuple{"_a", "assistant", 2}}) {
    execute(runs + fmt::format("INSERT INTO output_items (id, run_id, sequence, type, role, content_json, "
                               "output_text, created_at) SELECT 'tie_' || n || '{0}', 'tie_' || n, 2 * n + {2}, 'message', "
                               "'{1}', json_array(json_object('type', 'text', 'text', '{1} ' || n)), '{1} ' || n, {3} "
                               "FROM t",
                               suffix, role, sequence, at));
  }
  ASSERT_TRUE(views_agree(thread, "rows of one instant"));

  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Elsewhere."}, 0ms));
  run_to_end("thread-other", "Another thread.", config_snapshot());
  ASSERT_TRUE(views_agree(thread, "another thread written"));

  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"First ", "reply."}, 0ms));
  const auto run = run_to_end(thread, "One more.", config_snapshot());
  ASSERT_TRUE(views_agree(thread, "a turn after them"));
  auto deleted = zarvo().call("runtime_delete_message",
                              {{"input", {{"threadId", thread}, {"target", {{"kind", "run"}, {"id", run}}}}}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  ASSERT_TRUE(views_agree(thread, "latest reply deleted"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Second ", "reply."}, 0ms));
  run_to_end(thread, "Once more.", config_snapshot());
  ASSERT_TRUE(views_agree(thread, "a turn after the deleted reply"));
  ASSERT_TRUE(zarvo()
                  .call("runtime_edit_user_message",
                        {{"input", {{"messageId", "tie_3_u"}, {"text", "An earlier question, edited."}}}})
                  .contains("ok"));
  ASSERT_TRUE(views_agree(thread, "a question of the instant edited"));
}

}  // namespace
}  // namespace zarvo::testing
