// Runs executed end to end by a real `zarvo --headless`: the model's streamed
// answer reaches the page through the projection channels and completes the
// run; a kill mid-stream leaves a run that the next start recovers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Starts runs against a scripted model server and checks them from three sides: the requests the
// server recorded, the events the page received and the rows in the database. A test scripts its
// replies first, one after another with enqueue, fixed with on, or computed from the request
// through check_requests; then it starts the run and waits for a status before asserting. The
// failure tests break the stream, the status code or the process itself. Several go on to a
// further turn, since the history sent then shows what was kept.
class RuntimeInteraction : public RuntimeHeadlessTest {
 protected:
  // Each run's final answer is the answer to its own question (a run cut
  // off by a kill keeps its salvaged start before it).
  void expect_each_run_answered_its_own_question(const std::vector<std::string>& runs,
                                                 const std::vector<std::string>& questions) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Taking the highest sequence skips text salvaged from an earlier attempt, which sits before
      // the final answer in the same run. The expected text matches what answer_last_question
      // replies, so the two must be changed together.
      EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + runs[i] +
                           "' AND role = 'assistant' ORDER BY sequence DESC LIMIT 1"),
                "answer to " + questions[i])
          << questions[i];
    }
  }
};

TEST_F(RuntimeInteraction, StreamedAnswerCompletesTheRunAndReachesTheThreadProjection) {
  // The 250 ms between pieces leaves time for a projection to go out while the answer is
  // incomplete. Without such a pause the check for a partial answer below could find nothing.
  server_.on(FAKE_MODEL_PATH, streamed_answer({"Paris is ", "the capital ", "of France."}, 250ms));
  const auto run_id = start_interaction("thread-a", "What is the capital of France?", config_snapshot());
  ASSERT_FALSE(run_id.empty());

  auto completed = wait_run_status(run_id, "completed");
  ASSERT_TRUE(completed) << zarvo().stderr_text();

  // The request carried the history, the system prompt and the connection's
  // key from the settings store.
  ASSERT_EQ(server_.request_count(), 1u);
  // The single recorded request shows what the settings became on the wire: the stored key in the
  // authorization header, the system prompt in the messages and the question as the last message.
  auto request = server_.last_request();
  EXPECT_EQ(request.header("authorization"), FAKE_CONNECTION_KEY);
  auto body = request.json_body();
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_TRUE(mentions(body["messages"], "You are a terse assistant.")) << body.dump();
  EXPECT_TRUE(mentions(body["messages"].back(), "What is the capital of France?")) << body.dump();

  // The page saw the answer grow before the run ended, then whole.
  auto projections = thread_projections("thread-a");
  bool partial = false;
  // A projection counts as partial when it has the first piece but not the last. One such payload
  // is enough, as pieces may be merged on their way to the page.
  for (const auto& p : projections) partial = partial || (mentions(p, "Paris is") && !mentions(p, "of France."));
  EXPECT_TRUE(partial) << "no projection showed the answer while it streamed";
  ASSERT_FALSE(projections.empty());
  EXPECT_TRUE(mentions(projections.back(), "Paris is the capital of France.")) << projections.back().dump();

  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + run_id + "'"), "completed");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + run_id + "' AND role = 'assistant'"),
            "Paris is the capital of France.");
  // The text query above yields a single value, so a duplicate answer would not show there. This
  // count rules it out.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + run_id + "' AND role = 'assistant'"), 1);
  EXPECT_EQ(query_count("SELECT output_tokens FROM run_attempts WHERE run_id = '" + run_id + "'"), 4);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'attempt.provider_request_built' AND "
                        "run_id = '" + run_id + "'"),
            1)
      << "every model request leaves its debug record";
  // The prompt debugging view shows the turn as the executor assembles it.
  auto debug = zarvo().call("runtime_get_prompt_debug", {{"runId", run_id}});
  ASSERT_TRUE(debug.contains("ok")) << debug.dump();
  EXPECT_TRUE(mentions(debug["ok"], "runtime-system") && mentions(debug["ok"], "You are a terse assistant."))
      << debug.dump();
  // The snapshot stored with the run is searched for part of the key, to show that the key sent
  // with the request did not come to rest in the runs table.
  EXPECT_EQ(query_text("SELECT config_snapshot_json FROM runs WHERE id = '" + run_id + "'").find("local-connection-key"),
            std::string::npos)
      << "the key is never stored with the run";
}

// A burst of deltas, many to a network read (escapes and characters past
// ASCII among them): the page gets one text chunk per delta, in order, each
// exactly the model's text, and one developer-log entry per delta counting
// the text as it grows; the stored answer is the whole text.
TEST_F(RuntimeInteraction, EveryDeltaOfABurstReachesThePageOnceInOrder) {
  std::vector<std::string> deltas;
  const std::string samples[] = {"plain ", "\"quoted\" ", "back\\slash ", "line\nfeed ", "caf\u00e9 ", "\u65e5\u672c "};
  // The number makes each delta unique, so a lost, doubled or swapped one changes the comparison.
  // The six samples take turns: delta 0 is "plain 0 ", delta 1 is "quoted" in its quotes followed
  // by " 1 ", and delta 6 starts with "plain " again.
  for (int i = 0; i < 400; ++i) deltas.push_back(samples[i % 6] + std::to_string(i) + " ");
  std::string whole;
  for (const auto& delta : deltas) whole += delta;
  // With no delay between the deltas, many can arrive in one network read, so the reader has to
  // split them itself.
  server_.on(FAKE_MODEL_PATH, streamed_answer(deltas, 0ms));
  const auto run_id = start_interaction("thread-burst", "Go.", config_snapshot());
  ASSERT_FALSE(run_id.empty());
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  // The run's status is read from the database, while the chunks arrive as events. Waiting for the
  // closing event keeps the collection below from starting before the last chunk is in.
  ASSERT_TRUE(zarvo().wait_event("text_stream_done"));
  // The log's entries come from its own writer: the last delta's may follow the run's end.
  const std::string last_total = "total_text_len=" + std::to_string(whole.size()) + " run=" + run_id;
  ASSERT_TRUE(zarvo().wait_event_where(
      "dev-log", [&](const json::Json& payload) { return mentions(payload, last_total); }));

  std::vector<std::string> texts, request_ids;
  std::vector<std::pair<std::size_t, std::size_t>> logged;  // delta_len, total_text_len
  const std::string title = "[typewriter-debug][runtime] TextChunk ";
  for (const auto& event : zarvo().events()) {
    if (event["event"] == "text_stream_chunk") {
      texts.push_back(event["payload"]["textDelta"].get<std::string>());
      request_ids.push_back(event["payload"]["requestId"].get<std::string>());
    } else if (event["event"] == "dev-log" && event["payload"].value("title", "").starts_with(title) &&
               mentions(event["payload"], run_id)) {
      // The two numbers are read back out of the title. If sscanf doesn't fill both, the assertion
      // stops the test with the title as its message.
      std::size_t delta_len = 0, total = 0;
      const std::string text = event["payload"]["title"];
      ASSERT_EQ(std::sscanf(text.c_str() + text.find("delta_len="), "delta_len=%zu total_text_len=%zu", &delta_len,
                            &total),
                2)
          << text;
      logged.emplace_back(delta_len, total);
    }
  }
  EXPECT_EQ(texts, deltas);
  ASSERT_FALSE(request_ids.empty());
  // Each chunk has to carry the same request id as the first one, so the page can tell that the
  // whole burst belongs to one stream.
  EXPECT_EQ(std::count(request_ids.begin(), request_ids.end(), request_ids.front()),
            static_cast<std::ptrdiff_t>(request_ids.size()));
  ASSERT_EQ(logged.size(), deltas.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    total += deltas[i].size();
    // Lengths are in bytes and the total includes the current delta. Delta 0, "plain 0 ", gives 8
    // and 8; delta 1 has 11 bytes and gives 11 and 19. A character past ASCII adds more than one.
    EXPECT_EQ(logged[i], std::make_pair(deltas[i].size(), total)) << i;
  }
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + run_id + "' AND role = 'assistant'"),
            whole);
}

