#include "agent_sdk/codex/codex_client.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "agent_sdk/codex/codex_discovery.h"

namespace zarvo::agent_sdk::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 17> UNIX_VARIABLES = {
    "HOME",          "USER",    "LOGNAME",   "TMPDIR",        "TMP",     "TEMP",    "LANG",   "LC_ALL",  "SHELL",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "VOLTA_HOME", "PNPM_HOME", "ASDF_DIR", "MISE_DATA_DIR", "FNM_DIR", "NVM_DIR"};
constexpr std::array<const char*, 12> WINDOWS_VARIABLES = {
    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP",         "TMP",              "SystemRoot",
    "WINDIR",      "COMSPEC", "PATHEXT",      "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

void copy_env_if_set(ChildEnv& env, const char* name) {
  if (auto value = env_text(name)) set_child_env(env, name, std::move(*value));
}

}  // namespace

std::chrono::milliseconds codex_request_timeout() {
  if (auto text = env_text("ZARVO_CODEX_REQUEST_TIMEOUT_MS")) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(60'000);
}

std::expected<std::shared_ptr<CodexClient>, std::string> spawn_codex_client() {
  fs::path executable;
  if (auto configured = env_text("ZARVO_CODEX_BIN")) executable = *configured;
  else executable = find_codex_executable("codex").value_or(fs::path("codex"));
  const std::string child_path = codex_child_path(executable);
  auto home = resolve_codex_home();
  if (!home) return std::unexpected(home.error());
  std::error_code ec;
  fs::create_directories(*home, ec);
  if (ec) return std::unexpected(fmt::format("failed to create Codex home {}: {}", home->string(), ec.message()));

  // Nothing of ours is inherited: API keys and proxy settings stay here.
  ChildEnv env;
  set_child_env(env, "CODEX_HOME", home->string());
  for (const char* name : UNIX_VARIABLES) copy_env_if_set(env, name);
  set_node_manager_env(env);
  set_child_env(env, "PATH", child_path);
  for (const char* name : WINDOWS_VARIABLES) copy_env_if_set(env, name);
  if (!env_text("HOME")) {
    if (auto profile = env_text("USERPROFILE")) set_child_env(env, "HOME", *profile);
  }

  auto child = util::PipedChild::start({{executable.string(), "app-server", "--stdio"}, std::move(env)});
  if (!child) return std::unexpected(fmt::format("failed to spawn Codex app-server at {}: {}", executable.string(), child.error()));
  ::fcntl((*child)->stdin_fd(), F_SETFL, ::fcntl((*child)->stdin_fd(), F_GETFL) | O_NONBLOCK);

  auto client = std::make_shared<CodexClient>();
  client->request_timeout = codex_request_timeout();
  const int out = (*child)->release_stdout();
  const int err = (*child)->release_stderr();
  client->child = std::move(*child);
  // The readers hold the parts they need, not the client: they end with the
  // pipes, whoever still holds the client.
  std::thread(read_codex_stdout, out, client->pending, client->events, client->closed, client->asked).detach();
  std::thread(read_codex_stderr, err).detach();
  return client;
}

std::expected<void, std::string> initialize_codex_client(CodexClient& client, Deadline deadline) {
  const json::Json params = {
      {"clientInfo", {{"name", "zarvo"}, {"title", "Zarvo"}, {"version", "0.0.0"}}},
      {"capabilities", {{"experimentalApi", true}}},
  };
  if (auto answered = send_codex_request(client, "initialize", params, deadline); !answered) {
    return std::unexpected(answered.error());
  }
  return write_codex_message(client, {{"method", "initialized"}});
}

std::expected<std::shared_ptr<CodexClient>, std::string> ensure_codex_client(AgentSdkState& state, Deadline deadline) {
  std::unique_lock lock(state.client_mutex, std::defer_lock);
  if (deadline) {
    if (!lock.try_lock_until(*deadline)) {
      return std::unexpected(std::string("Codex app-server is still starting; gave up waiting for it"));
    }
  } else {
    lock.lock();
  }
  if (state.client && !state.client->closed->load() && !state.client->exited()) return state.client;
  auto started = spawn_codex_client();
  if (!started) return std::unexpected(started.error());
  // On failure the new client is released here, which stops its child.
  if (auto initialized = initialize_codex_client(**started, deadline); !initialized) {
    return std::unexpected(initialized.error());
  }
  // The replaced client stops its child once its last holder lets go.
  state.client = std::move(*started);
  return state.client;
}

CodexReply codex_request(AgentSdkState& state, std::string_view method, const json::Json& params, Deadline deadline) {
  auto client = ensure_codex_client(state, deadline);
  if (!client) return std::unexpected(client.error());
  return send_codex_request(**client, method, params, deadline);
}

std::expected<void, std::string> codex_respond(AgentSdkState& state, std::int64_t id, const json::Json& result) {
  auto client = ensure_codex_client(state);
  if (!client) return std::unexpected(client.error());
  {
    std::lock_guard lock((*client)->asked->mutex);
    (*client)->asked->params.erase(id);
  }
  return write_codex_message(**client, {{"id", id}, {"result", result}});
}

void shutdown_codex_client(AgentSdkState& state) {
  std::shared_ptr<CodexClient> last;
  {
    std::lock_guard lock(state.client_mutex);
    last = std::move(state.client);
  }
  last.reset();
  util::join_stopping_children();
}

}  // namespace zarvo::agent_sdk::codex
