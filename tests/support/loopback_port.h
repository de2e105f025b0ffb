#pragma once
// Loopback ports for servers a test starts beside the program: one free now,
// and whether something listens on one yet.
namespace zarvo::testing {

int free_loopback_port();
bool loopback_port_listening(int port);

}  // namespace zarvo::testing