TEST_F(RuntimeInteraction, AThreadNobodyFollowsIsNotRefreshedWhileItsReplyStreams) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 12; ++i) pieces.push_back(fmt::format("piece {} ", i));
  // Twelve pieces 120 ms apart give about 1.4 s of streaming, long enough for refreshes tied to
  // the stream to push the summary count past the limit below.
  server_.on(FAKE_MODEL_PATH, streamed_answer(pieces, 120ms));
  // The run is started by the bare command, and the test makes no call to
  // runtime_start_thread_projection_stream for this thread.
  auto started = zarvo().call("runtime_start_interaction", {{"input",
                                                             {{"conversationId", "thread-quiet"},
                                                              {"task", "Talk slowly."},
                                                              {"inputText", "Talk slowly."},
                                                              {"configSnapshot", config_snapshot()}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The reply's ok value may be an object or a string holding JSON, so both are accepted. A string
  // that doesn't parse becomes a null Json.
  const Json ok = started["ok"].is_string() ? json::parse(started["ok"].get<std::string>()).value_or(Json()) : started["ok"];
  ASSERT_TRUE(wait_run_status(ok.value("runId", ""), "completed")) << zarvo().stderr_text();
  int summaries = 0;
  for (const auto& event : zarvo().events()) {
    summaries += event["event"] == "runtime-thread-summaries" && mentions(event["payload"], "thread-quiet");
  }
  // The start and the run's commits refresh the summary; the 1.4 s of
  // streaming in between do not.
  EXPECT_LE(summaries, 4);
  EXPECT_GE(summaries, 1);
}

TEST_F(RuntimeInteraction, AFollowedThreadGetsOnlyItsNewestRowsWhileItsReplyStreams) {
  // 100 earlier turns: 200 rows, written once the process has made its tables.
  ASSERT_TRUE(zarvo().call("runtime_start_thread_projection_stream", {{"threadId", "thread-big"}}).contains("ok"));
  // The recursive query yields n from 0 to 99: the row 99 is made from 98, and the condition n <
  // 99 then ends it. The rows are written straight to the database, which spares the test a
  // hundred real runs.
  const std::string turns = "WITH RECURSIVE t(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM t WHERE n < 99) ";
  // Each turn gets its own second, so the old turns have a definite order: n = 75 becomes
  // 00:01:15. Both items of a turn share that time, and their sequence puts the question before
  // the answer.
  const std::string at = "printf('2026-01-01T00:%02d:%02d+00:00', n / 60, n % 60)";
  // The initiating message id is 'old_' and n with the suffix _u, the very id the user item gets
  // in the loop below, so each run points at an existing question.
  execute(turns +
          "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, initiating_message_id, target_kind, "
          "config_snapshot_json, status, task, turn_count, completed_at, created_at, updated_at) SELECT 'old_' || n, "
          "'old_' || n, 'thread-big', 'thread-big', 'old_' || n || '_u', 'assistant', '{}', 'completed', 'task', 1, " +
          at + ", " + at + ", " + at + " FROM t");
  // One insert for the questions and one for the answers, 100 rows each. For n = 5 they make
  // old_5_u with the text "user 5" and old_5_a with "assistant 5".
  for (const auto& [suffix, role, sequence] : {std::tuple{"_u", "user", 1}, std::tuple{"_a", "assistant", 2}}) {
    execute(turns + fmt::format(
                        "INSERT INTO output_items (id, run_id, sequence, type, role, content_json, output_text, "
                        "created_at) SELECT 'old_' || n || '{0}', 'old_' || n, {2}, 'message', '{1}', "
                        "json_array(json_object('type', 'text', 'text', '{1} ' || n)), '{1} ' || n, {3} FROM t",
                        suffix, role, sequence, at));
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < 16; ++i) pieces.push_back(fmt::format("piece {} ", i));
  server_.on(FAKE_MODEL_PATH, streamed_answer(pieces, 100ms));
  const auto run = start_interaction("thread-big", "One more.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();

  int full = 0, newest_only = 0, full_before_the_answer = 0, wider_refreshes = 0;
  bool answered = false, answering = false;
  // The thread as a page holds it: a whole projection replaces its rows, a
  // refresh's rows (the thread's newest) replace theirs or follow them.
  std::vector<Json> view, view_before_last_whole;
  auto ids = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.value("id", ""));
    return out;
  };
  std::vector<std::string> last_whole;
  // Replays the payloads in the order they came, as a page would. The counters sort them by size,
  // while view is kept up to date from their rows.
  for (const auto& payload : thread_projections("thread-big")) {
    if (payload.value("type", "") != "thread_projection.updated") continue;  // the page's own snapshots
    const auto& sent = payload["projection"]["rows"];
    const auto rows = sent.size();
    // Set before the size is judged, so a whole projection that already holds the first piece
    // doesn't count as sent before the answer.
    answering = answering || mentions(payload, "piece 0 ");
    // More than 60 rows is taken as the whole thread. With the 200 old rows it has 201 once the
    // new question is in and 202 with the answer, so the two kinds can't be confused.
    if (rows > 60) {
      ++full;
      if (!answering) ++full_before_the_answer;
      // Keeps the view as the refreshes had built it, before the whole thread replaces it. After
      // the loop this is the state just ahead of the last whole projection, which is what the id
      // comparison needs.
      view_before_last_whole = view;
      view = sent.get<std::vector<Json>>();
      last_whole = ids(view);
    } else {
      ++newest_only;
      for (const auto& row : sent) {
        // Rows are matched by id: a known row is replaced where it stands, an unknown one goes to
        // the end. That gives the right order because refreshes hold the newest rows of the
        // thread.
        auto held = std::find_if(view.begin(), view.end(), [&](const Json& r) { return r["id"] == row["id"]; });
        if (held != view.end()) *held = row;
        else view.push_back(row);
      }
    }
    // A refresh holds the rows that changed among the newest: the question
    // and the answer, not sixty. The claim's may hold sixty: it can be
    // built before the start's whole thread went out, when what the page
    // holds is not known yet.
    EXPECT_TRUE(rows > 200 || (rows >= 1 && rows <= 60)) << rows << " rows";
    if (rows > 2 && rows <= 60) ++wider_refreshes;
    // 202 rows are the 200 old ones, the question and the answer. Requiring "piece 15", the last
    // piece, in the same payload ties the full row count to the complete answer.
    answered = answered || (rows == 202 && mentions(payload, "piece 15"));
  }
  // What the refreshes built up is the thread the run's last commit sent:
  // every row, in place.
  EXPECT_EQ(ids(view_before_last_whole), last_whole);
  // Most refreshes hold only what changed. Some may hold more: the claim's,
  // and the one after two sends overlapped (the rows of an overlapped send
  // are sent again), which a loaded machine makes more often.
  EXPECT_LT(wider_refreshes, newest_only);
  // The 1.6 s of streaming refresh the newest rows; the whole thread goes out
  // only at the run's commits.
  EXPECT_GE(newest_only, 3);
  EXPECT_LE(full, 6);
  // The start sends the whole thread once; the claim and what follows until
  // the answer streams send its newest rows.
  EXPECT_LE(full_before_the_answer, 1);
  EXPECT_TRUE(answered) << "a commit sends the whole thread with the whole answer";
}

TEST_F(RuntimeInteraction, SecondTurnOfAThreadSendsTheEarlierExchange) {
  // Replies go out in the order they were queued, so the first run gets "Blue." and the second the
  // other text. The first run is awaited before the second starts.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Blue."}, 0ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"You asked about the sky."}, 0ms));
  const auto first = start_interaction("thread-b", "What colour is the sky?", config_snapshot());
  ASSERT_TRUE(wait_run_status(first, "completed")) << zarvo().stderr_text();
  const auto second = start_interaction("thread-b", "What did I ask?", config_snapshot());
  ASSERT_TRUE(wait_run_status(second, "completed")) << zarvo().stderr_text();

  auto messages = server_.requests().back().json_body()["messages"];
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m["role"]);
  // The whole list of roles is compared, so an earlier message missing, sent twice or out of order
  // fails the test. Index 2 is then known to be the first turn's answer.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"})) << messages.dump();
  EXPECT_TRUE(mentions(messages[2], "Blue.")) << messages.dump();
}

// The text of a chat message as sent: a string, or its text parts joined.
std::string message_text(const Json& message) {
  // The conditional yields a temporary, and binding it to the const reference keeps it alive to
  // the end of the function. A message without content gives a null value and so an empty string.
  const Json& content = message.contains("content") ? message["content"] : Json();
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) text += part.value("text", "");
  }
  return text;
}

