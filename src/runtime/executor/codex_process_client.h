#pragma once
// The Codex app-server as a child process speaking JSON-RPC, one message per
// line on its standard input and output. Requests wait for their response
// (bounded); every other message is broadcast to the subscribers; when the
// output ends, the subscribers get "zarvo/codex/transportClosed".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mcp/stdio_transport.h"
#include "runtime/executor/codex_agent_turn.h"

namespace zarvo::runtime::executor {

class CodexProcessClient : public CodexClient {
 public:
  // Starts `command` (the Codex executable with "app-server" and "--stdio")
  // and performs initialize and initialized.
  static std::expected<std::unique_ptr<CodexProcessClient>, std::string> start(
      const mcp::StdioCommand& command, std::chrono::milliseconds request_timeout = std::chrono::seconds(60));
  ~CodexProcessClient() override;

  using CodexClient::request;
  std::expected<json::Json, std::string> request(std::string_view method, const json::Json& params,
                                                 std::optional<std::chrono::milliseconds> limit) override;
  std::expected<void, std::string> respond(std::int64_t request_id, const json::Json& result) override;
  bool awaits_answer(std::int64_t request_id, const json::Json& params) override;
  std::shared_ptr<CodexSubscription> subscribe() override;
  // The app-server's output has ended: nothing more will be answered.
  bool closed();

 private:
  explicit CodexProcessClient(std::chrono::milliseconds request_timeout) : timeout_(request_timeout) {}
  void on_line(std::string line);
  void on_closed(const std::string& reason);
  void broadcast(const json::Json& message);

  struct Pending {
    std::optional<std::expected<json::Json, std::string>> outcome;
  };

  std::chrono::milliseconds timeout_;
  std::unique_ptr<mcp::StdioTransport> transport_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // The app-server's own requests not answered yet, with their params.
  std::map<std::int64_t, json::Json> asked_;
  std::vector<std::weak_ptr<CodexSubscription>> subscribers_;
  std::optional<std::string> closed_;
};

}  // namespace zarvo::runtime::executor
