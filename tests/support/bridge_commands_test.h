#pragma once
// Commands through a real `zarvo --headless` process on a fresh data home,
// with the two ways a test reads an answer.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

class BridgeCommandsTest : public ::testing::Test {
 protected:
  // The answer's value; fails the test on an error answer.
  json::Json ok(const std::string& cmd, const json::Json& args = json::Json::object()) {
    auto answer = zarvo.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json::Json());
  }
  // The error text; fails the test on an answer that is not an error.
  std::string error(const std::string& cmd, const json::Json& args = json::Json::object()) {
    auto answer = zarvo.call(cmd, args);
    EXPECT_TRUE(answer.contains("error")) << cmd << ": " << answer.dump();
    return answer.value("error", std::string());
  }

  TempDir home;
  BridgeProcess zarvo{home.path()};
};

}  // namespace zarvo::testing
