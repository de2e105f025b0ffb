#pragma once
// Commands sent through the application's dispatcher as the page's main
// window sends them, and the two ways a test reads the answer.
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/application.h"
#include "json/json.h"

namespace zarvo::testing {

// Lets the main window call each of `names` and gives each an async row:
// a subsystem's registration only sets the handlers of rows that exist, as
// the application's full command list would have made them.
template <class Names>
void declare_main_window_commands(framework::Application& app, const Names& names) {
  for (std::string_view name : names) {
    app.acl().define(name);
    app.acl().grant("main", name);
    app.router().route(name, framework::CommandKind::Async,
                       [](framework::Invocation&) { return framework::fail("not registered"); });
  }
}
inline void declare_main_window_commands(framework::Application& app, std::initializer_list<std::string_view> names) {
  declare_main_window_commands<std::initializer_list<std::string_view>>(app, names);
}

// The answer comes through the future, from whichever thread answers; the
// promise is shared so that a test that stops waiting leaves it valid.
inline std::future<framework::CommandResult> dispatch_command(framework::Application& app, std::string command,
                                                              json::Json args, std::string window = "main") {
  auto answer = std::make_shared<std::promise<framework::CommandResult>>();
  auto future = answer->get_future();
  framework::Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  invocation.window = std::move(window);
  app.dispatch(std::move(invocation), [answer](framework::CommandResult r) { answer->set_value(std::move(r)); });
  return future;
}

// {"ok": the answer's JSON} or {"error": its text}.
inline json::Json ok_or_error(const framework::CommandResult& result) {
  if (!result) return json::Json{{"error", result.error()}};
  return json::Json{{"ok", json::Json::parse(result->text)}};
}

}  // namespace zarvo::testing
