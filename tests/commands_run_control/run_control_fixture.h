#pragma once
// The projection tests' database and application, with a two-turn native
// thread and short ways to call the run-control commands.
#include <string>

#include "projection_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {

using json::Json;
using zarvo::runtime::projection::testing::at;
using zarvo::runtime::projection::testing::RunSeed;

class RunControlTest : public zarvo::runtime::projection::testing::ProjectionTest {
 public:
  // Thread "t1" (conversation "Talk"): run r1 with user u1 "A" and answer a1
  // "B", then run r2 with user u2 "C" and answer a2 "D"; both completed.
  void seed_two_turns(const std::string& r2_status = "completed");
  // The command's answer text, or "error: " and its error text.
  std::string answer(const std::string& command, const Json& input);
};

}  // namespace zarvo::commands::runtime::run_control::testing
