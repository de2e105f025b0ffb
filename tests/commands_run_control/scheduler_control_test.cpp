// Driving the scheduler by command: records in object or array form, the
// claim's lease, the heartbeat's owner check, cancellation and reclaim.
#include <thread>

#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

class SchedulerControl : public RunControlTest {
 protected:
  // Starts the run through the command itself, so the job that a later claim looks for exists
  // along with the run.
  std::string start(const std::string& thread) {
    auto got = answer("runtime_start_interaction", Json{{"conversationId", thread}, {"task", "Plan"}});
    return json::parse(got)->at("runId");
  }
};

TEST_F(SchedulerControl, ClaimHeartbeatCancelAndReclaim) {
  // Nothing has been started yet, and an empty queue answers JSON null, not an error.
  EXPECT_EQ(answer("runtime_claim_next_job", Json{{"workerId", "w1"}}), "null");
  const std::string run = start("t1");
  // The array form gives worker, queue and lease by position. The job is not in "other-queue", so
  // this claim finds nothing and leaves the job for the next one.
  EXPECT_EQ(answer("runtime_claim_next_job", Json::array({"w1", "other-queue", nullptr})), "null");
  // A null queue falls back to the one the job was put in. The lease of 60000 ms has to outlast
  // the test, because the reclaim at its end expects to find nothing.
  auto claim = *json::parse(answer("runtime_claim_next_job", Json::array({"w1", nullptr, 60000})));
  ASSERT_TRUE(claim.is_object()) << claim;
  EXPECT_EQ(claim["runId"], run);
  EXPECT_EQ(claim["threadId"], "t1");
  EXPECT_EQ(claim["kind"], "start_interaction");
  EXPECT_EQ(claim["status"], "claimed");
  const std::string attempt = claim["attemptId"];

  // The claiming worker's heartbeat moves the status on from "claimed" to "running".
  auto beat = *json::parse(answer("runtime_heartbeat_attempt", Json{{"attemptId", attempt}, {"workerId", "w1"}}));
  EXPECT_EQ(beat["status"], "running");
  EXPECT_EQ(beat["jobId"], claim["jobId"]);
  // The attempt exists but is held by w1, so the same call from w2 is refused.
  EXPECT_EQ(answer("runtime_heartbeat_attempt", Json::array({attempt, "w2", nullptr})),
            "error: attempt " + attempt + " is not claimable by worker w2");

  // An attempt is at work on the run, so the answer is "cancelling" and not yet "cancelled".
  EXPECT_EQ(answer("runtime_cancel_run", Json::array({run})),
            R"({"runId":")" + run + R"(","status":"cancelling"})");
  // An empty object is enough here. The lease is still valid, so the job stays with its worker
  // even though its run is being cancelled.
  EXPECT_EQ(answer("runtime_reclaim_expired_jobs", Json::object()),
            R"({"reclaimedCount":0,"reclaimedJobIds":[],"reclaimedRunIds":[]})");
}

TEST_F(SchedulerControl, AnExpiredLeaseIsReclaimed) {
  const std::string run = start("t1");
  auto claim = *json::parse(answer("runtime_claim_next_job", Json{{"workerId", "w1"}, {"leaseMs", 0}}));
  ASSERT_TRUE(claim.is_object()) << claim;
  // With a lease of 0 ms, the pause puts the clock clearly past the lease's end, so the result
  // does not hang on two nearly equal times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer("runtime_reclaim_expired_jobs", Json::array({"default", 0})),
            R"({"reclaimedCount":1,"reclaimedJobIds":[")" + claim["jobId"].get<std::string>() +
                R"("],"reclaimedRunIds":[")" + run + R"("]})");
  // A reclaimed run goes back to "pending" and is not marked as failed.
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + run + "'"), "pending");
}

TEST_F(SchedulerControl, StartInteractionReadsTheArrayFormAndTheUserInputsOtherSpellings) {
  // Sixteen elements, which is the longest array accepted. The target and the user input are
  // nested arrays, also read by position: kind then agent, and task then text.
  Json array = Json::array({"c1", "t1", nullptr, Json::array({"agent", "ag", nullptr}),
                            Json::array({"Plan", "hello", nullptr}), nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  auto got = *json::parse(answer("runtime_start_interaction", array));
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(text("SELECT target_kind || ' ' || target_agent_id || ' ' || task || ' ' || thread_id FROM runs"),
            "agent ag Plan t1");
  EXPECT_EQ(text("SELECT content_json FROM output_items"), R"([{"text":"hello","type":"text"}])");
  auto spelled = answer("runtime_start_interaction",
                        Json{{"conversationId", "c2"}, {"userInput", {{"task", "T"}, {"inputText", "hi"}}}});
  EXPECT_TRUE(spelled.starts_with(R"({"runId":")")) << spelled;
  EXPECT_EQ(text("SELECT COUNT(*) FROM output_items WHERE content_json LIKE '%\"hi\"%'"), "1");
  // The seventeenth element is refused even though it is null.
  array.push_back(nullptr);
  EXPECT_EQ(answer("runtime_start_interaction", array),
            "error: invalid args `input` for command `runtime_start_interaction`: invalid length 17, expected fewer "
            "elements in array");
}

TEST_F(SchedulerControl, RefusedInputs) {
  const std::string reader = "invalid args `input` for command ";
  struct Case {
    const char* command;
    Json input;
    std::string error;
  };
  // Errors in the shape of the input carry the reader's prefix with the command's name, while a
  // blank id is reported bare. Blank includes a lone tab. A missing element and a surplus one get
  // different texts. An empty array is refused for the cancel command, yet the test above passes
  // it one element, so its second field may be left out.
  const Case cases[] = {
      {"runtime_claim_next_job", Json{{"workerId", " "}}, "workerId must not be empty"},
      {"runtime_claim_next_job", Json{{"workerId", "w"}, {"leaseMs", 1.5}},
       reader + "`runtime_claim_next_job`: invalid type: floating point `1.5`, expected i64"},
      {"runtime_claim_next_job", Json::array({"w", nullptr, 1, 2}),
       reader + "`runtime_claim_next_job`: invalid length 4, expected fewer elements in array"},
      {"runtime_heartbeat_attempt", Json{{"attemptId", "a"}, {"workerId", "\t"}}, "workerId must not be empty"},
      {"runtime_heartbeat_attempt", Json::array({"a", "w"}),
       reader + "`runtime_heartbeat_attempt`: invalid length 2, expected struct HeartbeatAttemptInput with 3 elements"},
      {"runtime_cancel_run", Json::array(), reader + "`runtime_cancel_run`: invalid length 0, expected struct "
                                                     "CancelRunInput with 2 elements"},
      {"runtime_cancel_run", Json{{"runId", " "}}, "runId must not be empty"},
      {"runtime_reclaim_expired_jobs", "all", reader + "`runtime_reclaim_expired_jobs`: invalid type: string \"all\", "
                                                       "expected struct ReclaimExpiredJobsInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.input), "error: " + c.error) << c.command;
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