// A model that answers the conversation's last message when it is the
// user's ("answer to " and its text), and says so when it is not. While
// `stall` is set it sends the start of an answer and goes silent.
FakeHttpServer::RequestCheck answer_last_question(std::shared_ptr<std::atomic<bool>> stall) {
  // The flag is captured as a shared pointer by value, so it outlives the test's own copy for as
  // long as the server holds this function. It is atomic because the test changes it while the
  // server is answering requests.
  return [stall](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (auto refused = refuse_unanswered_tool_calls(request)) return refused;
    if (request.path != FAKE_MODEL_PATH) return std::nullopt;
    // A null pointer means that the model doesn't stall. The flag is read anew for each request,
    // so clearing it changes the replies from the next request on.
    if (stall && stall->load()) return stalled_answer("Thinking ");
    const Json messages = request.json_body()["messages"];
    // A last message that isn't the user's means the run was asked without an open question. The
    // reply then differs from "answer to ...", so the check on the stored answers fails visibly.
    if (!messages.is_array() || messages.empty() || messages.back().value("role", "") != "user") {
      return streamed_answer({"no question is open"}, 0ms);
    }
    return streamed_answer({"answer to " + message_text(messages.back())}, 0ms);
  };
}

TEST_F(RuntimeInteraction, RunsStartedBackToBackOnAThreadEachAnswerTheirOwnQuestion) {
  server_.check_requests(answer_last_question(nullptr));
  const std::vector<std::string> questions = {"say:one", "say:two"};
  std::vector<std::string> runs;
  // The second run is started without waiting for the first. Replies are computed from each
  // request instead of queued, so a run that saw the wrong question would also store the wrong
  // answer.
  for (const auto& q : questions) runs.push_back(start_interaction("thread-pair", q, config_snapshot()));
  for (const auto& run : runs) ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  expect_each_run_answered_its_own_question(runs, questions);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::vector<std::string>> sent;
  for (const auto& r : requests) {
    std::vector<std::string> texts;
    const Json body = r.json_body();
    for (const auto& m : body["messages"]) {
      // System messages are left out of the comparison; what remains is role and text. The second
      // list must hold the first question and its answer, which shows that the second run waited
      // for the first to finish.
      if (m["role"] != "system") texts.push_back(m["role"].get<std::string>() + ":" + message_text(m));
    }
    sent.push_back(texts);
  }
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{
                      {"user:say:one"}, {"user:say:one", "assistant:answer to say:one", "user:say:two"}}));
}

TEST_F(RuntimeInteraction, RunsQueuedBehindAKilledRunEachAnswerTheirOwnQuestionAfterTheRestart) {
  auto stall = std::make_shared<std::atomic<bool>>(true);
  // The model stalls from the start, so the first run is caught in mid-answer and the five that
  // follow pile up behind it on the same thread.
  server_.check_requests(answer_last_question(stall));
  std::vector<std::string> questions, runs;
  for (int i = 1; i <= 6; ++i) questions.push_back(fmt::format("question {}", i));
  runs.push_back(start_interaction("thread-queue", questions[0], config_snapshot()));
  // The first run has to reach the model before the others are started. Otherwise the one caught
  // in the stall would not surely be the first.
  ASSERT_TRUE(server_.wait_for_requests(1, 20s));
  for (std::size_t i = 1; i < questions.size(); ++i) {
    runs.push_back(start_interaction("thread-queue", questions[i], config_snapshot()));
  }
  // Killing the process before a journal entry exists would leave no streamed text to salvage,
  // which is the case the restart is meant to meet.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + runs[0] + "'"))
      << zarvo().stderr_text();
  zarvo().kill_now();

  // Cleared before the restart, so that a request made by the new process gets a real answer and
  // doesn't hang in the same stall.
  stall->store(false);
  start_zarvo();
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE id = '" + runs[0] + "' AND status = 'paused'"));
  auto resumed = zarvo().call("runtime_resume_thread", {{"input", {{"threadId", "thread-queue"}}}});
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  // The count waited for is six: the killed run must complete as well as the five queued behind
  // it. The longer limit of 60 s leaves room for them to run one after another.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE thread_id = 'thread-queue' AND status = 'completed'", 60s,
                         static_cast<std::int64_t>(runs.size())))
      << zarvo().stderr_text();
  expect_each_run_answered_its_own_question(runs, questions);
}

// Servers that stream token by token may cut a character outside the Basic
// Multilingual Plane between its UTF-16 halves, each chunk then holding a
// lone surrogate escape: the page, the stored answer and the next turn's
// history hold the one character, and the stream is not retried.
TEST_F(RuntimeInteraction, SurrogatePairSplitOverTwoChunksIsOneCharacterEverywhere) {
  // The escape has to reach the wire as written, and a lone surrogate isn't valid text to hand to
  // a JSON value. So the chunk is built around a placeholder "@", which is then replaced by the
  // raw characters.
  auto chunk = [](const char* content) {
    auto text = completion_chunk({{"role", "assistant"}, {"content", "@"}});
    return text.replace(text.find('@'), 1, content);
  };
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse({chunk("Smile \\ud83d"), chunk("\\ude00 now."),
                                                          completion_chunk(json::Json::object(), "stop"), "[DONE]"}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Glad."}, 0ms));
  // The halves d83d and de00 combine to U+1F600: 0x3d shifted left by ten bits is 0xf400, plus
  // 0x200 and 0x10000. In UTF-8 that is the four bytes f0 9f 98 80.
  const std::string answer = "Smile \xF0\x9F\x98\x80 now.";
  const auto first = start_interaction("thread-smile", "Smile?", config_snapshot());
  ASSERT_TRUE(wait_run_status(first, "completed")) << zarvo().stderr_text();
  ASSERT_TRUE(zarvo().wait_event("text_stream_done"));
  std::string paged;
  // The chunks are joined before comparing, because the test doesn't fix which chunk carries the
  // character. Two replacement characters in its place, or a missing half, would still show.
  for (const auto& event : zarvo().events())
    if (event["event"] == "text_stream_chunk") paged += event["payload"]["textDelta"].get<std::string>();
  EXPECT_EQ(paged, answer);
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + first + "' AND role = 'assistant'"),
            answer);

  const auto second = start_interaction("thread-smile", "Again?", config_snapshot());
  ASSERT_TRUE(wait_run_status(second, "completed")) << zarvo().stderr_text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u) << "the first stream was read, not retried without streaming";
  auto messages = requests[1].json_body()["messages"];
  // Four messages are the system prompt, the first question, its answer and the new question, so
  // index 2 is the answer with the joined character.
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_TRUE(mentions(messages[2], answer)) << messages.dump();
}

TEST_F(RuntimeInteraction, NothingUnsummarisedIsLeftOutOfALongThread) {
  // Seven turns and no memory: the seventh request carries all thirteen
  // earlier and new messages, the first question first.
  for (int turn = 1; turn <= 7; ++turn) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({fmt::format("Answer {}.", turn)}, 0ms));
    const auto run = start_interaction("thread-long", fmt::format("Question {}?", turn), config_snapshot());
    ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  }
  auto messages = server_.requests().back().json_body()["messages"];
  // Fourteen is one system message, six finished turns of two messages each and the seventh
  // question. Index 1 is therefore the first question and index 13 the newest.
  ASSERT_EQ(messages.size(), 14u) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_TRUE(mentions(messages[1], "Question 1?")) << messages.dump();
  EXPECT_TRUE(mentions(messages[13], "Question 7?")) << messages.dump();
}

