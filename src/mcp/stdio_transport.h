#pragma once
// A server spoken to over a child process's standard input and output, one
// JSON-RPC message per line. The child runs without a shell in a process
// group of its own; closing the transport sends that group SIGTERM and, when
// it lingers, SIGKILL.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/mcp_transport.h"

namespace zarvo::mcp {

struct StdioCommand {
  std::string program;  // a full path: nothing is looked up
  std::vector<std::string> args;
  // Set on top of the inherited environment; a later pair replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// One line from the server is cut off (and the transport closed) past this size.
inline constexpr std::size_t kMaxStdioLine = 32 * 1024 * 1024;

class StdioTransport : public McpTransport {
 public:
  using OnLine = std::function<void(std::string line)>;
  using OnClosed = std::function<void(std::string reason)>;

  // Starts the child; the reader begins delivering lines once `start_reading` runs.
  static std::expected<std::unique_ptr<StdioTransport>, std::string> spawn(const StdioCommand& command);
  ~StdioTransport() override;

  void start_reading(OnLine on_line, OnClosed on_closed);
  std::expected<void, std::string> send(std::string_view line);
  // Ends the child (group SIGTERM, then SIGKILL after the grace period) and
  // waits for the reader. Safe to call more than once.
  void close() override;
  int pid() const override { return pid_; }

 private:
  StdioTransport() = default;
  void read_loop();

  std::atomic<int> pid_{-1};
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::mutex write_mutex_;
  std::mutex close_mutex_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  OnLine on_line_;
  OnClosed on_closed_;
  std::thread reader_;
};

}  // namespace zarvo::mcp
