/*
 * Runs a whole application with the plugin inside, so tests drive it by commands and watch the
 * events it sends. Commands go through the application's dispatcher and block for the answer,
 * while a listener stores each event whose name starts with "mcp_" and wakes the waiting tests.
 * The mutex guards the event list shared by both sides. To wait for the effect of a command, take
 * the event count first, send the command, then wait from that position.
 */
#pragma once
// The "mcp" plugin in a running application, with its events collected.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/application.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_plugin.h"
#include "support/app_dispatch.h"

namespace zarvo::mcp {

using json::Json;
using namespace std::chrono_literals;

class PluginFixture : public ::testing::Test {
 protected:
  PluginFixture() : app_(framework::AppConfig{"test.mcp.connections", "Zarvo", "0"}, 4, 4) {
    app_.add_plugin(build_mcp_plugin());
    // The plugin has to be added before the start. The listener comes after it, so events sent
    // during the start are not collected.
    app_.start({});
    app_.handle().listen([this](std::string_view event, std::string_view payload) {
      if (!event.starts_with("mcp_")) return;
      {
        // The inner block ends the lock before the notify, so a woken waiter can take the mutex at
        // once.
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), *json::parse(payload));
      }
      wake_.notify_all();
    });
  }
  ~PluginFixture() override { (void)call("remove_all_servers", Json::object()); }

  // Waits without a time limit; use call_within where an answer may not come.
  framework::CommandResult call(const std::string& command, Json args) {
    return zarvo::testing::dispatch_command(app_, "plugin:mcp|" + command, std::move(args)).get();
  }
  // The answer if it comes within `limit`; a late answer is dropped.
  std::optional<framework::CommandResult> call_within(const std::string& command, Json args,
                                                      std::chrono::milliseconds limit) {
    auto future = zarvo::testing::dispatch_command(app_, "plugin:mcp|" + command, std::move(args));
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  Json call_ok(const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    // A failure is recorded but doesn't end the test, and the caller then gets a null Json. ASSERT
    // can't be used in a function that returns a value.
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
    return r ? *json::parse(r->text) : Json();
  }

  // The first event named `name` after position `from` that `match` accepts.
  std::optional<Json> wait_event(const std::string& name, std::function<bool(const Json&)> match, std::size_t from = 0,
                                 std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The check runs once before any waiting, so an event that is already stored is found at once.
    // It calls `match` with the mutex held: a `match` that calls event_count or wait_event would
    // deadlock.
    wake_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].first == name && match(events_[i].second)) {
          found = events_[i].second;
          return true;
        }
      return false;
    });
    return found;
  }
  // Until the call has been sent to its server.
  void wait_in_flight(const std::string& call_id) {
    auto table = app_.handle().state().get<McpConnections>();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Locked anew for each look and released before the yield, so the plugin can take the
        // mutex and make progress.
        std::lock_guard lock(table->mutex);
        auto it = table->calls.find(call_id);
        if (it != table->calls.end() && it->second.request_id) return;
      }
      std::this_thread::yield();
    }
    // FAIL leaves only this function; the calling test runs on.
    FAIL() << "call " << call_id << " never started";
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  void add_server(const std::string& id, Json env = Json::array()) {
    // With -u Python doesn't buffer its output, so replies reach the pipe immediately.
    add_stdio_server(id, "python3", Json::array({"-u", ZARVO_FAKE_MCP_SERVER}), std::move(env));
  }
  void add_stdio_server(const std::string& id, const std::string& command, Json args, Json env = Json::array()) {
    call_ok("add_mcp_server", Json{{"server", {{"id", id}, {"name", "New MCP Server"}, {"type", "stdio"},
                                               {"command", command}, {"args", args},
                                               {"env", env}, {"connected", true}, {"enabled", true}, {"version", ""}}}});
  }
  void connect(const std::string& id) {
    // Taken before the command, so a state event from an earlier connection can't match and one
    // sent before the command returns isn't missed.
    const auto from = event_count();
    call_ok("connect_server", Json{{"serverId", id}});
    auto state = wait_event("mcp_server_state", [&](const Json& p) {
      // Accepts the first state that is no longer connecting, whether it succeeded or failed, so a
      // failure shows at once and not after the 15 s limit.
      return p["server_id"] == id && !p["connecting"].get<bool>();
    }, from);
    ASSERT_TRUE(state);
    ASSERT_TRUE((*state)["connected"].get<bool>()) << state->dump();
  }

  // The application goes first: its last tasks (a connection attempt that
  // was ended) still send events to the listener below.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<std::string, Json>> events_;
  framework::Application app_;
};

}  // namespace zarvo::mcp
