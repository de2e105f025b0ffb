#pragma once
// What a client session needs of the transport under it, whichever it is:
// a way to end it, and the server process when there is one.
namespace zarvo::mcp {

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Ends the transport; safe to call more than once.
  virtual void close() = 0;
  // The server's process id, or -1 when the server is not our child.
  virtual int pid() const { return -1; }
};

}  // namespace zarvo::mcp
