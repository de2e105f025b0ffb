/*
 * Connects four named commands to the run-time tool registries in core. Each handler that takes
 * arguments reads them through an ArgReader, checks the reader once after the last read, and only
 * then calls core, so a bad argument changes nothing. Success is answered with null.
 */
#include "commands/agent/mod/agent_tool_commands.h"

#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "commands/agent/core/app_adapters/tool_search.h"
#include "framework/args.h"
#include "json/record.h"

namespace zarvo::commands::agent::mod {

namespace {

// The argument of `resolve_tool_search`: both keys exactly so spelled.
struct ToolSearchResultArgs {
  std::string request_id;
  json::Json result;
};

}  // namespace
}  // namespace zarvo::commands::agent::mod

// Stands outside the command namespace because a specialization must be declared in a namespace
// that encloses its template. It also has to precede resolve_tool_search, whose argument reader
// uses it.
template <>
struct zarvo::json::Record<zarvo::commands::agent::mod::ToolSearchResultArgs> {
  using R = zarvo::commands::agent::mod::ToolSearchResultArgs;
  static constexpr auto layout =
      record<R>("ToolSearchResultArgs", field("requestId", &R::request_id), field("result", &R::result));
};

namespace zarvo::commands::agent::mod {

namespace {

framework::CommandResult set_runtime_tool_trust(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto conversation_id = a.required<std::string>("conversationId");
  auto server_id = a.required<std::string>("serverId");
  auto tool_name = a.required<std::string>("toolName");
  auto trusted = a.required<bool>("trusted");
  // One check covers all four reads; the values must not be used before it.
  if (!a) return a.failure();
  core::update_runtime_tool_trust(conversation_id, server_id, tool_name, trusted);
  return framework::ok_null();
}

framework::CommandResult clear_dynamic_tools_for_conversation(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto conversation_id = a.required<std::string>("conversationId");
  if (!a) return a.failure();
  core::clear_dynamic_tools_for_conversation(conversation_id);
  return framework::ok_null();
}

framework::CommandResult clear_dynamic_tools(framework::Invocation&) {
  core::clear_dynamic_tools();
  return framework::ok_null();
}

// Hands the page's result to the search waiting under the request id. The result is moved, so args
// is spent afterwards, and a refusal by core becomes the command's error.
framework::CommandResult resolve_tool_search(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto args = a.required<ToolSearchResultArgs>("args");
  if (!a) return a.failure();
  if (auto resolved = core::resolve_tool_search(args.request_id, std::move(args.result)); !resolved) {
    return framework::fail(resolved.error());
  }
  return framework::ok_null();
}

}  // namespace

// The strings are the names under which the handlers are called, so renaming one breaks its
// callers.
void register_agent_tool_commands(framework::CommandRouter& router) {
  router.set_handler("set_runtime_tool_trust", set_runtime_tool_trust);
  router.set_handler("clear_dynamic_tools_for_conversation", clear_dynamic_tools_for_conversation);
  router.set_handler("clear_dynamic_tools", clear_dynamic_tools);
  router.set_handler("resolve_tool_search", resolve_tool_search);
}

}  // namespace zarvo::commands::agent::mod
