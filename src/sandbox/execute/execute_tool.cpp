#include "sandbox/execute/execute_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/app_adapters/tool_names.h"
#include "json/record.h"
#include "sandbox/code_mode/code_mode_catalog.h"
#include "sandbox/code_mode/code_mode_loading.h"
#include "sandbox/execute/execute.h"
#include "sandbox/execute/result.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace core = commands::agent::core;

namespace {

std::string join_names(const std::vector<std::string>& names, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}{}{}{}", i ? ", " : "", quote, names[i], quote);
  return out;
}

struct CallInput {
  SandboxExecuteInput input;
  std::optional<api::SandboxPolicyOverride> narrowing;
};

// The call's arguments as the sandbox reads them, or the text that refuses
// them. Read the same way before the run asks the user and when the call
// runs, so a call that cannot run is refused at once, never after an approval.
std::expected<CallInput, std::string> read_call_input(const json::Json& arguments, bool bash) {
  auto invalid = [&](const std::string& why) {
    return std::unexpected(fmt::format("Invalid {} input: {}", bash ? "zarvo_bash" : "execute", why));
  };
  auto input = json::read<SandboxExecuteInput>(arguments);
  if (!input) {
    // The shell tool offers its script as "script": the missing field is
    // named as the model was shown it.
    std::string why = input.error();
    if (bash && why == "missing field `code`") why = "missing field `script`";
    return invalid(why);
  }
  CallInput out{std::move(*input), std::nullopt};
  // The model's override may only narrow the run's policy.
  if (out.input.policy_override && !out.input.policy_override->is_null()) {
    auto read = json::read<api::SandboxPolicyOverride>(*out.input.policy_override);
    if (!read) return invalid(read.error());
    out.narrowing = std::move(*read);
  }
  return out;
}

// The loaded names that say something: trimmed, blanks dropped.
std::vector<std::string> named_bindings(const std::vector<std::string>& loaded) {
  std::vector<std::string> names;
  for (const auto& name : loaded) {
    if (auto trimmed = util::trim_unicode(name); !trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

core::NativeToolResult run_sandbox_tool(const framework::AppHandle& app, core::NativeToolInvocation& call,
                                        std::string_view mode) {
  auto fail = [&](const std::string& message) { return core::tool_error_result(call.call_id, call.tool_name, message); };
  const bool bash = mode == "bash";
  auto read = read_call_input(call.arguments, bash);
  if (!read) return fail(read.error());
  auto input = std::optional<SandboxExecuteInput>(std::move(read->input));
  std::optional<api::SandboxPolicyOverride> narrowing = std::move(read->narrowing);
  // Whose run this is comes from the run, never from the arguments: the
  // context's assistant, else its conversation's (one that cannot be read
  // counts as none, and the default policy applies).
  std::optional<std::string> assistant_id = call.context.assistant_id;
  if (!assistant_id && call.context.conversation_id) {
    if (auto found = core::lookup_conversation_assistant_id(*call.context.conversation_id)) assistant_id = *found;
  }
  input->policy.reset();
  input->policy_override.reset();
  input->execution_id.reset();
  input->assistant_id = assistant_id;
  input->conversation_id = call.context.conversation_id ? call.context.conversation_id : call.executor.conversation_id;

  commands::ai::McpCodeModeCatalog catalog;
  if (bash) {
    input->mode = "bash";
    input->loaded_tools.clear();
  } else {
    auto resolved = resolve_code_mode_catalog(call.executor, call.context);
    if (!resolved) return fail(resolved.error());
    catalog = std::move(*resolved);
    // A name the assistant's catalogue does not hold is unknown: no earlier
    // get-tools call could load it, so saying it awaits loading would only
    // send the model round a loop.
    if (const auto names = named_bindings(input->loaded_tools); !names.empty()) {
      if (auto known = mark_loaded_code_mode_bindings(catalog, names); !known) return fail(known.error());
    }
    if (!input->loaded_tools.empty() && call.context.tool_execution_id) {
      auto unloaded =
          load_unloaded_tool_names(*call.context.tool_execution_id, input->loaded_tools, catalog_binding_names(catalog));
      if (!unloaded) return fail(unloaded.error());
      if (!unloaded->empty()) {
        return fail(fmt::format(
            "MCP bindings are available but not loaded in this conversation: {}. Call zarvo_node_sandbox_get_tools "
            "with names [{}] and include_output_types: true first, then pass its executeLoadedTools to "
            "zarvo_node_sandbox_execute.loaded_tools.",
            join_names(*unloaded, ""), join_names(*unloaded, "\"")));
      }
    }
  }

  const auto data_dir = app.app_data_dir();
  std::optional<std::filesystem::path> dir;
  if (data_dir) dir = *data_dir;
  const api::SandboxPolicy policy =
      api::resolve_tool_sandbox_policy(call.context.sandbox_policy, assistant_id, dir, narrowing);

  if (!bash && call.context.approval_granted) {
    auto marked = mark_loaded_code_mode_bindings(std::move(catalog), input->loaded_tools);
    if (!marked) return fail(marked.error());
    catalog = std::move(*marked);
  }

  SandboxExecutionServices services;
  services.app = &app;
  services.data_dir = data_dir;
  services.mcp = call.executor.mcp ? call.executor.mcp : std::make_shared<api::NoMcpServers>();
  std::optional<framework::CancellationToken> cancel;
  if (call.token) cancel = *call.token;
  auto result = run_sandbox_execution(services, policy, std::move(*input), catalog, cancel);
  if (!result) return fail(result.error());
  json::Json output = build_sandbox_tool_result(*result);
  output["content"] = json::Json::array({{{"type", "text"}, {"text", result->message}}});
  return {call.call_id, call.tool_name, std::move(output), !result->ok};
}

}  // namespace

bool sandbox_call_needs_approval(const core::AppToolExecutor& executor, const core::ToolCallContext& context,
                                 const json::Json& arguments) {
  // Arguments the call refuses (and a binding it does not know, below) need
  // no approval: the call fails on them before anything runs.
  auto input = read_call_input(core::normalize_tool_argument_aliases("zarvo_node_sandbox_execute", arguments), false);
  if (!input) return false;
  const std::vector<std::string> names = named_bindings(input->input.loaded_tools);
  if (names.empty()) return false;
  // Without its catalogue the call fails as it starts, as it does on names
  // the catalogue does not know.
  auto catalog = resolve_code_mode_catalog(executor, context);
  if (!catalog || !mark_loaded_code_mode_bindings(*catalog, names)) return false;
  if (context.tool_execution_id) {
    // A failed inspection leaves the decision to the match below.
    auto unloaded = load_unloaded_tool_names(*context.tool_execution_id, names, catalog_binding_names(*catalog));
    if (unloaded && !unloaded->empty()) return false;
  }
  const auto resolution = resolve_code_mode_bindings(*catalog, names);
  if (resolution.matches.empty()) return true;
  return std::any_of(resolution.matches.begin(), resolution.matches.end(),
                     [](const auto& binding) { return !binding.executable; });
}

void install_sandbox_execute_tool_handlers(const framework::AppHandle& app) {
  core::set_native_tool_handler("execute", [&app](core::NativeToolInvocation& call) {
    return run_sandbox_tool(app, call, "script");
  });
  core::set_native_tool_handler("zarvo_bash", [&app](core::NativeToolInvocation& call) {
    return run_sandbox_tool(app, call, "bash");
  });
}

}  // namespace zarvo::sandbox
