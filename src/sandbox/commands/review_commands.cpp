#include "sandbox/commands/review_commands.h"

#include "framework/blocking_command.h"
#include "framework/managed_state.h"
#include "sandbox/code_mode/code_mode_catalog.h"
#include "sandbox/code_mode/code_mode_loading.h"
#include "sandbox/code_mode/code_mode_search.h"
#include "sandbox/execute/write_back/write_back_decisions.h"
#include "util/text.h"

namespace zarvo::sandbox {

struct BuildCatalogInput {
  std::optional<std::string> assistant_id;
};

}  // namespace zarvo::sandbox

namespace zarvo::json {
template <>
struct Record<sandbox::BuildCatalogInput> {
  using T = sandbox::BuildCatalogInput;
  static constexpr auto layout = record<T>("SandboxBuildMcpCodeModeCatalogInput", field("assistantId", &T::assistant_id));
};
}  // namespace zarvo::json

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;
using framework::CommandResult;
using framework::Invocation;

std::expected<std::filesystem::path, std::string> data_dir(const Invocation& call) {
  auto dir = call.app->app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return dir;
}

std::shared_ptr<api::McpServerAccess> mcp_servers(const Invocation& call) {
  return call.app->state().get<api::McpServerAccess>();
}

// A review operation on the audit store of the data folder.
template <class Input, class Op>
CommandResult review(Invocation& call, Op op) {
  return framework::answer_blocking_with<Input>(call, "input", [dir = data_dir(call), op](Input& input) {
    using Result = decltype(op(std::filesystem::path(), input));
    if (!dir) return Result(std::unexpected(dir.error()));
    return op(*dir, input);
  });
}

// A catalogue command: the assistant's catalogue loaded, then `run` on it.
template <class Input, class Run>
CommandResult with_assistant_catalog(Invocation& call, Run run) {
  return framework::answer_blocking_with<Input>(
      call, "input", [dir = data_dir(call), mcp = mcp_servers(call), run](Input& input) {
        using Result = std::expected<decltype(run(ai::McpCodeModeCatalog{}, input)), std::string>;
        if (!dir) return Result(std::unexpected(dir.error()));
        auto catalog = load_assistant_code_mode_catalog(*dir, mcp, input.assistant_id.value_or(""));
        if (!catalog) return Result(std::unexpected(catalog.error()));
        return Result(run(*catalog, input));
      });
}

CommandResult build_catalog(Invocation& call) {
  framework::ArgReader args(call);
  auto input = args.optional<BuildCatalogInput>("input");
  if (!args) return args.failure();
  const std::string assistant(input && input->assistant_id ? util::trim_unicode(*input->assistant_id)
                                                           : std::string_view());
  auto dir = data_dir(call);
  auto mcp = mcp_servers(call);
  return framework::answer_blocking(call, [dir, mcp, assistant]() -> std::expected<ai::McpCodeModeCatalog, std::string> {
    if (!assistant.empty()) {
      if (!dir) return std::unexpected(dir.error());
      return load_assistant_code_mode_catalog(*dir, mcp, assistant);
    }
    if (!mcp) return ai::McpCodeModeCatalog{};
    auto tools = mcp->list_tools();
    if (!tools) return std::unexpected(tools.error());
    std::map<std::string, std::string> names;
    for (const auto& tool : *tools) {
      if (names.contains(tool.server_id)) continue;
      if (auto entry = mcp->server(tool.server_id)) names[tool.server_id] = entry->name;
    }
    return api::build_code_mode_catalog_without_assistant(*tools, names);
  });
}

}  // namespace

void register_sandbox_review_commands(framework::CommandRouter& router) {
  using framework::CommandKind;
  router.route("sandbox_apply_write_back_requests_command", CommandKind::Async, [](Invocation& call) {
    return review<SandboxApplyWriteBackInput>(call, &apply_write_back_requests);
  });
  router.route("sandbox_reject_write_back_requests_command", CommandKind::Async, [](Invocation& call) {
    return review<SandboxApplyWriteBackInput>(call, &reject_write_back_requests);
  });
  router.route("sandbox_get_write_back_request_content_command", CommandKind::Async, [](Invocation& call) {
    return review<SandboxWriteBackReviewContentInput>(call, &get_write_back_request_content);
  });
  router.route("sandbox_build_mcp_code_mode_catalog", CommandKind::Async, build_catalog);
  router.route("sandbox_search_tools", CommandKind::Async, [](Invocation& call) {
    return with_assistant_catalog<ai::McpCodeModeSearchInput>(call, &search_code_mode_bindings);
  });
  router.route("sandbox_get_tools", CommandKind::Async, [](Invocation& call) {
    return with_assistant_catalog<ai::McpCodeModeGetToolsInput>(call, &run_sandbox_get_tools_tool);
  });
}

}  // namespace zarvo::sandbox
