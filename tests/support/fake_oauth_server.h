#pragma once
// A loopback OAuth 2.0 authorization server for the MCP OAuth tests:
// authorization-server metadata, dynamic registration, an authorization
// endpoint that redirects at once with a code and the caller's state, and a
// token endpoint that checks the PKCE verifier and refreshes tokens.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::testing {

struct OAuthRedirect {
  std::string location;
  std::string code;
  std::string state;
};

class FakeOAuthServer {
 public:
  FakeOAuthServer();
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // What the browser would do with the authorization URL: follow it to the
  // redirect and read the code and state back.
  std::optional<OAuthRedirect> authorize(const std::string& authorization_url) const;

  // Knobs.
  void set_metadata_override(std::string json);  // served instead of the real metadata
  void fail_next_token_request(int status, std::string error_code);
  void set_rotate_refresh_token(bool rotate);
  void set_scope(std::string scope);
  // Runs on the server's thread before each token answer is sent.
  void set_before_token_answer(std::function<void()> hook);

  // Records.
  int registrations() const;
  int token_requests() const;
  std::string last_token_form() const;
  std::string last_refresh_token_issued() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace zarvo::testing