// The observer's and the reflector's calls answered as a model would, every
// other request left to the script (and refused when its history is broken).
std::optional<ScriptedResponse> answer_memory_calls(const RecordedRequest& request) {
  if (auto refused = refuse_unanswered_tool_calls(request)) return refused;
  if (request.path != FAKE_MODEL_PATH) return std::nullopt;
  const Json body = request.json_body();
  // A request without a response_format is an ordinary turn. Returning nullopt leaves it to the
  // queued replies, so memory calls don't use up replies meant for the turns.
  if (!body.is_object() || !body.contains("response_format")) return std::nullopt;
  // The schema's name tells the two kinds of memory call apart. A missing part at any step falls
  // back to an empty name, which matches neither and returns nullopt.
  const std::string schema = body["response_format"].value("json_schema", Json::object()).value("name", "");
  Json content;
  if (schema == "runtime_observation") {
    content = {{"observations", Json::array({{{"text", "The user reads notes/facts.md again and again."}}})}};
  } else if (schema == "runtime_reflection") {
    content = {{"reflection", "A user who keeps rereading one file."}};
  } else {
    return std::nullopt;
  }
  // The same content is sent as a stream or as one body, depending on what the request asked for,
  // so the helper serves both ways of calling.
  if (body.value("stream", false)) {
    return ScriptedResponse::sse({completion_chunk({{"role", "assistant"}, {"content", content.dump()}}),
                                  completion_chunk(Json::object(), "stop"), "[DONE]"});
  }
  return whole_answer(content.dump());
}

// Sets the memory calls apart from the turns when recorded requests are counted. It uses the same
// mark as answer_memory_calls, the response_format, but doesn't look at the schema's name.
bool memory_call(const RecordedRequest& request) {
  const Json body = request.json_body();
  return body.is_object() && body.contains("response_format");
}

TEST_F(RuntimeInteraction, TwentyTurnsOfToolLoopsSendEveryUnobservedMessage) {
  server_.check_requests(&answer_memory_calls);
  TempDir files;
  std::filesystem::create_directories(files.path() / "notes");
  std::string facts;
  // The twelve lines come to 650 bytes, and each read returns them again. Two reads a turn thus
  // make the thread grow fast against the small context window set below.
  for (int i = 0; i < 12; ++i) facts += fmt::format("Fact {}: the notes folder keeps its facts in one file.\n", i);
  { std::ofstream(files.path() / "notes" / "facts.md") << facts; }
  auto linked = zarvo().call("linked_folder_create", {{"id", "n1"}, {"name", "notes"},
                                                      {"rootPath", (files.path() / "notes").string()},
                                                      {"folderType", "custom"}, {"allowWrite", false},
                                                      {"extensions", Json::array()}, {"ignoreGlobs", Json::array()},
                                                      {"maxFileSize", 1000000}});
  ASSERT_TRUE(linked.contains("ok")) << linked.dump();
  ASSERT_TRUE(zarvo().call("linked_folder_index", {{"folderId", "n1"}}).contains("ok"));
  const Json read_tool = function_tool("zarvo_fs_read", "Read a file", {{"path", {{"type", "string"}}}}, "zarvo");
  // The read tool is the one tool offered, and the folder is linked without write access. The runs
  // complete without the test approving anything.
  Json config = config_snapshot(Json::array({read_tool}));
  // Small enough that the observer seals the thread's older part every few turns.
  config["contextWindow"] = 2000;

  constexpr int kTurns = 20;
  std::string last_run;
  // Each turn queues its tool calls and then its answer, and is awaited before the next begins.
  // The call ids contain the turn and the position, as in call_3_1, so a marker found later
  // belongs to exactly one call.
  for (int turn = 1; turn <= kTurns; ++turn) {
    // The last turn is a long loop, long enough for its question to be sealed.
    const int calls = turn == kTurns ? 8 : 2;
    for (int c = 0; c < calls; ++c) {
      server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call(fmt::format("call_{}_{}", turn, c), "zarvo_fs_read",
                                                          {{"path", "notes/facts.md"}}));
    }
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({fmt::format("Answer {}.", turn)}, 0ms));
    last_run = start_interaction("thread-20", fmt::format("Question {}?", turn), config);
    ASSERT_TRUE(wait_run_status(last_run, "completed")) << turn << "\n" << zarvo().stderr_text();
  }
  // Without a sealed part the remaining checks would prove little: with nothing observed, sending
  // the whole thread would satisfy them.
  ASSERT_GE(query_count("SELECT COUNT(*) FROM compression_memory_records WHERE kind = 'observation'"), 1)
      << "the observer sealed part of the thread";
  // This number serves below as the offset into the thread's items, so it is read as a count of
  // the items already covered by memory. COALESCE turns a missing state into 0, which the
  // assertion after it rejects.
  const std::int64_t observed = query_count(
      "SELECT COALESCE(MAX(last_observed_output_sequence), 0) FROM observational_memory_states WHERE scope_ref = "
      "'thread-20'");
  ASSERT_GT(observed, 0);

  std::vector<Json> turns;
  for (const auto& request : server_.requests()) {
    if (request.path == FAKE_MODEL_PATH && !memory_call(request)) turns.push_back(request.json_body()["messages"]);
  }
  // Nineteen turns make three requests each, two calls and an answer, which is 57. The last turn
  // makes nine, eight calls and an answer, so the total is 66, the same as 20 * 3 + 6.
  ASSERT_EQ(turns.size(), static_cast<std::size_t>(kTurns * 3 + 6));
  // Every model call of the last run carries its question, once.
  for (std::size_t i = turns.size() - 9; i < turns.size(); ++i) {
    const auto text = turns[i].dump();
    const auto at = text.find("Question 20?");
    EXPECT_NE(at, std::string::npos) << "call " << i << ": " << text;
    EXPECT_EQ(text.find("Question 20?", at + 1), std::string::npos) << text;
  }
  // The last call: every item after the last observed one, by its text or
  // its call id (the fake refused any call without its result).
  const Json& last = turns.back();
  // Either text will do: the thread's memory may reach the model as the observation itself or as
  // the reflection made from it.
  EXPECT_TRUE(mentions(last, "The user reads notes/facts.md again and again.") ||
              mentions(last, "A user who keeps rereading one file."))
      << "the memory text";
  // One marker per item: a call's or a result's call id, else its text.
  const auto unobserved = query_text(
      "SELECT group_concat(marker, char(30)) FROM (SELECT COALESCE(CASE WHEN oi.role = 'tool' THEN "
      "json_extract(oi.content_json, '$[#-1].tool_call_id') END, NULLIF(oi.output_text, ''), "
      "json_extract(oi.content_json, '$[#-1].tool_call_id'), oi.id) AS marker FROM output_items oi JOIN runs r ON "
      "r.id = oi.run_id WHERE r.thread_id = 'thread-20' ORDER BY oi.created_at, oi.sequence, oi.id LIMIT -1 OFFSET " +
      std::to_string(observed) + ")");
  std::size_t checked = 0;
  // Splits the list at character 30, the separator given to group_concat, which doesn't occur in
  // the scripted texts or ids. The last marker has no separator after it, so the end of the string
  // is used, and from then passes the size and ends the loop.
  for (std::size_t from = 0; from < unobserved.size();) {
    auto end = unobserved.find('\x1e', from);
    if (end == std::string::npos) end = unobserved.size();
    const auto marker = unobserved.substr(from, end - from);
    from = end + 1;
    if (marker == "Answer 20.") continue;  // the answer to that very call
    ++checked;
    EXPECT_TRUE(mentions(last, marker)) << marker << " is not in " << last.dump();
  }
  // Guards against an empty or very short list, with which the loop would have checked next to
  // nothing and still passed.
  EXPECT_GE(checked, 10u);
  // Nothing observed is sent item by item, but for the run's question.
  EXPECT_FALSE(mentions(last, "Question 1?")) << last.dump();
}

