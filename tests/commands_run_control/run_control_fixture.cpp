/*
 * Stores the two-turn thread through the inherited seeding helpers and folds a command's result or
 * failure into one string that a test can compare.
 */
#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {

void RunControlTest::seed_two_turns(const std::string& r2_status) {
  conversation("t1", "Talk");
  RunSeed first{.id = "r1", .thread = "t1", .initiating_message = "u1", .created = 1, .completed = 4};
  run(first);
  item("u1", "r1", "user", Json::array({Json{{"type", "text"}, {"text", "A"}}}), 1, 1);
  item("a1", "r1", "assistant", Json::array({Json{{"type", "text"}, {"text", "B"}}}), 2, 2);
  RunSeed second{.id = "r2", .thread = "t1", .status = r2_status, .initiating_message = "u2", .created = 5};
  // A second run seeded with another status, such as "running", gets no finish time, while its
  // user and assistant items are stored either way.
  if (r2_status == "completed") second.completed = 8;
  run(second);
  item("u2", "r2", "user", Json::array({Json{{"type", "text"}, {"text", "C"}}}), 5, 1);
  item("a2", "r2", "assistant", Json::array({Json{{"type", "text"}, {"text", "D"}}}), 6, 2);
}

std::string RunControlTest::answer(const std::string& command, const Json& input) {
  auto got = call(command, Json{{"input", input}});
  return got ? got->text : "error: " + got.error();
}

}  // namespace zarvo::commands::runtime::run_control::testing
