#pragma once
// Our OAuth 2.0 client for MCP servers, as the MCP authorization rules ask:
// discovery of the authorization server (protected-resource metadata, then
// authorization-server metadata, then the default endpoints), dynamic client
// registration as a public client, PKCE with S256, the CSRF state, the code
// exchange and refresh. Endpoints from metadata are outside input: each must
// be https, or http on a loopback host, before anything is sent to it or a
// browser is pointed at it. The access token is never sent anywhere by this
// client; `bearer_allowed` tells the connection code where it may go.
//
// Error texts take the forms the callers show: "Metadata error: {}",
// "Registration failed: Dynamic registration failed: {}", "OAuth token
// exchange failed: {}", "OAuth token refresh failed: {}", "URL parse error:
// {}", "Internal error: Not in session state", ...
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::mcp {

struct OAuthTokenResponse {
  std::string access_token;
  std::string token_type;  // as the server wrote it
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scopes;
};

// A standard token response (RFC 6749, 5.1), or why it is not one.
std::expected<OAuthTokenResponse, std::string> parse_token_response(const json::Json& value);

// "Bearer", "Mac", or Extension("<type>") for any other type.
std::string token_type_name(std::string_view type);

// The value of the first "state" query parameter of `url`, decoded.
std::optional<std::string> extract_state_param(std::string_view url);

// True when `request_url` has the origin (scheme, host, port) of `server_url`.
bool bearer_allowed(std::string_view server_url, std::string_view request_url);

struct OAuthEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
};

class OAuthState {
 public:
  enum class Phase { Fresh, Pending, Authorized };

  // A fresh state for a server URL; "URL parse error: {}" when it is none.
  static std::expected<OAuthState, std::string> create(std::string_view base_url);

  Phase phase() const { return phase_; }

  // Every later request to the sign-in server is aborted when `cancel` fires.
  void cancel_with(framework::CancellationToken cancel) { cancel_ = std::move(cancel); }

  // Discovery, registration, PKCE and the CSRF state; the state becomes pending.
  std::expected<void, std::string> start_authorization(const std::vector<std::string>& scopes,
                                                       std::string redirect_uri, std::string_view client_name);
  // Only while pending.
  std::expected<std::string, std::string> authorization_url() const;
  // Checks the state value, exchanges the code; the state becomes authorised.
  std::expected<void, std::string> handle_callback(std::string_view code, std::string_view csrf_state);

  struct Credentials {
    std::string client_id;
    std::optional<OAuthTokenResponse> token;
  };
  std::expected<Credentials, std::string> credentials() const;

  // Discovery for a known client and token; the state becomes authorised.
  std::expected<void, std::string> set_credentials(std::string client_id, OAuthTokenResponse token);
  std::expected<void, std::string> refresh_token();

 private:
  const framework::CancellationToken* cancel_token() const { return cancel_ ? &*cancel_ : nullptr; }
  std::expected<void, std::string> discover();
  std::expected<OAuthTokenResponse, std::string> token_request(std::string body, std::string_view failure_prefix);

  Phase phase_ = Phase::Fresh;
  std::string base_url_;
  std::optional<OAuthEndpoints> endpoints_;
  std::string client_id_;
  std::string redirect_uri_;
  std::vector<std::string> scopes_;
  std::string pkce_verifier_;
  std::string csrf_state_;
  std::string auth_url_;
  std::optional<OAuthTokenResponse> token_;
  std::optional<framework::CancellationToken> cancel_;
};

}  // namespace zarvo::mcp
