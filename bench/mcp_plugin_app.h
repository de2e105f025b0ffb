#pragma once
// An application running the MCP plugin, for the benchmarks that measure
// calls through it: commands sent as the page sends them, and a stdio server
// added and connected until it is ready.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "framework/application.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_plugin.h"

namespace zarvo::bench {

class McpPluginApp {
 public:
  explicit McpPluginApp(const std::string& identifier) : app_(framework::AppConfig{identifier, "Zarvo", "0"}, 0, 0) {
    app_.add_plugin(mcp::build_mcp_plugin());
    app_.start({});
  }
  ~McpPluginApp() { (void)call("remove_all_servers", json::Json::object()); }
  McpPluginApp(const McpPluginApp&) = delete;
  McpPluginApp& operator=(const McpPluginApp&) = delete;

  std::future<framework::CommandResult> post(const std::string& command, json::Json args) {
    auto answer = std::make_shared<std::promise<framework::CommandResult>>();
    auto future = answer->get_future();
    framework::Invocation invocation;
    invocation.command = "plugin:mcp|" + command;
    invocation.args = std::move(args);
    invocation.window = "main";
    app_.dispatch(std::move(invocation), [answer](framework::CommandResult r) { answer->set_value(std::move(r)); });
    return future;
  }
  framework::CommandResult call(const std::string& command, json::Json args) {
    return post(command, std::move(args)).get();
  }

  // Adds the stdio server `command args` under `id` and waits (at most 30 s)
  // until it is ready.
  bool add_and_connect(const std::string& id, const std::string& command, json::Json args, json::Json env) {
    json::Json server{{"id", id},       {"name", id},           {"type", "stdio"},      {"command", command},
                      {"args", args},   {"env", env},           {"connected", false},   {"enabled", true},
                      {"version", ""}};
    if (!call("add_mcp_server", json::Json{{"server", server}})) return false;
    if (!call("connect_server", json::Json{{"serverId", id}})) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ready = call("is_server_ready", json::Json{{"serverId", id}});
      if (ready && ready->text == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  framework::AppHandle& handle() { return app_.handle(); }

 private:
  framework::Application app_;
};

}  // namespace zarvo::bench