TEST_F(RuntimeInteraction, UnreadableStreamOfTheCustomConnectionIsRetriedOnceWithoutStreaming) {
  // The stream shows some text, then turns into bytes that are no text.
  server_.enqueue(FAKE_MODEL_PATH,
                  ScriptedResponse::sse_raw({{0ms, sse_data(completion_chunk({{"role", "assistant"}, {"content", "Half-baked "}}))},
                                             {150ms, "data: \xff\xfe\n\n"}}));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer("Plain."));
  const auto run_id = start_interaction("thread-f", "Hi?", config_snapshot());
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json_body()["stream"], true);
  // The retry may leave the stream field out or set it to false; the default of false accepts
  // both.
  EXPECT_NE(requests[1].json_body().value("stream", false), true);
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
            "Plain.");
  // Searches the items of the whole database, not just the answer's text, so the broken stream's
  // words would also be found in a separate item.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE content_json LIKE '%Half-baked%'"), 0)
      << "the broken stream's text is not part of the answer";
}

// The retry of the attempt that follows a refusal or a server error is
// decided on the status, whatever the body says, after the wait the service
// asked for; no request without streaming comes in between.
TEST_F(RuntimeInteraction, RefusalsAndServerErrorsAreRetriedByStatusWithoutAPlainRequest) {
  struct Case {
    int status;
    const char* body;
    const char* classification;
  };
  // An overloaded service (529) is paced as a rate limit, not as a passing
  // server fault.
  const Case cases[] = {{429, R"({"error":{"message":"Too many tokens per minute"}})", "rate_limited"},
                        {529, R"({"error":{"message":"Overloaded, try later"}})", "rate_limited"},
                        {500, R"({"error":{"message":"boom internal failure"}})", "transient"},
                        {502, "", "transient"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto refused = ScriptedResponse::json(c.status, c.body);
    // The header asks for one second, which must turn up as a delay of 1000 ms in the retry's job.
    refused.headers = {{"Retry-After", "1"}};
    server_.enqueue(FAKE_MODEL_PATH, refused);
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Recovered."}, 0ms));
    const auto run = start_interaction(fmt::format("thread-status-{}", c.status), "Hi?", config_snapshot());
    ASSERT_TRUE(wait_run_status(run, "completed")) << c.status << "\n" << zarvo().stderr_text();
    const auto requests = server_.requests();
    // Requests add up over the cases, so sent marks where the current one begins. Each case adds
    // two, the refused request and its retry, giving 2, 4, 6 and 8.
    ASSERT_EQ(requests.size(), sent + 2) << c.status;
    for (std::size_t i = sent; i < requests.size(); ++i) EXPECT_EQ(requests[i].json_body()["stream"], true) << c.status;
    sent = requests.size();
    // A run has its first job as well as the retry's. The trigger "automatic" picks out the retry,
    // whose reason holds the classification and the delay.
    EXPECT_EQ(query_text("SELECT json_extract(reason_json, '$.classification') || ' ' || "
                         "json_extract(reason_json, '$.delayMs') FROM jobs WHERE run_id = '" + run +
                         "' AND json_extract(reason_json, '$.trigger') = 'automatic'"),
              std::string(c.classification) + " 1000")
        << c.status;
    EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + run +
                         "' AND role = 'assistant' ORDER BY sequence DESC LIMIT 1"),
              "Recovered.");
  }
}

// A stream that closes after two deltas, with no finish reason and no
// "[DONE]", was cut off: the attempt fails as transient, its text is kept
// marked interrupted, and the retry answers.
TEST_F(RuntimeInteraction, StreamCutOffBeforeItsFinishIsRetriedAndItsTextMarkedInterrupted) {
  // The stream ends in an orderly way on the connection, with neither a finish reason nor
  // "[DONE]". The missing end is thus the one sign that the answer is incomplete.
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse({completion_chunk({{"role", "assistant"}, {"content", "part1 "}}),
                                                          completion_chunk({{"content", "part2"}})},
                                                         50ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"part1 part2 part3"}, 0ms));
  const auto run = start_interaction("thread-cut", "Count the parts.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json_body()["stream"], true) << "the retry is no plain request";
  EXPECT_EQ(query_text("SELECT json_extract(reason_json, '$.classification') FROM jobs WHERE run_id = '" + run +
                       "' AND json_extract(reason_json, '$.trigger') = 'automatic'"),
            "transient");
  // The retry's answer also begins with "part1 part2", so the condition on part3 is what keeps it
  // out of the count. The interrupted mark is read from the item's provider payload.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + run +
                        "' AND role = 'assistant' AND content_json LIKE '%part1 part2%' AND "
                        "json_extract(provider_payload_json, '$.interrupted') = 1 AND content_json NOT LIKE '%part3%'"),
            1)
      << "the cut-off text is kept, marked interrupted";
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + run +
                       "' AND role = 'assistant' ORDER BY sequence DESC LIMIT 1"),
            "part1 part2 part3");
}

TEST_F(RuntimeInteraction, PartialAnswerOfAFailedAttemptIsShownButNeverResent) {
  // The stream breaks after "Hello ", the retry is refused with 503 too, so
  // the run retries once more; no request holds the partial turn.
  server_.enqueue(FAKE_MODEL_PATH,
                  ScriptedResponse::sse_raw({{0ms, sse_data(completion_chunk({{"role", "assistant"}, {"content", "Hello "}}))},
                                             {150ms, sse_data(R"({"error":{"message":"server error mid-stream"}})")}}));
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::json(503, R"({"error":{"message":"service unavailable"}})"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Hello world"}, 0ms));
  const auto run_id = start_interaction("thread-partial", "Greet me.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third request is the one after both failures. It may hold no assistant message at all,
  // because the thread has no finished answer yet.
  const Json retried = requests[2].json_body()["messages"];
  for (const auto& m : retried) {
    EXPECT_NE(m["role"], "assistant") << requests[2].body;
  }
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + run_id +
                        "' AND role = 'assistant' AND output_text = 'Hello world'"),
            1);
  // The page shows the retry's answer in the partial one's place, not both.
  std::string shown;
  for (const auto& payload : thread_projections("thread-partial")) {
    for (const auto& row : payload["projection"]["rows"]) {
      // Each matching row overwrites the value, so after the loop it is the last assistant text of
      // this run that the page was given.
      if (row.value("runId", "") == run_id && row.value("role", "") == "assistant") shown = row.value("text", "");
    }
  }
  EXPECT_EQ(shown, "Hello world");

  // The next turn of the thread sees the question and the finished answer only.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto next = start_interaction("thread-partial", "Again?", config_snapshot());
  ASSERT_TRUE(wait_run_status(next, "completed")) << zarvo().stderr_text();
  auto messages = server_.requests().back().json_body()["messages"];
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m["role"]);
  // A partial turn that had been kept for the model would add a second assistant entry to this
  // list.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"})) << messages.dump();
}

