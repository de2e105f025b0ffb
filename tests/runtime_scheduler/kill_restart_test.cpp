#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "database/app_database.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "scheduler_fixture.h"

extern char** environ;

namespace zarvo::runtime::scheduler::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHILD_DIR = "ZARVO_KILL_RESTART_DIR";

// The executor of the killed process: streams an output item in one
// transaction, then finishes the run in another, so a kill can land between
// any two writes.
OpResult<void> stream_then_finish(const ClaimedJob& claim) {
  auto clock = read_frame_clock();
  auto streamed = run_in_frame("test_stream", "test_stream", [&](database::Connection& c) -> OpResult<void> {
    auto sequence = store::next_output_item_sequence(c, claim.run_id);
    if (!sequence) return std::unexpected(sequence.error().text());
    store::NewOutputItem item;
    item.id = store::new_runtime_id("out");
    item.run_id = claim.run_id;
    item.sequence = *sequence;
    item.role = "assistant";
    item.content = json::Json::array({json::Json{{"type", "text"}, {"text", "answer"}}});
    item.created_at = clock.now;
    if (auto inserted = store::insert_message_output_item(c, item); !inserted) {
      return std::unexpected(inserted.error().text());
    }
    return {};
  });
  if (!streamed) return streamed;
  return finish_claimed(claim);
}

// Runs only as the child of the test below: lanes and a stream of new
// interactions, until it is killed.
TEST(KillRestartChild, WorksUntilKilled) {
  const char* dir = std::getenv(CHILD_DIR);
  if (!dir) GTEST_SKIP() << "the child process of KillRestart";
  ASSERT_TRUE(database::open_app_db(dir, &store::create_runtime_schema).has_value());
  SchedulerOptions options;
  options.lanes = 8;
  options.executor = [](const ClaimedJob& claim, const framework::CancellationToken&) {
    return stream_then_finish(claim);
  };
  RuntimeScheduler scheduler(std::move(options));
  scheduler.start();
  for (int i = 0; i < 60; ++i) {
    StartInteractionInput input;
    input.conversation_id = "conv";
    input.thread_id = "thread-" + std::to_string(i % 20);
    input.task = "task";
    input.input_text = "hi";
    ASSERT_TRUE(start_interaction(nullptr, input).has_value());
  }
  std::this_thread::sleep_for(20s);  // killed long before
}

TEST_F(SchedulerTest, RecoveryAfterAKillLeavesEveryRunEndedOrResumable) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    std::string filter = "--gtest_filter=KillRestartChild.WorksUntilKilled";
    std::string env = std::string(CHILD_DIR) + "=" + dir_.path().string();
    std::vector<char*> args{const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    const auto completed_before = count("SELECT COUNT(*) FROM runs WHERE status = 'completed'");
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data()), 0);
    // The kill comes at a random moment of the child's work, which on a
    // loaded machine begins late: from its first completed run on.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count("SELECT COUNT(*) FROM runs WHERE status = 'completed'") == completed_before &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill; round " << round;

    auto recovered = recover_jobs_on_startup(std::nullopt, 500);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status NOT IN ('completed', 'cancelled', 'failed', 'paused')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status IN ('queued', 'claimed')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE status = 'running'"), 0);
    // No job was claimed twice within one life of the process.
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT job_id FROM run_attempts GROUP BY job_id HAVING COUNT(*) > 1)"), 0);
    // Every completed run kept the answer it committed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'completed' AND NOT EXISTS (SELECT 1 FROM "
                    "output_items o WHERE o.run_id = runs.id AND o.role = 'assistant')"),
              0);
    // Paused runs are finished for the next round: the user resumes or
    // drops them; here they are cancelled so the rounds stay independent.
    exec("UPDATE jobs SET status = 'cancelled' WHERE status = 'paused'");
    exec("UPDATE runs SET status = 'cancelled' WHERE status = 'paused'");
  }
  EXPECT_GT(count("SELECT COUNT(*) FROM runs WHERE status = 'completed'"), 0) << "the child never got to work";
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
