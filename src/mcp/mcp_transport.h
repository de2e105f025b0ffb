#pragma once
// What a client session needs of the transport under it, whichever it is:
// a way to end it, and the server process when there is one.
#include <chrono>

namespace zarvo::mcp {

// How long closing waits on the server's own ending (its exit after SIGTERM,
// the answer to the session's farewell) before it stops waiting.
inline constexpr std::chrono::milliseconds kCloseGrace{2000};
// The same when the program is quitting: every server is ended at once, and
// one that lingers must not hold up the exit.
inline constexpr std::chrono::milliseconds kExitCloseGrace{500};

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Ends the transport; safe to call more than once.
  void close() { close_within(kCloseGrace); }
  // The same, waiting at most about `grace` on the server before forcing the end.
  virtual void close_within(std::chrono::milliseconds grace) = 0;
  // The server's process id, or -1 when the server is not our child.
  virtual int pid() const { return -1; }
};

}  // namespace zarvo::mcp
