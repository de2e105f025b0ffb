#pragma once
// Loopback ports for servers a test starts beside the program: one free now,
// whether something listens on one yet, and one that refuses connections.
namespace zarvo::testing {

int free_loopback_port();
bool loopback_port_listening(int port);

// A loopback port bound and never listened on, held for the object's life: a
// connection to it is refused. A port merely freed may be taken at once by a
// server of a test running beside this one, which would answer instead.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zarvo::testing
