// Delegation end to end through a real `zarvo --headless`: the model of a
// run spawns a sub-agent, the child run is claimed and answered by the model
// on its own, and its result wakes the parent, which then completes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "database/sqlite_connection.h"
#include "runtime_headless_fixture.h"
#include "support/held_pieces.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RuntimeDelegation : public RuntimeHeadlessTest {
 protected:
  // A parent's configuration that offers spawn_agent with "Helper" as its
  // one sub-agent, on the same connection.
  Json parent_with_helper() const {
    const Json spawn_tool = function_tool("spawn_agent", "Start another assistant",
                                          {{"assistant", {{"type", "string"}}}, {"task", {{"type", "string"}}}});
    Json child_config = config_snapshot();
    child_config["assistantName"] = "Helper";
    Json parent_config = config_snapshot(Json::array({spawn_tool}));
    parent_config["subagents"] =
        Json::array({{{"assistantId", "helper-1"}, {"assistantName", "Helper"}, {"configSnapshot", child_config}}});
    return parent_config;
  }

  // A parent run whose spawned Helper is streaming a reply that never ends:
  // the parent's id, then the child's.
  std::pair<std::string, std::string> start_parent_with_working_child(const std::string& thread) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_s", "spawn_agent",
                                                        {{"assistant", "@helper"}, {"task", "Take forever."}}));
    server_.enqueue(FAKE_MODEL_PATH, stalled_answer("Working on "));
    const auto parent = start_interaction(thread, "Ask the helper.", parent_with_helper());
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal j JOIN runs r ON r.id = j.run_id "
                           "WHERE r.parent_run_id = '" + parent + "'"))
        << zarvo().stderr_text();
    return {parent, query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'")};
  }

  // A wait for the user's reply put on `run_id` by the page; the bridge's answer.
  Json create_user_wait(const std::string& run_id) {
    return zarvo().call("runtime_create_wait", {{"input",
                                                 {{"runId", run_id},
                                                  {"kind", "human_reply"},
                                                  {"targetKind", "user"},
                                                  {"requestPayload", nullptr}}}});
  }
  static Json ok_of(const Json& answer) {
    const Json& ok = answer.value("ok", Json());
    return ok.is_string() ? json::parse(ok.get<std::string>()).value_or(Json()) : ok;
  }

  // Whether `messages` answer the spawn call with a result mentioning `text`.
  static bool spawn_answered(const Json& messages, const std::string& text) {
    for (const auto& m : messages) {
      if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_s" && mentions(m, text)) return true;
    }
    return false;
  }
};

