/*
 * Binds command names to the operations behind them, so that each handler only reads arguments,
 * calls one operation and shapes its answer. Commands that wait on a sign-in server go to a
 * separate pool, and the others are routed as asynchronous commands. A handler makes its reads
 * first and tests the reader afterwards, because the reader keeps a failed read for later; the
 * values may be used only after that test. Operations that already produce JSON are passed on as
 * raw text, the rest go through the shared answer helpers.
 */
#include "mcp/mcp_commands.h"

#include "framework/app_handle.h"
#include "framework/args.h"
#include "mcp/mcp_command_support.h"
#include "mcp/env_secrets.h"
#include "mcp/mcp_plugin.h"
#include "mcp/mcpb_installer.h"
#include "mcp/oauth_flow.h"
#include "mcp/runtime_detection.h"
#include "mcp/runtime_resolver.h"
#include "mcp/secrets_migration.h"

namespace zarvo::mcp {

namespace {

using framework::ArgReader;
using framework::CommandKind;
using framework::CommandResult;
using framework::Invocation;

using Registry = std::shared_ptr<MCPServerState>;

}  // namespace

void register_oauth_and_secret_commands(framework::CommandRouter& commands) {
  // Discovery, registration, the token exchange and refresh wait on the sign-in server.
  route_off_shared_pool(commands, "oauth_start", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    // The lambda may capture locals by reference because with_state runs it before returning. It
    // also tests the reader first, which is why no check stands here.
    return with_state<MCPServerState>(call, a, [&](const Registry& r) { return answer(oauth_start(*r, server_id)); });
  });
  route_off_shared_pool(commands, "oauth_finish", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    auto code = a.required<std::string>("code");
    // An absent csrfToken is no argument error; it reaches oauth_finish as an empty optional.
    auto csrf = a.optional<std::string>("csrfToken");
    return with_state<MCPServerState>(call, a, [&](const Registry& r) {
      return answer(oauth_finish(call.app, *r, server_id, code, csrf));
    });
  });
  route_off_shared_pool(commands, "validate_oauth_credentials", [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    return with_state<MCPServerState>(call, a, [&](const Registry& r) -> CommandResult {
      // A verdict, whatever it says, is a successful answer with its own text. The command fails
      // only when no verdict could be reached.
      auto verdict = validate_oauth_credentials(*r, server_id);
      if (!verdict) return framework::fail(verdict.error());
      return framework::RawJson{validation_answer_text(*verdict)};
    });
  });
  commands.route("has_oauth_credentials", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    // This handler needs no plugin state, so it tests the reader itself instead of going through
    // with_state.
    if (!a) return a.failure();
    return framework::ok_value(has_oauth_credentials(server_id));
  });
  commands.route("forget_oauth_credentials", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    if (!a) return a.failure();
    return answer(forget_server_oauth_credentials(server_id));
  });
  commands.route("clear_env_secret", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    auto key = a.required<std::string>("key");
    if (!a) return a.failure();
    return answer(delete_env_secret(server_id, key));
  });
  commands.route("get_env_secret_metadata", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto server_id = a.required<std::string>("serverId");
    auto key = a.required<std::string>("key");
    if (!a) return a.failure();
    return framework::RawJson{env_secret_metadata_json(server_id, key)};
  });
  commands.route("migrate_mcp_secrets_to_keychain", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto servers = a.required<json::Json>("servers");
    // The type is checked only after a successful read. A missing argument therefore keeps the
    // reader's own message, and a value such as {} is refused as not being a sequence.
    if (a && !servers.is_array()) {
      return framework::fail(framework::invalid_args("servers", call.command,
                                                     json::invalid_type(servers, "a sequence")));
    }
    if (!a) return a.failure();
    return answer(migrate_mcp_secrets_to_keychain(std::move(servers)));
  });
}

void register_runtime_commands(framework::CommandRouter& commands) {
  commands.route("resolve_runtime_command", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto command = a.required<std::string>("command");
    if (!a) return a.failure();
    auto path = resolve_runtime_path(command);
    // The resolver's error is an object, so its display text is what the caller receives.
    if (!path) return framework::fail(path.error().display());
    return framework::ok_value(*path);
  });
  commands.route("smart_resolve_runtime", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto command = a.required<std::string>("command");
    if (!a) return a.failure();
    auto path = resolve_runtime_path(command);
    // An unresolved command is answered with its own text. For an unknown "foo" this command
    // succeeds with "foo", where resolve_runtime_command fails.
    return framework::ok_value(path ? *path : command);
  });
  commands.route("get_available_runtimes", CommandKind::Async, [](Invocation&) -> CommandResult {
    // The command takes no arguments, so there is no reader to test and no failure to answer.
    return framework::RawJson{runtime_infos_json(detect_available_runtimes())};
  });
  commands.route("resolve_runtime_diagnostics", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto command = a.required<std::string>("command");
    if (!a) return a.failure();
    return framework::RawJson{runtime_diagnostics_text(resolve_runtime_diagnostics(command))};
  });
}

void register_bundle_commands(framework::CommandRouter& commands) {
  commands.route("get_mcpb_manifest", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto file_path = a.required<std::string>("filePath");
    if (!a) return a.failure();
    auto manifest = get_mcpb_manifest(*call.app, file_path);
    if (!manifest) return framework::fail(manifest.error());
    return framework::RawJson{mcpb_manifest_to_json(*manifest)};
  });
  commands.route("install_mcpb_from_file", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto file_path = a.required<std::string>("filePath");
    auto user_config = a.optional<json::Json>("userConfig");
    // The setting may be left out altogether; only one that is present and not an object is
    // refused. The test on the reader comes first so that an earlier read failure is the one
    // reported.
    if (a && user_config && !user_config->is_object()) {
      return framework::fail(
          framework::invalid_args("userConfig", call.command, json::invalid_type(*user_config, "a map")));
    }
    if (!a) return a.failure();
    // The configuration is moved on as an optional, so the installer can tell a missing one from
    // an empty object.
    return answer(install_mcpb_from_file(*call.app, file_path, std::move(user_config)));
  });
  commands.route("uninstall_mcpb", CommandKind::Async, [](Invocation& call) -> CommandResult {
    ArgReader a(call);
    auto extension_id = a.required<std::string>("extensionId");
    if (!a) return a.failure();
    return answer(uninstall_mcpb(*call.app, extension_id));
  });
}

}  // namespace zarvo::mcp