TEST_F(RuntimeInteraction, TextStreamedBeforeAToolCallIsStoredWithTheCallAndSentBack) {
  const Json list_tool = function_tool("zarvo_fs_list", "List files", {{"path", {{"type", "string"}}}}, "zarvo");
  // The call follows the streaming format of chat completions: an index, an id, and the arguments
  // as a string that itself holds JSON.
  const Json call{{"index", 0},
                  {"id", "call_t"},
                  {"type", "function"},
                  {"function", {{"name", "zarvo_fs_list"}, {"arguments", R"({"path":"notes/"})"}}}};
  // The text comes in two deltas before the call, and the stream ends with the reason
  // "tool_calls". The text is therefore not the final answer but part of the turn that makes the
  // call.
  server_.enqueue(FAKE_MODEL_PATH,
                  ScriptedResponse::sse({completion_chunk({{"role", "assistant"}, {"content", "Let me check "}}),
                                         completion_chunk({{"content", "the notes."}}),
                                         completion_chunk({{"tool_calls", Json::array({call})}}),
                                         completion_chunk(Json::object(), "tool_calls"), "[DONE]"},
                                        60ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Nothing there."}, 0ms));
  const auto run = start_interaction("thread-tt", "What is in my notes?", config_snapshot(Json::array({list_tool})));
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  // One item holds the text and the call, in that order.
  const auto content = Json::parse(query_text("SELECT content_json FROM output_items WHERE run_id = '" + run +
                                              "' AND role = 'assistant' ORDER BY sequence LIMIT 1"));
  ASSERT_TRUE(content.is_array() && content.size() >= 2) << content.dump();
  EXPECT_TRUE(mentions(content[0], "Let me check the notes.")) << content.dump();
  EXPECT_TRUE(mentions(content, "call_t")) << content.dump();
  // The model hears its own words beside its call.
  bool heard = false;
  const Json messages = server_.last_request().json_body()["messages"];
  for (const auto& m : messages) {
    // Text and call must be in the same message. Two assistant messages, one with each, would not
    // pass.
    heard = heard || (m["role"] == "assistant" && m.contains("tool_calls") && mentions(m, "Let me check the notes."));
  }
  EXPECT_TRUE(heard) << server_.last_request().body;
}

// A refusal, and an error object answered as plain JSON to the streamed
// request (a spent quota), fail the run with the error's own text after one
// request: neither is asked again, streamed or not.
TEST_F(RuntimeInteraction, ProviderErrorFailsTheRunWithItsText) {
  struct Case {
    const char* thread;
    int status;
    const char* body;
    const char* text;
  };
  // The second case has status 200, so the failure can be seen only in the body. It has no message
  // field either, and the error's type has to serve as the text.
  const Case cases[] = {
      {"thread-c", 401, R"({"error":{"message":"bad key for fake"}})", "bad key for fake"},
      {"thread-quota", 200, R"({"error":{"type":"insufficient_quota"}})", "insufficient_quota"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    // A fixed reply is set here, not a single queued one, so a mistaken second request would get
    // the same error and show up in the count.
    server_.on(FAKE_MODEL_PATH, ScriptedResponse::json(c.status, c.body));
    const auto run_id = start_interaction(c.thread, "Hello?", config_snapshot());
    auto failed = wait_run_status(run_id, "failed");
    ASSERT_TRUE(failed) << zarvo().stderr_text();
    EXPECT_NE(query_text("SELECT error_json FROM runs WHERE id = '" + run_id + "'").find(c.text), std::string::npos);
    EXPECT_EQ(server_.requests().size(), sent + 1);
    sent = server_.requests().size();
    // The one job is the run's original one; a planned retry would have added another.
    EXPECT_EQ(query_count("SELECT COUNT(*) FROM jobs WHERE run_id = '" + run_id + "'"), 1) << "no retry job";
  }
}

TEST_F(RuntimeInteraction, ToolCallWaitsForApprovalThenRunsAndTheRunCompletes) {
  const Json weather_tool =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "lookup_weather", {{"city", "Oslo"}}));
  // The queued answer is already there while the run waits, so what holds the second request back
  // is the wait and not a lack of replies.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"I could not check the weather."}, 0ms));
  const auto run_id = start_interaction("thread-t", "Weather in Oslo?", config_snapshot(Json::array({weather_tool})));
  const std::string of_run = "run_id = '" + run_id + "'";

  // From here to the approval the run must stand still: the wait is pending, the tool has no
  // started event, and the model has been asked once.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE id = '" + run_id + "' AND status = 'waiting'"))
      << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT kind || ':' || status FROM run_waits WHERE " + of_run), "tool_approval:pending");
  EXPECT_EQ(query_text("SELECT json_extract(request_payload_json, '$.toolName') FROM run_waits WHERE " + of_run),
            "lookup_weather");
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE " + of_run), "waiting");
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started' AND " + of_run), 0);
  ASSERT_EQ(server_.request_count(), 1u) << "the model waits with the run";
  // The offered tool reached the model with its schema.
  EXPECT_EQ(server_.last_request().json_body()["tools"][0]["function"]["name"], "lookup_weather");

  auto resolved = resolve_wait(run_id, "approve");
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started' AND " + of_run), 1);
  // The final status isn't pinned down, only that the call has left its waiting state. The test is
  // about the approval and not about how the tool itself fares.
  EXPECT_NE(query_text("SELECT status FROM tool_executions WHERE " + of_run), "waiting");

  // The second call carried the model's tool call and the call's result.
  ASSERT_EQ(server_.request_count(), 2u);
  auto messages = server_.last_request().json_body()["messages"];
  bool call_sent = false, result_sent = false;
  for (const auto& m : messages) {
    call_sent = call_sent || (m["role"] == "assistant" && mentions(m, "call_w"));
    result_sent = result_sent || (m["role"] == "tool" && m.value("tool_call_id", "") == "call_w");
  }
  // Both halves are needed: the assistant message with the call and a tool message with the same
  // id.
  EXPECT_TRUE(call_sent && result_sent) << messages.dump();
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND " + of_run +
                       " ORDER BY sequence DESC LIMIT 1"),
            "I could not check the weather.");
}

