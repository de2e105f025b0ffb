#include "runtime/executor/codex_client_holder.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "mcp/runtime_resolver.h"
#include "runtime/executor/codex_process_client.h"

namespace zarvo::runtime::executor {

namespace {

struct Holder {
  std::mutex mutex;  // held while a client is checked or started, never during requests
  std::shared_ptr<CodexProcessClient> client;
};

Holder& holder() {
  // Left to the end of the process on purpose: the app-server sees its input
  // close when the process ends, and no exit waits on a stalled child.
  static auto* instance = new Holder;
  return *instance;
}

std::expected<std::string, std::string> codex_executable() {
  if (const char* configured = std::getenv("ZARVO_CODEX_BIN"); configured && *configured) return std::string(configured);
  auto found = mcp::resolve_runtime_path("codex");
  if (!found) return std::unexpected(fmt::format("failed to start Codex app-server: {}", found.error().message));
  return *found;
}

}  // namespace

std::expected<std::shared_ptr<CodexClient>, std::string> ensure_codex_client() {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  if (h.client && !h.client->closed()) return h.client;
  auto program = codex_executable();
  if (!program) return std::unexpected(program.error());
  auto started = CodexProcessClient::start(mcp::StdioCommand{*program, {"app-server", "--stdio"}, {}, std::nullopt});
  if (!started) return std::unexpected(fmt::format("failed to start Codex app-server: {}", started.error()));
  h.client = std::shared_ptr<CodexProcessClient>(std::move(*started));
  return h.client;
}

}  // namespace zarvo::runtime::executor