TEST_F(RuntimeDelegation, SpawnedChildAnswersAndItsResultCompletesTheParent) {
  const Json spawn_tool = function_tool("spawn_agent", "Start another assistant",
                                        {{"assistant", {{"type", "string"}}}, {"task", {{"type", "string"}}}});
  // The sub-agent's frozen configuration: the same connection, its own
  // instructions. The settings stores hold no assistants, so this one is used.
  Json child_config = config_snapshot();
  child_config["system"] = "You write short notes.";
  child_config["assistantName"] = "Writer";
  Json parent_config = config_snapshot(Json::array({spawn_tool}));
  parent_config["subagents"] =
      Json::array({{{"assistantId", "writer-1"}, {"assistantName", "Writer"}, {"configSnapshot", child_config}}});

  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_s", "spawn_agent",
                                                      {{"assistant", "@writer"}, {"task", "Draft a greeting."}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Hello ", "everyone."}, 0ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The writer says: Hello everyone."}, 0ms));
  const auto parent = start_interaction("thread-d", "Get me a greeting from the writer.", parent_config);
  ASSERT_FALSE(parent.empty());

  ASSERT_TRUE(wait_run_status(parent, "completed", 40s)) << zarvo().stderr_text();
  const auto child = query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'");
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + child + "'"), "completed");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + child + "'"),
            "Hello everyone.");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + parent +
                       "' ORDER BY sequence DESC LIMIT 1"),
            "The writer says: Hello everyone.");
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE run_id = '" + parent + "'"), "completed");
  EXPECT_EQ(query_text("SELECT config_snapshot_json FROM runs WHERE id = '" + child + "'").find("local-connection-key"),
            std::string::npos)
      << "the child's stored configuration carries no key either";

  // The child's own model call: its instructions, the task, the connection's key.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("authorization"), FAKE_CONNECTION_KEY);
  auto child_messages = requests[1].json_body()["messages"];
  EXPECT_TRUE(mentions(child_messages, "You write short notes.")) << child_messages.dump();
  EXPECT_TRUE(mentions(child_messages.back(), "Draft a greeting.")) << child_messages.dump();
  EXPECT_FALSE(mentions(child_messages, "Get me a greeting")) << "the child sees its task, not the parent's thread";

  // The parent's second call carries the child's result as the spawn's result.
  bool heard = false;
  const auto parent_messages = requests[2].json_body()["messages"];
  for (const auto& m : parent_messages) {
    heard = heard || (m["role"] == "tool" && m.value("tool_call_id", "") == "call_s" && mentions(m, child) &&
                      mentions(m, "Hello everyone.") && mentions(m, "completed"));
  }
  EXPECT_TRUE(heard) << parent_messages.dump();

  for (const auto& run : {parent, child}) {
    EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.completed' AND run_id = '" + run + "'"),
              1)
        << "run " << run << " finished exactly once";
  }
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_attempts WHERE run_id = '" + parent + "'"), 2)
      << "the parent's first attempt closed when it suspended; the resume ran a second one";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending'"), 0);
}

