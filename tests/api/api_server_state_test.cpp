// Starting the server again on its own port may wait for the old listener to
// be gone (a child being spawned holds a copy of it for a moment). That wait
// must not hold up the questions asked meanwhile, nor the end of the process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <future>
#include <string>
#include <thread>

#include "api/api_http_server.h"
#include "api/api_router.h"
#include "api/api_server_state.h"
#include "../providers/provider_test_app.h"

namespace zarvo::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port nothing listens on, free once this returns.
std::uint16_t free_port() {
  auto probe = ApiHttpServer::start(std::make_shared<ApiRouterState>(), 0);
  EXPECT_TRUE(probe) << probe.error();
  const auto port = (*probe)->port();
  (*probe)->stop_accepting();
  return port;
}

// A child that keeps its copy of every open descriptor, the listener's too,
// for `hold`.
pid_t hold_descriptors(std::chrono::milliseconds hold) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(hold).count()));
    ::_exit(0);
  }
  return child;
}

class ApiServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.config->config = ApiServerConfig{true, free_port(), std::nullopt};
    auto started = start_api_server(state_, app_.app);
    ASSERT_TRUE(started) << started.error();
  }
  // Restarts on another thread while a child holds the listener; returns
  // once the restart is waiting for the port.
  std::future<std::expected<void, std::string>> restart_behind_a_child() {
    child_ = hold_descriptors(700ms);
    EXPECT_GE(child_, 0);
    auto restarted = std::async(std::launch::async, [this] { return start_api_server(state_, app_.app); });
    std::this_thread::sleep_for(150ms);
    return restarted;
  }
  void TearDown() override {
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    shutdown_api_servers(state_);
  }

  providers::TestApp app_;
  ApiServerState state_;
  pid_t child_ = -1;
};

TEST_F(ApiServerRestart, AskingWhetherItRunsDoesNotWaitForTheRestartsBind) {
  auto restarted = restart_behind_a_child();
  const auto asked = Clock::now();
  EXPECT_FALSE(api_server_is_running(state_)) << "the old server is out of the slot while the new one binds";
  EXPECT_LT(Clock::now() - asked, 100ms);
  ASSERT_EQ(restarted.wait_for(0s), std::future_status::timeout) << "the restart did not wait: the case is not shown";
  auto result = restarted.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(api_server_is_running(state_));
}

TEST_F(ApiServerRestart, TheEndOfTheProcessDoesNotWaitAndARestartBoundAfterItClosesItsServer) {
  auto restarted = restart_behind_a_child();
  const auto ended = Clock::now();
  shutdown_api_servers(state_);
  EXPECT_LT(Clock::now() - ended, 300ms);
  ASSERT_EQ(restarted.wait_for(0s), std::future_status::timeout) << "the restart did not wait: the case is not shown";
  auto result = restarted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "API server is shutting down");
  EXPECT_FALSE(api_server_is_running(state_));
  auto again = ApiHttpServer::start(std::make_shared<ApiRouterState>(), state_.config->config.port);
  ASSERT_TRUE(again) << "the closed restart still holds the port: " << again.error();
  (*again)->stop_accepting();
  EXPECT_FALSE(start_api_server(state_, app_.app)) << "nothing starts once the process has ended its servers";
}

}  // namespace
}  // namespace zarvo::api
