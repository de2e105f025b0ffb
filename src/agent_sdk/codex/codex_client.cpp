/*
 * Runs a Codex app-server as a child process and shares one client for it among callers through
 * `AgentSdkState`. A request first gets a client: the running one, the one a start in progress
 * will give, or one from a new start on its own thread, which spawns, shakes hands, installs the
 * client and tells the waiters. `client_mutex` guards the installed client, the current start, its
 * waiters, the shut-down flag and the count of running starts; waiters are called with it
 * released. Start threads refer to the state directly, so both shutdown and the destructor wait
 * for that count to reach zero.
 */
#include "agent_sdk/codex/codex_client.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <charconv>
#include <future>
#include <thread>

#include "agent_sdk/codex/codex_discovery.h"

namespace zarvo::agent_sdk::codex {

namespace fs = std::filesystem;

namespace {

// This list and the Windows one are both tried on every platform, and names that are not set are
// skipped.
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

// The override counts only if the whole text is a positive number that fits: "1500" gives 1500 ms,
// while "1500ms", "0", "-5" or an overflowing number falls back to 60 seconds.
std::chrono::milliseconds codex_request_timeout() {
  if (auto text = env_text("ZARVO_CODEX_REQUEST_TIMEOUT_MS")) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(60'000);
}

// Gives back a client whose threads run but which has not shaken hands yet:
// `initialize_codex_client` must succeed before it is shared.
std::expected<std::shared_ptr<CodexClient>, std::string> spawn_codex_client() {
  fs::path executable;
  if (auto configured = env_text("ZARVO_CODEX_BIN")) executable = *configured;
  else executable = find_codex_executable("codex").value_or(fs::path("codex"));
  const std::string child_path = codex_child_path(executable);
  auto home = resolve_codex_home();
  if (!home) return std::unexpected(home.error());
  std::error_code ec;
  // A directory that already exists is no error here, so only a real failure ends the spawn.
  fs::create_directories(*home, ec);
  if (ec) return std::unexpected(fmt::format("failed to create Codex home {}: {}", home->string(), ec.message()));

  // Nothing of ours is inherited: API keys and proxy settings stay here.
  ChildEnv env;
  set_child_env(env, "CODEX_HOME", home->string());
  for (const char* name : UNIX_VARIABLES) copy_env_if_set(env, name);
  set_node_manager_env(env);
  set_child_env(env, "PATH", child_path);
  for (const char* name : WINDOWS_VARIABLES) copy_env_if_set(env, name);
  // Fills HOME from the Windows profile only where we have no HOME ourselves, so a HOME copied
  // above is not replaced.
  if (!env_text("HOME")) {
    if (auto profile = env_text("USERPROFILE")) set_child_env(env, "HOME", *profile);
  }

  auto child = util::PipedChild::start({{executable.string(), "app-server", "--stdio"}, std::move(env)});
  if (!child) return std::unexpected(fmt::format("failed to spawn Codex app-server at {}: {}", executable.string(), child.error()));

  auto client = std::make_shared<CodexClient>();
  client->request_timeout = codex_request_timeout();
  // The pipe is made non-blocking so that a child which stops reading cannot hold a write for
  // ever; reading the flags first keeps those already set.
  client->outbox->fd = (*child)->release_stdin();
  ::fcntl(client->outbox->fd, F_SETFL, ::fcntl(client->outbox->fd, F_GETFL) | O_NONBLOCK);
  // The pipe ends have to be taken out before `child` is moved into the client.
  const int out = (*child)->release_stdout();
  const int err = (*child)->release_stderr();
  client->child = std::move(*child);
  // The threads hold the parts they need, not the client: the readers end
  // with the pipes, the writer when the client is given up, the deadline
  // thread when no answer can come any more.
  try {
    // Passing `client` itself would let its own threads keep it alive, and dropping the last
    // outside reference would no longer end it.
    std::thread(write_codex_stdin, client->outbox, client->pending, client->request_timeout).detach();
    std::thread(read_codex_stdout, out, client->pending, client->events, client->closed, client->asked).detach();
    std::thread(read_codex_stderr, err).detach();
    std::thread(expire_codex_requests, client->pending).detach();
  } catch (const std::system_error& e) {
    // The threads started end with the pipes: giving the client up closes them.
    return std::unexpected(fmt::format("failed to start the Codex client's threads: {}", e.what()));
  }
  return client;
}

std::expected<void, std::string> initialize_codex_client(CodexClient& client, Deadline deadline) {
  const json::Json params = {
      {"clientInfo", {{"name", "zarvo"}, {"title", "Zarvo"}, {"version", "0.0.0"}}},
      {"capabilities", {{"experimentalApi", true}}},
  };
  // Only the arrival of a successful answer matters here, not its contents. The "initialized"
  // message must follow it, and carries no id because no reply is awaited.
  if (auto answered = send_codex_request(client, "initialize", params, deadline); !answered) {
    return std::unexpected(answered.error());
  }
  return write_codex_message(client, {{"method", "initialized"}});
}

namespace {

constexpr std::string_view SHUT_DOWN = "Codex client is shut down";

// A client that fails this test stays in the state until a later start succeeds and replaces it.
bool usable(const std::shared_ptr<CodexClient>& client) {
  return client && !client->closed->load() && !client->exited();
}

// The body of a start's own thread: spawn, handshake, then the client is
// installed and everyone waiting for it is told.
void run_start(AgentSdkState& state, std::shared_ptr<CodexStart> start, Deadline deadline) {
  CodexClientResult result = [&]() -> CodexClientResult {
    auto spawned = spawn_codex_client();
    if (!spawned) return spawned;
    {
      // Checking the flag and publishing the client under one lock leaves no gap: a shutdown
      // either finds the client here and gives it up, or has set the flag already and this start
      // ends.
      std::lock_guard lock(state.client_mutex);
      if (state.shut_down) return std::unexpected(std::string(SHUT_DOWN));
      // Reachable from the state while the handshake runs, so shutting down can end it.
      start->client = *spawned;
    }
    if (auto initialized = initialize_codex_client(**spawned, deadline); !initialized) {
      return std::unexpected(initialized.error());
    }
    return spawned;
  }();
  std::vector<CodexClientReady> waiters;
  std::shared_ptr<CodexClient> replaced;
  {
    std::lock_guard lock(state.client_mutex);
    // Shutdown may have come during the handshake, so the flag is checked again under the lock
    // that installs the client.
    if (result && state.shut_down) result = std::unexpected(std::string(SHUT_DOWN));
    // The replaced client stops its child once its last holder lets go.
    if (result) replaced = std::exchange(state.client, *result);
    state.starting.reset();
    start->client.reset();
    // Taken under the same lock that clears `starting`, so no caller can join a list that has
    // already been collected.
    waiters.swap(start->waiters);
  }
  replaced.reset();
  for (auto& waiter : waiters) waiter(result);
  // A client that failed its start is released here, which stops its child.
  result = std::unexpected(std::string());
  // Last use of `state`. Whoever waits for the count cannot go on, and perhaps destroy the state,
  // until this lock is released, so the notification still finds its condition variable alive.
  std::lock_guard lock(state.client_mutex);
  --state.starts_running;
  state.start_ended.notify_all();
}

}  // namespace

// Calls `on_ready` once, either on this thread before returning or later on the start's thread, so
// callers must be ready for both.
void ensure_codex_client_async(AgentSdkState& state, Deadline deadline, CodexClientReady on_ready) {
  std::shared_ptr<CodexClient> running;
  {
    std::unique_lock lock(state.client_mutex);
    if (state.shut_down) {
      lock.unlock();
      return on_ready(std::unexpected(std::string(SHUT_DOWN)));
    }
    if (usable(state.client)) {
      running = state.client;
    } else if (state.starting) {
      // A caller that joins does not change the start's deadline; its own `deadline` is not used
      // here.
      state.starting->waiters.push_back(std::move(on_ready));
      return;
    } else {
      auto start = std::make_shared<CodexStart>();
      start->waiters.push_back(std::move(on_ready));
      state.starting = start;
      // Counted before the thread exists, so a shutdown in between cannot see zero and leave too
      // early.
      ++state.starts_running;
      lock.unlock();
      try {
        std::thread(run_start, std::ref(state), start, deadline).detach();
      } catch (const std::system_error& e) {
        // `run_start` never ran, so its clean-up is done here. Other callers may have joined since
        // the lock was released, hence the whole list is told.
        std::vector<CodexClientReady> waiters;
        {
          std::lock_guard relock(state.client_mutex);
          state.starting.reset();
          waiters.swap(start->waiters);
          --state.starts_running;
        }
        state.start_ended.notify_all();
        for (auto& waiter : waiters) waiter(std::unexpected(fmt::format("failed to start the Codex app-server: {}", e.what())));
      }
      return;
    }
  }
  on_ready(std::move(running));
}

CodexClientResult ensure_codex_client(AgentSdkState& state, Deadline deadline) {
  // Shared with the callback, which may still set the value after this call has given up waiting.
  auto slot = std::make_shared<std::promise<CodexClientResult>>();
  auto ready = slot->get_future();
  ensure_codex_client_async(state, deadline, [slot](CodexClientResult result) { slot->set_value(std::move(result)); });
  // A start this call began ends on its own at `deadline` (its handshake's
  // limit), with its own reason: the margin lets that reason through. Only a
  // start begun by a more patient caller is left running here.
  if (deadline && ready.wait_until(*deadline + std::chrono::seconds(1)) != std::future_status::ready) {
    return std::unexpected(std::string("Codex app-server is still starting; gave up waiting for it"));
  }
  return ready.get();
}

// One deadline covers both steps: if starting takes 4 of 10 seconds, the request has 6 left.
CodexReply codex_request(AgentSdkState& state, std::string_view method, const json::Json& params, Deadline deadline) {
  auto client = ensure_codex_client(state, deadline);
  if (!client) return std::unexpected(client.error());
  return send_codex_request(**client, method, params, deadline);
}

void codex_request_async(AgentSdkState& state, std::string_view method, json::Json params, Deadline deadline,
                         CodexReplyHandler on_reply) {
  // `method` is only a view and the callback may outlive the caller's text, so it is copied into a
  // string.
  ensure_codex_client_async(state, deadline,
                            [method = std::string(method), params = std::move(params), deadline,
                             on_reply = std::move(on_reply)](CodexClientResult client) mutable {
                              if (!client) return on_reply(std::unexpected(client.error()));
                              send_codex_request_async(**client, method, params, deadline, std::move(on_reply));
                            });
}

std::expected<void, std::string> codex_respond(AgentSdkState& state, std::int64_t id, const json::Json& result) {
  auto client = ensure_codex_client(state);
  if (!client) return std::unexpected(client.error());
  {
    // The lock covers only the erase and is released before the message is written.
    std::lock_guard lock((*client)->asked->mutex);
    (*client)->asked->params.erase(id);
  }
  return write_codex_message(**client, {{"id", id}, {"result", result}});
}

void shutdown_codex_client(AgentSdkState& state) {
  std::shared_ptr<CodexClient> last;
  std::shared_ptr<CodexClient> starting;
  {
    std::lock_guard lock(state.client_mutex);
    state.shut_down = true;
    last = std::move(state.client);
    if (state.starting) starting = state.starting->client;
  }
  // Requests in flight fail now rather than when the children are gone.
  if (last) last->give_up(std::string(SHUT_DOWN));
  if (starting) starting->give_up(std::string(SHUT_DOWN));
  // Kept any longer, these references would hold the clients alive past the wait for stopping
  // children below.
  last.reset();
  starting.reset();
  {
    std::unique_lock lock(state.client_mutex);
    state.start_ended.wait(lock, [&] { return state.starts_running == 0; });
  }
  util::join_stopping_children();
}

}  // namespace zarvo::agent_sdk::codex

namespace zarvo::agent_sdk {

// Does not join stopping children as `shutdown_codex_client` does; an installed client is let go
// with the members, after the wait. The local `starting` hides the member, hence `this->`.
AgentSdkState::~AgentSdkState() {
  std::shared_ptr<codex::CodexClient> starting;
  {
    std::lock_guard lock(client_mutex);
    shut_down = true;
    if (this->starting) starting = this->starting->client;
  }
  if (starting) starting->give_up(std::string(codex::SHUT_DOWN));
  starting.reset();
  std::unique_lock lock(client_mutex);
  start_ended.wait(lock, [&] { return starts_running == 0; });
}

}  // namespace zarvo::agent_sdk