// A whole interaction as the page drives it: a streamed turn that calls a tool
// needing approval, the approval, a second turn, then the thread branched, its
// first question edited and its second turn deleted.
TEST_F(RuntimeInteraction, WholeInteractionThenBranchEditAndDelete) {
  auto created = zarvo().call("runtime_create_thread", {{"input", {{"name", "Trip"}, {"assistantUuid", "a1"}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string thread = created["ok"]["threadId"];
  const Json tool =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  const Json snapshot = config_snapshot(Json::array({tool}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "lookup_weather", {{"city", "Oslo"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Oslo is ", "cold."}, 100ms));
  const auto first = start_interaction(thread, "Weather in Oslo?", snapshot);
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + first + "'"))
      << zarvo().stderr_text();
  auto resolved = resolve_wait(first, "approve");
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(first, "completed")) << zarvo().stderr_text();
  // A second resolve of the same wait is refused and runs nothing again.
  EXPECT_TRUE(resolve_wait(first, "approve").contains("error"));

  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Pack ", "a coat."}, 0ms));
  const auto second = start_interaction(thread, "What should I pack?", snapshot);
  ASSERT_TRUE(wait_run_status(second, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE status = 'completed' AND id IN ('" + first + "', '" + second +
                        "')"),
            2)
      << "each run finished exactly once";

  auto rows = [&](const std::string& id) {
    auto answer = zarvo().call("runtime_get_thread_projection", {{"threadId", id}});
    std::vector<std::string> out;
    for (const auto& row : answer["ok"]["projection"]["rows"]) {
      // Keeps the questions and answers and drops rows of other roles, so the expected lists name
      // just the two sides of the conversation.
      if (row.value("role", "") != "user" && row.value("role", "") != "assistant") continue;
      // An assistant row also shows its tool blocks' texts; its last paragraph is the answer.
      const std::string text = row.value("text", std::string());
      // The text is cut after its last blank line, so a row with tool output, a blank line and
      // "Oslo is cold." gives just the answer. Text without a blank line is kept whole.
      const auto cut = text.rfind("\n\n");
      out.push_back(row["role"].get<std::string>() + ":" + (cut == std::string::npos ? text : text.substr(cut + 2)));
    }
    return out;
  };
  // Branching and editing take the id of a stored item, not of a run, so the question's item is
  // looked up by its run.
  auto user_item = [&](const std::string& run) {
    return query_text("SELECT id FROM output_items WHERE role = 'user' AND run_id = '" + run + "'");
  };
  const std::vector<std::string> whole{"user:Weather in Oslo?", "assistant:Oslo is cold.", "user:What should I pack?",
                                       "assistant:Pack a coat."};
  ASSERT_EQ(rows(thread), whole);

  // The split is made at the second question, and the copy holds the rows up to and including it:
  // three of the four, without the answer "Pack a coat.".
  auto branch = zarvo().call("runtime_branch_thread",
                             {{"input", {{"threadId", thread}, {"action", "split"},
                                         {"target", {{"kind", "output_item"}, {"id", user_item(second)}}}}}});
  ASSERT_TRUE(branch.contains("ok")) << branch.dump();
  const std::string copy = branch["ok"]["threadId"];
  EXPECT_EQ(rows(copy), (std::vector<std::string>{whole[0], whole[1], whole[2]}));

  auto edited = zarvo().call("runtime_edit_user_message",
                             {{"input", {{"messageId", user_item(first)}, {"text", "Weather in Bergen?"}}}});
  ASSERT_TRUE(edited.contains("ok")) << edited.dump();
  EXPECT_EQ(rows(thread)[0], "user:Weather in Bergen?");
  EXPECT_EQ(rows(copy)[0], "user:Weather in Oslo?") << "the branch keeps its own copy";

  // A turn is named by its run's id. Deleting it takes away the question, the answer and the run's
  // own row, while the first turn keeps its edited question.
  auto deleted = zarvo().call("runtime_delete_message",
                              {{"input", {{"threadId", thread}, {"target", {{"kind", "turn"}, {"id", second}}}}}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(rows(thread), (std::vector<std::string>{"user:Weather in Bergen?", "assistant:Oslo is cold."}));
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE id = '" + second + "'"), 0);
  // Three requests are the tool call, the answer after approval and the second turn. Resolving
  // again, branching, editing and deleting must add none.
  EXPECT_EQ(server_.request_count(), 3u) << "no command after the runs called the model again";
}

TEST_F(RuntimeInteraction, QuestionToTheUserWaitsForTheReplyWhichReachesTheModel) {
  // The question comes as a tool call, although the test passes no tools to config_snapshot. It
  // makes a wait of the kind human_reply, not one for approval.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_q", "request_user_input", {{"question", "Which city?"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Oslo is cold today."}, 0ms));
  const auto run_id = start_interaction("thread-q", "What's the weather?", config_snapshot());
  const std::string of_run = "run_id = '" + run_id + "'";
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE kind = 'human_reply' AND status = 'pending' AND " + of_run))
      << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT json_extract(request_payload_json, '$.question') FROM run_waits WHERE " + of_run),
            "Which city?");

  const std::string wait_id = query_text("SELECT id FROM run_waits WHERE " + of_run);
  // The reply goes through its own command with plain text; the call it answers is found through
  // the wait's id.
  auto replied = zarvo().call("runtime_submit_wait_reply", {{"input", {{"waitId", wait_id}, {"text", "Oslo"}}}});
  ASSERT_TRUE(replied.contains("ok")) << replied.dump();
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE " + of_run), "completed");
  const auto messages = server_.last_request().json_body()["messages"];
  bool heard = false;
  for (const auto& m : messages) {
    // The reply has to arrive as the result of call_q. "Oslo" in some other message would not show
    // that the model's question was answered.
    heard = heard || (m["role"] == "tool" && m.value("tool_call_id", "") == "call_q" && mentions(m, "Oslo"));
  }
  EXPECT_TRUE(heard) << messages.dump();
}

TEST_F(RuntimeInteraction, MalformedQuestionToTheUserIsAnErrorTheModelCanCorrect) {
  // The first arguments have no question at all; the second have a list whose entry is a bare
  // string. Neither run may stop at a wait, since the test answers none and still expects
  // completion.
  for (const Json& args : {Json::object(), Json{{"questions", Json::array({"Which city?"})}}}) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_bad", "request_user_input", args));
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Sorry, let me ask properly next time."}, 0ms));
    const auto run_id = start_interaction("thread-qbad", "What's the weather?", config_snapshot());
    ASSERT_TRUE(wait_run_status(run_id, "completed")) << args.dump() << zarvo().stderr_text();
    bool told = false;
    const Json last_messages = server_.last_request().json_body()["messages"];
  for (const auto& m : last_messages) {
      told = told || (m["role"] == "tool" && m.value("tool_call_id", "") == "call_bad" && mentions(m, "error"));
    }
    EXPECT_TRUE(told) << server_.last_request().body;
  }
}

TEST_F(RuntimeInteraction, PythonCallIsRunByThePageAndItsResultReachesTheModel) {
  const Json python_tool = function_tool("zarvo_python_execute", "Run Python", {{"code", {{"type", "string"}}}});
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_p", "zarvo_python_execute", {{"code", "print(6*7)"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The answer is 42."}, 0ms));
  const auto run_id = start_interaction("thread-p", "Compute 6*7 in Python.", config_snapshot(Json::array({python_tool})));

  auto request = zarvo().wait_event("python-execution-request");
  ASSERT_TRUE(request) << zarvo().stderr_text();
  // A reference into the received event, so request has to stay alive while asked is used.
  const Json& asked = (*request)["payload"];
  EXPECT_EQ(asked["code"], "print(6*7)");
  EXPECT_EQ(asked["conversationId"], "thread-p");
  EXPECT_EQ(asked["timeout"], 30000);
  // The id made for this request is the link back: the page returns it with the result, and the
  // call waits until then.
  const std::string execution_id = asked["id"];
  EXPECT_TRUE(execution_id.starts_with("python-")) << execution_id;

  auto resolved = zarvo().call("resolve_python_execution", {{"args",
                                                             {{"executionId", execution_id},
                                                              {"success", true},
                                                              {"stdout", "42\n"},
                                                              {"outputFiles", Json::array()},
                                                              {"duration", 12}}}});
  EXPECT_TRUE(resolved.contains("ok") && resolved["ok"].is_null()) << resolved.dump();
  // The first result has used up the id, so a second one for it finds nothing. The error must name
  // the id, and the run goes on with the first result.
  auto again = zarvo().call("resolve_python_execution", {{"args",
                                                          {{"executionId", execution_id},
                                                           {"success", true},
                                                           {"outputFiles", Json::array()},
                                                           {"duration", 1}}}});
  EXPECT_EQ(again.value("error", ""), "Python execution not found: " + execution_id) << again.dump();

  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE run_id = '" + run_id + "'"), "completed");
  auto messages = server_.last_request().json_body()["messages"];
  bool heard = false;
  for (const auto& m : messages) {
    // Tool results are sent as a string holding JSON, so the content is parsed first. Text that
    // doesn't parse counts as not heard and doesn't end the test.
    if (m["role"] != "tool" || !m["content"].is_string()) continue;
    auto content = json::parse(m["content"].get<std::string>());
    heard = heard || (content && mentions(*content, R"("stdout":"42\n")") && mentions(*content, R"("success":true)"));
  }
  EXPECT_TRUE(heard) << messages.dump();
}

TEST_F(RuntimeInteraction, CancelDuringAPythonRequestAnswersTheCallAndTheThreadGoesOn) {
  const Json python_tool = function_tool("zarvo_python_execute", "Run Python", {{"code", {{"type", "string"}}}});
  // Only the tool call is queued at first. After the cancel the run must not ask the model again
  // until the test resumes it and queues a reply.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_p", "zarvo_python_execute", {{"code", "print(1)"}}));
  const auto run_id = start_interaction("thread-pc", "Run it.", config_snapshot(Json::array({python_tool})));
  ASSERT_TRUE(zarvo().wait_event("python-execution-request")) << zarvo().stderr_text();

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run_id}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  // The Python request is never answered, so the cancel itself has to end the wait, well within
  // the 30 s timeout seen in such a request.
  ASSERT_TRUE(wait_run_status(run_id, "cancelled", std::chrono::seconds(8))) << zarvo().stderr_text();
  const std::string of_run = "run_id = '" + run_id + "'";
  EXPECT_EQ(query_text("SELECT json_extract(result_json, '$.code') FROM runs WHERE id = '" + run_id + "'"), "cancelled");
  // Ordering by rowid in the inner query gives the order in which the events were written: first
  // the tool, then the attempt, the job and the run, from the inside out.
  EXPECT_EQ(query_text("SELECT group_concat(type, ',') FROM (SELECT type FROM runtime_events WHERE " + of_run +
                       " AND type IN ('tool.cancelled', 'attempt.cancelled', 'job.cancelled', 'run.cancelled') "
                       "ORDER BY rowid)"),
            "tool.cancelled,attempt.cancelled,job.cancelled,run.cancelled");
  // The cancelled call still gets one tool item. Without it the stored history would contain a
  // call with no result, which the two later requests would then send.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE " + of_run + " AND role = 'tool' AND call_id = 'call_p'"),
            1);

  // The fake refuses a history with an unanswered call, as real services do:
  // the run resumed, then the thread's next turn.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Resumed."}, 0ms));
  auto retried = zarvo().call("runtime_retry_run", {{"input", {{"runId", run_id}, {"mode", "resume"}}}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << query_text("SELECT error_json FROM runs WHERE id = '" + run_id + "'");
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
  const auto next = start_interaction("thread-pc", "Never mind.", config_snapshot(Json::array({python_tool})));
  ASSERT_TRUE(wait_run_status(next, "completed")) << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'");
}

TEST_F(RuntimeInteraction, CancelWhileAToolWaitsForApprovalThenTheThreadGoesOn) {
  const Json weather_tool =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "lookup_weather", {{"city", "Oslo"}}));
  const auto run_id = start_interaction("thread-ca", "Weather?", config_snapshot(Json::array({weather_tool})));
  // The pending wait shows that the run is parked at the approval before it is cancelled.
  // Cancelling earlier would test a different moment.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run_id + "'"))
      << zarvo().stderr_text();
  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run_id}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(run_id, "cancelled", std::chrono::seconds(8))) << zarvo().stderr_text();

  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
  const auto next = start_interaction("thread-ca", "Never mind.", config_snapshot(Json::array({weather_tool})));
  // Completion is the check here: the next turn sends the history with the cancelled call, and the
  // fake refuses it if that call has no result.
  ASSERT_TRUE(wait_run_status(next, "completed")) << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'");
}

