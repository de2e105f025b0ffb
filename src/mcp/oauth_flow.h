#pragma once
// The OAuth commands of the "mcp" plugin: start a server's authorisation in
// the browser, finish it from the callback, validate stored credentials by a
// refresh, test for them and forget them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "mcp/mcp_plugin.h"

namespace zarvo::mcp {

inline constexpr std::string_view DEFAULT_OAUTH_REDIRECT_URI = "zarvo://oauth/callback";

// The authorisation URL, opened in the browser.
std::expected<std::string, std::string> oauth_start(MCPServerState& state, std::string_view server_id);

// Exchanges the code of a callback for tokens, stores them and emits
// "oauth_event_success". A callback is answered with success only for a
// state this process issued; a repeat of a completed callback succeeds
// without doing anything again.
std::expected<void, std::string> oauth_finish(const framework::AppHandle* app, MCPServerState& state,
                                              std::string_view server_id, std::string_view code,
                                              std::optional<std::string> csrf_token);

// {valid, needs_auth, error[, error_report]}; an error text only when the
// registry knows no URL for a server with stored credentials.
std::expected<json::Json, std::string> validate_oauth_credentials(MCPServerState& state, std::string_view server_id);

// The answer as the page gets it: "valid", "needs_auth", "error", then
// "error_report" when present.
std::string validation_answer_text(const json::Json& answer);

bool has_oauth_credentials(std::string_view server_id);

// Refreshes the stored token of a server at `server_url` through its OAuth
// server and stores the answer; the new access token, or why not. `cancel`
// aborts the requests to the OAuth server.
std::expected<std::string, std::string> refresh_stored_oauth_token(std::string_view server_id, std::string_view server_url,
                                                                   const framework::CancellationToken& cancel);

std::expected<void, std::string> forget_server_oauth_credentials(std::string_view server_id);

// Before a server that signs in is connected: its in-memory OAuth state,
// restored from the stored credentials when none is held, and whether that
// state yields a token. Every step is written to the developer log; a failed
// restoration stores nothing.
struct OAuthReadiness {
  bool has_state = false;
  std::string state_type;  // "NoState", "None", or the state's phase
  bool has_creds = false;
};
OAuthReadiness prepare_oauth_state(MCPServerState& state, const MCPServer& record);

// The server URL with its path made "/"; a text that is no URL as it stands.
std::string oauth_base_url(std::string_view url);

}  // namespace zarvo::mcp
