#pragma once
// The steps every "mcp" command shares: read the arguments, find the
// plugin's state, turn the outcome into the command's answer.
#include <expected>
#include <memory>
#include <string>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/command.h"
#include "framework/command_router.h"
#include "framework/managed_state.h"
#include "json/json.h"

namespace zarvo::mcp {

template <class State>
std::shared_ptr<State> state_of(const framework::Invocation& call) {
  return call.app ? call.app->state().template get<State>() : nullptr;
}

inline framework::CommandResult no_state() { return framework::fail("MCP plugin state is not available"); }

// Routes a command that waits on an outsider (an MCP server, a sign-in
// server) to the plugin's own pool: the shared workers stay free for every
// other command however long the outsider takes.
void route_off_shared_pool(framework::CommandRouter& commands, std::string_view name, framework::Handler handler);

// Fails with the argument error, or without the state; otherwise the work's answer.
template <class State, class Work>
framework::CommandResult with_state(const framework::Invocation& call, framework::ArgReader& args, Work&& work) {
  if (!args) return args.failure();
  auto state = state_of<State>(call);
  if (!state) return no_state();
  return work(state);
}

inline framework::CommandResult answer(const std::expected<json::Json, std::string>& result) {
  if (!result) return framework::fail(result.error());
  return framework::ok_json(*result);
}
inline framework::CommandResult answer(const std::expected<void, std::string>& result) {
  if (!result) return framework::fail(result.error());
  return framework::ok_null();
}
inline framework::CommandResult answer(const std::expected<std::string, std::string>& result) {
  if (!result) return framework::fail(result.error());
  return framework::ok_value(*result);
}

}  // namespace zarvo::mcp