// The model that may delegate is told which attachments of the thread it can
// hand on, by id, with the run's prompt assembly.
TEST_F(RuntimeDelegation, TheModelIsToldTheAttachmentsItCanHandOn) {
  std::filesystem::create_directories(data_dir() / "uploads");
  const auto notes = data_dir() / "uploads" / "notes.txt";
  std::ofstream(notes) << "Buy milk.";
  Json config = parent_with_helper();
  config["promptAssembly"] = {{"staticSystem", "You delegate."}};
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Noted."}, 0ms));
  auto followed = zarvo().call("runtime_start_thread_projection_stream", {{"threadId", "thread-refs"}});
  ASSERT_TRUE(followed.contains("ok")) << followed.dump();
  auto started = zarvo().call(
      "runtime_start_interaction",
      {{"input",
        {{"conversationId", "thread-refs"},
         {"threadId", "thread-refs"},
         {"task", "Pass my notes on."},
         {"inputText", "Pass my notes on."},
         {"inputContentJson",
          Json::array({{{"type", "text"}, {"text", "Pass my notes on."}},
                       {{"type", "file"},
                        {"file", {{"id", "att-notes"}, {"name", "notes.txt"}, {"path", notes.string()},
                                  {"content", "Buy milk."}}}}})},
         {"configSnapshot", config}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string run = ok_of(started)["runId"];
  ASSERT_TRUE(wait_run_status(run, "completed", 20s)) << zarvo().stderr_text();
  const auto messages = server_.last_request().json_body()["messages"];
  EXPECT_TRUE(mentions(messages, "Available attachment references:\\n- id=att-notes kind=file name=\\\"notes.txt\\\""))
      << messages.dump();
  EXPECT_TRUE(mentions(messages, "pass the selected ids in spawn_agent.attachmentRefs")) << messages.dump();
}

TEST_F(RuntimeDelegation, CancelledChildResolvesItsParentsWaitAtOnce) {
  const auto [parent, child] = start_parent_with_working_child("thread-dc");
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The helper was stopped."}, 0ms));

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", child}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(parent, "completed", 15s)) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + child + "'"), "cancelled");
  EXPECT_TRUE(spawn_answered(server_.last_request().json_body()["messages"], "cancelled"))
      << server_.last_request().body;
}

TEST_F(RuntimeDelegation, ParentCancelledWhileItsChildWorksThenTheThreadGoesOn) {
  const auto [parent, child] = start_parent_with_working_child("thread-pw");

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", parent}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(parent, "cancelled", 8s)) << zarvo().stderr_text();
  // The cascade stops the child's stream too, through the worker's finalize.
  ASSERT_TRUE(wait_run_status(child, "cancelled", 8s)) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT json_extract(result_json, '$.code') FROM runs WHERE id = '" + child + "'"), "cancelled");
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending'"), 0);

  // The next turn's history holds the spawn call with its synthetic result.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
  const auto next = start_interaction("thread-pw", "Never mind.", parent_with_helper());
  ASSERT_TRUE(wait_run_status(next, "completed", 15s))
      << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'") << zarvo().stderr_text();
  EXPECT_TRUE(spawn_answered(server_.last_request().json_body()["messages"], "cancelled"))
      << server_.last_request().body;
}

// A wait on a run whose attempt is streaming is refused: the attempt goes on
// and answers once. (Accepted, its answer queued a second attempt beside the
// first, which called the model again for the same turn.)
TEST_F(RuntimeDelegation, AWaitOnAStreamingRunNeverRunsItTwice) {
  HeldPieces held;
  auto answer = streamed_answer({"Hello ", "there."}, 0ms);
  answer.before_piece = [hold = held.hold()](std::size_t piece) {
    if (piece == 1) hold(piece);
  };
  server_.enqueue(FAKE_MODEL_PATH, answer);
  const auto run = start_interaction("thread-sw", "Say hello.", config_snapshot());
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run + "'"))
      << zarvo().stderr_text();
  const auto job = query_text("SELECT id FROM jobs WHERE run_id = '" + run + "'");
  auto created = create_user_wait(run);
  if (created.contains("ok")) {
    zarvo().call("runtime_resolve_wait", {{"input", {{"waitId", ok_of(created)["waitId"]}, {"action", "reply"}}}});
  }
  EXPECT_EQ(created.value("error", ""), "run " + run + " cannot enter waiting while its job " + job + " is claimed")
      << created.dump();
  held.let_go();
  ASSERT_TRUE(wait_run_status(run, "completed", 20s)) << zarvo().stderr_text();
  EXPECT_EQ(server_.request_count(), 1u) << "one model call for the one turn";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_attempts WHERE run_id = '" + run + "'"), 1);
  EXPECT_EQ(query_text("SELECT group_concat(output_text, '|') FROM output_items WHERE role = 'assistant' AND "
                       "run_id = '" + run + "'"),
            "Hello there.");
}

// A parent waiting on its child that also waits on the page's question goes
// on only once both are answered, whichever comes first, and then once.
TEST_F(RuntimeDelegation, ParentWithAnAnsweredQuestionStillWaitsForItsChild) {
  for (const bool question_first : {true, false}) {
    SCOPED_TRACE(question_first ? "question answered first" : "child ended first");
    const auto requests_before = server_.request_count();
    const auto [parent, child] = start_parent_with_working_child(question_first ? "thread-qa" : "thread-qb");
    auto created = create_user_wait(parent);
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const std::string question = ok_of(created)["waitId"];
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The helper was stopped."}, 0ms));
    const auto answer = [&] {
      auto resolved = zarvo().call("runtime_resolve_wait", {{"input", {{"waitId", question}, {"action", "reply"}}}});
      EXPECT_TRUE(resolved.contains("ok")) << resolved.dump();
      return ok_of(resolved);
    };
    const auto parent_open_jobs = "SELECT COUNT(*) FROM jobs WHERE run_id = '" + parent +
                                  "' AND status IN ('queued', 'claimed', 'paused')";
    if (question_first) {
      EXPECT_EQ(answer()["resumedJobId"], Json()) << "the child has not answered";
      EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + parent + "'"), "waiting");
      EXPECT_EQ(query_count(parent_open_jobs), 0);
    }
    auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", child}}}});
    ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
    if (!question_first) {
      ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + parent +
                             "' AND kind = 'child_run' AND status = 'resolved'"));
      EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + parent + "'"), "waiting")
          << "the question is still open";
      EXPECT_EQ(query_count(parent_open_jobs), 0);
      EXPECT_TRUE(answer()["resumedJobId"].is_string());
    }
    ASSERT_TRUE(wait_run_status(parent, "completed", 20s)) << zarvo().stderr_text();
    EXPECT_EQ(server_.request_count() - requests_before, 3u) << "spawn, the child's stream, the answer";
    EXPECT_TRUE(spawn_answered(server_.last_request().json_body()["messages"], "cancelled"))
        << server_.last_request().body;
    EXPECT_EQ(query_text("SELECT group_concat(status) FROM run_attempts WHERE run_id = '" + parent + "'"),
              "completed,completed");
    EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending'"), 0);
  }
}