TEST_F(RuntimeInteraction, CancelMidStreamStopsTheModelAndKeepsWhatStreamed) {
  const ScriptedResponse stalled = stalled_answer("Let me think about ");
  server_.on(FAKE_MODEL_PATH, stalled);
  const auto run_id = start_interaction("thread-x", "A long question.", config_snapshot());
  // Cancelling makes sense only once some text is in the journal, since the test then expects that
  // text to be kept as an item.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run_id + "'"))
      << zarvo().stderr_text();

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run_id}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(run_id, "cancelled", std::chrono::seconds(8)))
      << query_text("SELECT status FROM runs WHERE id = '" + run_id + "'") << " / "
      << query_text("SELECT status FROM run_attempts WHERE run_id = '" + run_id + "'") << " / " << server_.request_count()
      << zarvo().stderr_text();
  EXPECT_EQ(server_.request_count(), 1u) << "a cancelled stream is not retried";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + run_id +
                        "' AND role = 'assistant' AND content_json LIKE '%Let me think about%'"),
            1);
  // The streamed text moves from the journal to the output items. A leftover entry would mean that
  // the same text is held in both places.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run_id + "'"), 0);
  EXPECT_EQ(query_text("SELECT json_extract(result_json, '$.code') FROM runs WHERE id = '" + run_id + "'"), "cancelled");

  // The next turn sees the question but not the cut-off answer.
  server_.on(FAKE_MODEL_PATH, streamed_answer({"Short answer."}, 0ms));
  const auto next = start_interaction("thread-x", "Shorter, please.", config_snapshot());
  ASSERT_TRUE(wait_run_status(next, "completed")) << zarvo().stderr_text();
  EXPECT_FALSE(mentions(server_.last_request().json_body()["messages"], "Let me think about"))
      << server_.last_request().body;
}

TEST_F(RuntimeInteraction, DeletingAThreadStopsTheStreamOfItsRun) {
  const ScriptedResponse stalled = stalled_answer("Still going ");
  server_.on(FAKE_MODEL_PATH, stalled);
  const auto run_id = start_interaction("thread-del", "A long question.", config_snapshot());
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run_id + "'"))
      << zarvo().stderr_text();
  auto deleted = zarvo().call("runtime_delete_thread", {{"input", {{"threadId", "thread-del"}}}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  // The row could be gone while the request keeps running in the background. The server's side of
  // the connection shows whether the stream was really closed.
  EXPECT_TRUE(server_.wait_for_disconnect(5s)) << "the deleted run's provider stream is still open";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE id = '" + run_id + "'"), 0);
}

TEST_F(RuntimeInteraction, KillMidStreamThenRestartPausesTheRunAndKeepsWhatStreamed) {
  // Two pieces, then the model goes silent: the process dies mid-answer.
  ScriptedResponse stalled;
  stalled.content_type = "text/event-stream";
  stalled.pieces = std::vector<BodyPiece>{
      {0ms, sse_data(completion_chunk({{"role", "assistant"}, {"content", "Half of "}}))},
      {100ms, sse_data(completion_chunk({{"content", "an answer"}}))}};
  // Keeps the connection open after the second piece, so the run is still streaming when the
  // process is killed and doesn't see an end of the answer.
  stalled.stall_after_pieces = true;
  server_.on(FAKE_MODEL_PATH, stalled);
  const auto run_id = start_interaction("thread-k", "Tell me everything.", config_snapshot());
  ASSERT_FALSE(run_id.empty());
  // Waits for the second piece in particular. A kill after just "Half of " had been journalled
  // would leave less text than the salvage check expects.
  const std::string journalled = "SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run_id +
                                 "' AND payload_json LIKE '%an answer%'";
  eventually(journalled);
  ASSERT_EQ(query_count(journalled), 1) << zarvo().stderr_text();
  zarvo().kill_now();
  // Read while the process is dead: the run is still marked running, since nothing had the chance
  // to change it. The next start has to put that right.
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + run_id + "'"), "running");

  start_zarvo();
  const std::string paused = "SELECT COUNT(*) FROM runs WHERE id = '" + run_id + "' AND status = 'paused'";
  eventually(paused);
  ASSERT_EQ(query_count(paused), 1) << zarvo().stderr_text();
  // The old attempt is closed as expired, with a recovery error of its own, while the run and its
  // job are just paused and can be resumed.
  EXPECT_EQ(query_text("SELECT status FROM run_attempts WHERE run_id = '" + run_id + "'"), "expired");
  EXPECT_EQ(query_text("SELECT error_json FROM run_attempts WHERE run_id = '" + run_id + "'"),
            R"({"code":"startup_recovery","message":"Runtime worker restarted and paused a previously claimed job."})");
  EXPECT_EQ(query_text("SELECT status FROM jobs WHERE run_id = '" + run_id + "'"), "paused");
  // The streamed text is the run's assistant item, and the journal is gone.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + run_id +
                        "' AND role = 'assistant' AND content_json LIKE '%Half of an answer%'"),
            1);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + run_id + "'"), 0);

  // Resumed, the run asks the model again without the salvaged half answer.
  server_.on(FAKE_MODEL_PATH, streamed_answer({"The whole answer."}, 0ms));
  auto resumed = zarvo().call("runtime_resume_thread", {{"input", {{"threadId", "thread-k"}}}});
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  // The salvaged half stays in the database but not in the request, so the model answers the
  // question afresh.
  EXPECT_FALSE(mentions(server_.last_request().json_body()["messages"], "Half of")) << server_.last_request().body;
}

// The bridge runs with a silence limit of 300 ms between stream events.
class RuntimeSilentModel : public RuntimeInteraction {
 protected:
  // Set in the constructor, which gtest runs before SetUp, because a process takes its environment
  // at its start and a later change would not reach it.
  RuntimeSilentModel() { extra_env_["ZARVO_PROVIDER_STREAM_SILENCE_MS"] = "300"; }
};

// A model that falls silent mid-answer fails the attempt once the silence
// passes the limit, with no plain request after it; the retry answers.
TEST_F(RuntimeSilentModel, SilentModelFailsTheAttemptAndTheRetryAnswers) {
  // The first reply stays open after "Thinking ", so nothing but the silence limit can end the
  // attempt. The retry takes the next queued reply.
  server_.enqueue(FAKE_MODEL_PATH, stalled_answer("Thinking "));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto run = start_interaction("thread-silent", "Think hard.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json_body()["stream"], true) << "no plain request follows a silence";
  // A silence is classed like a passing fault of the service, the same as a stream that was cut
  // off, and so leads to an automatic retry.
  EXPECT_EQ(query_text("SELECT json_extract(reason_json, '$.classification') FROM jobs WHERE run_id = '" + run +
                       "' AND json_extract(reason_json, '$.trigger') = 'automatic'"),
            "transient");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE run_id = '" + run +
                       "' AND role = 'assistant' ORDER BY sequence DESC LIMIT 1"),
            "Done.");
}

}  // namespace
}  // namespace zarvo::testing
