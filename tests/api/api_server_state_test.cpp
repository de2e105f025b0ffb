// Starting the server again on its own port may wait for the old listener to
// be gone (a child being spawned holds a copy of it for a moment). That wait
// must not hold up the questions asked meanwhile, nor the end of the process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <expected>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "api/api_http_server.h"
#include "api/api_router.h"
#include "api/api_server_state.h"
#include "http_probe.h"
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
// until `release` is called.
class DescriptorHolder {
 public:
  DescriptorHolder() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[1]);
      char byte;
      while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ends[0]);
    release_end_ = ends[1];
  }
  ~DescriptorHolder() { release(); }
  bool holding() const { return pid_ > 0; }
  // The child lets go of its copies and is reaped.
  void release() {
    if (release_end_ >= 0) ::close(std::exchange(release_end_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_end_ = -1;
};

class ApiServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.config->config = ApiServerConfig{true, free_port(), std::nullopt};
    auto started = start_api_server(state_, app_.app);
    ASSERT_TRUE(started) << started.error();
  }
  // Restarts on another thread while a child holds the listener; returns
  // once the old server is out of its slot, the restart being left to wait
  // for the port until the child is released. A question that waited for
  // the bind would find the restart done (it fails once its grace is out).
  std::future<std::expected<void, std::string>> restart_behind_a_child() {
    holder_.emplace();
    EXPECT_TRUE(holder_->holding());
    auto restarted = std::async(std::launch::async, [this] { return start_api_server(state_, app_.app); });
    const auto deadline = Clock::now() + 10s;
    while (api_server_is_running(state_) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return restarted;
  }
  void TearDown() override {
    holder_.reset();
    shutdown_api_servers(state_);
  }

  providers::TestApp app_;
  ApiServerState state_;
  std::optional<DescriptorHolder> holder_;
};

TEST_F(ApiServerRestart, AskingWhetherItRunsDoesNotWaitForTheRestartsBind) {
  auto restarted = restart_behind_a_child();
  EXPECT_FALSE(api_server_is_running(state_)) << "the old server is out of the slot while the new one binds";
  ASSERT_EQ(restarted.wait_for(0s), std::future_status::timeout) << "the question waited for the bind";
  holder_->release();
  auto result = restarted.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(api_server_is_running(state_));
}

TEST_F(ApiServerRestart, TheEndOfTheProcessDoesNotWaitAndARestartBoundAfterItClosesItsServer) {
  auto restarted = restart_behind_a_child();
  shutdown_api_servers(state_);
  ASSERT_EQ(restarted.wait_for(0s), std::future_status::timeout) << "the end of the process waited for the bind";
  holder_->release();
  auto result = restarted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "API server is shutting down");
  EXPECT_FALSE(api_server_is_running(state_));
  auto again = ApiHttpServer::start(std::make_shared<ApiRouterState>(), state_.config->config.port);
  ASSERT_TRUE(again) << "the closed restart still holds the port: " << again.error();
  (*again)->stop_accepting();
  EXPECT_FALSE(start_api_server(state_, app_.app)) << "nothing starts once the process has ended its servers";
}

// A kept-alive connection opened under a key never serves again once the
// server is stopped, its key is changed or removed: it is closed at once,
// not at the end of its idle time.
TEST(ApiServerStop, AConnectionKeptAliveServesNoMoreOnceTheServerIsStoppedOrReKeyed) {
  providers::TestApp app;
  ApiServerState state;
  const auto port = free_port();
  auto agents = [](const std::string& key) {
    return "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n\r\n";
  };
  auto restart_with = [&](std::optional<std::string> key) {
    state.config->config = ApiServerConfig{true, port, std::move(key)};
    return start_api_server(state, app.app);
  };
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"stopped", [&] { stop_api_server(state); }},
      {"a new key", [&] { ASSERT_TRUE(restart_with("key-two")); }},
      {"no key", [&] { ASSERT_TRUE(restart_with(std::nullopt)); }},
  };
  for (const auto& [what, change] : changes) {
    auto started = restart_with("key-one");
    ASSERT_TRUE(started) << started.error();
    zarvo::testing::RawConnection kept(port, agents("key-one"));
    ASSERT_TRUE(kept.connected());
    ASSERT_TRUE(kept.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 200 OK\r\n")) << what << ": " << kept.read_some(0ms);
    change();
    EXPECT_TRUE(kept.peer_closed_within(10s)) << what << ": the old connection is closed";
  }
  shutdown_api_servers(state);
}

}  // namespace
}  // namespace zarvo::api