// Waits created and answered at random moments on many streaming runs with
// child runs: each turn calls the model once, a run holds one claimed job at
// a time and no answer is stored twice.
TEST_F(RuntimeDelegation, WaitsAtRandomMomentsNeverRunATurnTwice) {
  constexpr int RUNS = 200;
  constexpr std::size_t IN_FLIGHT = 16;
  const std::regex numbered("campaign-([0-9]+)");
  // The model answers from what it is sent, since the lanes' calls come in
  // any order: a child writes its note, a parent first spawns its child and
  // then, with the child's result, answers.
  server_.check_requests([numbered](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (auto refused = refuse_unanswered_tool_calls(request)) return refused;
    std::smatch found;
    if (!std::regex_search(request.body, found, numbered)) return ScriptedResponse::json(500, "{}");
    const std::string n = found[1];
    const auto messages = request.json_body()["messages"];
    if (mentions(messages, "You write short notes.")) {
      return streamed_answer({"Note ", "campaign-" + n, " done."}, 1ms);
    }
    for (const auto& m : messages) {
      if (m.value("role", "") == "tool") return streamed_answer({"Parent ", "campaign-" + n, " heard it."}, 1ms);
    }
    return streamed_tool_call("call_" + n, "spawn_agent",
                              {{"assistant", "@writer"}, {"task", "Draft note campaign-" + n}});
  });
  Json config = parent_with_helper();
  config["subagents"][0]["configSnapshot"]["system"] = "You write short notes.";
  config["subagents"][0]["assistantName"] = "Writer";
  config["subagents"][0]["assistantId"] = "writer-1";

  std::mt19937 random(89);
  std::vector<std::string> parents;
  std::vector<std::string> open_waits;
  std::set<std::string> active;  // parents not yet completed
  int created = 0, refused = 0, held = 0;
  const auto live_runs = [&] {
    std::vector<std::string> runs;
    for (const auto& p : active) {
      runs.push_back(p);
      auto child = query_text("SELECT COALESCE(MAX(id), '') FROM runs WHERE parent_run_id = '" + p + "'");
      if (!child.empty()) runs.push_back(child);
    }
    return runs;
  };
  const auto poke = [&] {
    // Now a wait on a random live run (refused while a job of it is open),
    // now an answer to a random open wait.
    if (random() % 2 == 0) {
      auto runs = live_runs();
      if (runs.empty()) return;
      auto answer = create_user_wait(runs[random() % runs.size()]);
      if (answer.contains("ok")) {
        open_waits.push_back(ok_of(answer)["waitId"]);
        ++created;
      } else {
        ++refused;
      }
    } else if (!open_waits.empty()) {
      const auto at = random() % open_waits.size();
      auto resolved =
          zarvo().call("runtime_resolve_wait", {{"input", {{"waitId", open_waits[at]}, {"action", "reply"}}}});
      EXPECT_TRUE(resolved.contains("ok")) << resolved.dump();
      held += ok_of(resolved)["resumedJobId"].is_null();
      open_waits.erase(open_waits.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  const auto settle = [&] {
    for (auto it = active.begin(); it != active.end();) {
      if (query_text("SELECT status FROM runs WHERE id = '" + *it + "'") == "completed") {
        it = active.erase(it);
      } else {
        ++it;
      }
    }
  };
  // A generous bound for a stuck campaign, not a measure of speed.
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  for (int n = 0; n < RUNS; ++n) {
    const auto thread = "campaign-thread-" + std::to_string(n);
    auto started = zarvo().call("runtime_start_interaction", {{"input",
                                                               {{"conversationId", thread},
                                                                {"threadId", thread},
                                                                {"task", "Campaign task campaign-" + std::to_string(n)},
                                                                {"inputText", "Ask the writer (campaign-" +
                                                                                  std::to_string(n) + ")."},
                                                                {"configSnapshot", config}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    parents.push_back(ok_of(started)["runId"]);
    active.insert(parents.back());
    for (int k = 0; k < 3; ++k) poke();
    while (active.size() >= IN_FLIGHT && std::chrono::steady_clock::now() < deadline) {
      poke();
      settle();
    }
  }
  while (!active.empty() && std::chrono::steady_clock::now() < deadline) {
    poke();
    settle();
  }
  ASSERT_TRUE(active.empty()) << active.size() << " parents did not complete; first " << *active.begin();
  // The campaign met both sides: waits refused beside an open job and waits
  // taken on a parent waiting for its child. How many were answered while
  // the child still worked depends on the lanes' pace; it is recorded, and
  // that case has a test of its own above.
  EXPECT_GT(refused, 0);
  EXPECT_GT(created, 0);
  RecordProperty("waits_created", created);
  RecordProperty("waits_refused", refused);
  RecordProperty("answered_while_child_worked", held);

  EXPECT_EQ(server_.request_count(), static_cast<std::size_t>(3 * RUNS)) << "a parent's two turns, its child's one";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_attempts WHERE status <> 'completed'"), 0);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM jobs WHERE status <> 'completed'"), 0);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE status <> 'completed'"), 0);
  // Each answer stored once, whole.
  const auto answers_of = [&](const std::string& run) {
    return query_text("SELECT COALESCE(group_concat(output_text, '|'), '') FROM output_items WHERE role = "
                      "'assistant' AND COALESCE(output_text, '') <> '' AND run_id = '" + run + "'");
  };
  for (int n = 0; n < RUNS; ++n) {
    const auto& parent = parents[static_cast<std::size_t>(n)];
    const auto tag = "campaign-" + std::to_string(n);
    EXPECT_EQ(answers_of(parent), "Parent " + tag + " heard it.");
    EXPECT_EQ(answers_of(query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'")),
              "Note " + tag + " done.");
  }
  // One claimed job per run at a time, by the order of the runtime's events.
  std::map<std::string, int> claimed;
  auto db = database::Connection::open((data_dir() / "db" / "app.db").string(), database::open_flags::READ_ONLY);
  ASSERT_TRUE(db.has_value());
  auto events = db->prepare(
      "SELECT run_id, type FROM runtime_events WHERE type IN ('job.claimed', 'job.completed', 'job.failed', "
      "'job.cancelled') ORDER BY event_no");
  ASSERT_TRUE(events.has_value());
  int overlaps = 0;
  while (events->step().value_or(database::StepResult::Done) == database::StepResult::Row) {
    const auto run = events->column_text(0).value_or("");
    const auto type = events->column_text(1).value_or("");
    if (type == "job.claimed") {
      overlaps += claimed[run]++ > 0;
    } else {
      claimed[run] = std::max(0, claimed[run] - 1);
    }
  }
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace zarvo::testing
