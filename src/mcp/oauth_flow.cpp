/*
 * Signs users in to MCP servers through the browser and keeps the resulting tokens usable. A start
 * puts an OAuthState into a per-server slot and maps its CSRF value to the server id; the finish
 * finds the server by that value, exchanges the code under the slot's mutex and saves the
 * credentials. Validation and refresh leave the slots alone: they build a short-lived OAuthState
 * from the stored credentials, refresh it and save the answer. The maps in MCPServerState have a
 * mutex each, and where locks nest, the slot's mutex is taken first.
 */
#include "mcp/oauth_flow.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/dev_log_writers.h"
#include "json/writer.h"
#include "mcp/credential_store.h"
#include "mcp/mcp_error.h"
#include "mcp/url_opener.h"
#include "util/ids.h"

namespace zarvo::mcp {

namespace {

// A URL without a state parameter leaves the map as it is, and oauth_finish then has no entry by
// which to accept its callback. Remembering the same value twice only writes the same key again.
void remember_state(MCPServerState& state, const std::string& url, std::string_view server_id) {
  if (auto csrf = extract_state_param(url)) {
    std::lock_guard lock(state.csrf_mutex);
    state.oauth_csrf_to_server[*csrf] = std::string(server_id);
  }
}

// Erasing a value that is not in the map does nothing, so this may be called more than once for
// one sign-in.
void forget_state(MCPServerState& state, const std::string& csrf) {
  std::lock_guard lock(state.csrf_mutex);
  state.oauth_csrf_to_server.erase(csrf);
}

// Tells whether a callback with this value has already been completed. oauth_finish asks twice,
// before and after waiting for the slot, so the mutex is held only for the lookup.
bool processed(MCPServerState& state, const std::string& csrf) {
  std::lock_guard lock(state.processed_mutex);
  return state.processed_csrf_tokens.contains(csrf);
}

// Turns the client's token into the stored form. Scopes are joined with single spaces, so ["read",
// "write"] becomes "read write"; an absent list stays absent, while an empty list becomes an empty
// string.
OAuthToken stored_token(const OAuthTokenResponse& token) {
  std::optional<std::string> scope;
  if (token.scopes) {
    std::string joined;
    for (const auto& s : *token.scopes) joined += (joined.empty() ? "" : " ") + s;
    scope = joined;
  }
  return OAuthToken{token.access_token, token.refresh_token, token.expires_in, token_type_name(token.token_type),
                    scope};
}

// The stored token as the OAuth client takes it; a missing type is "Bearer".
std::expected<OAuthTokenResponse, std::string> token_response_of(const OAuthToken& old) {
  // Going through parse_token_response holds a stored token to the same checks as one fresh from a
  // server. Absent optional fields are passed as JSON null, and the scope goes back in the
  // space-joined form that stored_token made.
  return parse_token_response(json::Json{{"access_token", old.access_token},
                                         {"token_type", token_type_or_bearer(old.token_type)},
                                         {"expires_in", old.expires_in ? json::Json(*old.expires_in) : json::Json()},
                                         {"refresh_token", old.refresh_token ? json::Json(*old.refresh_token) : json::Json()},
                                         {"scope", old.scope ? json::Json(*old.scope) : json::Json()}});
}

void dev_log_oauth(dev_logger::DevLogLevel level, std::string title, std::string_view server_id,
                   std::string_view event_type) {
  auto entry = dev_logger::new_dev_log_entry_owned(level, dev_logger::DevLogCategory::Mcp, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.metadata = {{"server_id", server_id}, {"event_type", event_type}};
  dev_logger::push_dev_log_entry(std::move(entry));
}

}  // namespace

// Returns a copy, so the caller can go on using the record after the lock is released; later
// changes to the registry do not show in it.
std::optional<MCPServer> MCPServerState::find_server(const std::string& id) {
  std::lock_guard lock(servers_mutex);
  auto it = servers.find(id);
  if (it == servers.end()) return std::nullopt;
  return it->second;
}

// The shared pointer keeps a slot alive for its holder even when a new sign-in replaces the map
// entry. The map's lock is gone by the time the caller waits for the slot's own mutex, so a slow
// exchange for one server does not block lookups for others.
std::shared_ptr<OAuthSlot> MCPServerState::find_slot(const std::string& id) {
  std::lock_guard lock(oauth_states_mutex);
  auto it = oauth_states.find(id);
  return it == oauth_states.end() ? nullptr : it->second;
}

// Reopens the pending session when the slot holds one, and otherwise builds a new OAuthState. The
// new state enters the map only after authorization has started, so a failure before that leaves
// the earlier slot in place.
std::expected<std::string, std::string> oauth_start(MCPServerState& state, std::string_view server_id) {
  auto server = state.find_server(std::string(server_id));
  if (!server) return std::unexpected(std::string("Server not found"));
  if (!server->url) return std::unexpected(std::string("Server URL is required for OAuth flow, even for stdio servers."));
  // Ties together the log lines of one attempt; it plays no part in the protocol.
  auto attempt = util::new_uuid_v4();

  if (auto slot = state.find_slot(std::string(server_id))) {
    std::lock_guard lock(slot->mutex);
    if (slot->state) {
      // authorization_url answers only while the state is pending, so a slot that is already
      // authorized falls through to a new sign-in.
      if (auto url = slot->state->authorization_url()) {
        // The earlier session is still pending: show it again.
        remember_state(state, *url, server_id);
        if (auto opened = open_url(*url); !opened) {
          dev_logger::dev_log_mcp_error(
              server_id, fmt::format("OAuth start attempt {} | failed to reopen existing auth URL: {}", attempt,
                                     opened.error()));
          return std::unexpected(fmt::format("Failed to open browser for OAuth flow: {}", opened.error()));
        }
        return *url;
      }
    }
  }

  auto fresh = OAuthState::create(*server->url);
  if (!fresh) {
    dev_logger::dev_log_mcp_error(
        server_id, fmt::format("OAuth start attempt {} | failed to initialize OAuth state: {}", attempt, fresh.error()));
    return std::unexpected(fmt::format("Failed to initialize OAuth state: {}", fresh.error()));
  }
  std::vector<std::string> scopes;
  // An unset scope list and an empty one both lead to an empty vector.
  if (server->oauth_scopes && !server->oauth_scopes->empty()) scopes = *server->oauth_scopes;
  // The default applies only when no redirect is configured; a configured value is used unchanged.
  std::string redirect = server->oauth_redirect_uri.value_or(std::string(DEFAULT_OAUTH_REDIRECT_URI));
  // Must come before authorization_url, because this call makes the state pending. It talks to the
  // sign-in server, and no lock is held meanwhile.
  if (auto started = fresh->start_authorization(scopes, redirect, "Zarvo"); !started) {
    dev_logger::dev_log_mcp_error(
        server_id, fmt::format("OAuth start attempt {} | failed to start authorization: {}", attempt, started.error()));
    return std::unexpected(fmt::format("Failed to start authorization: {}", started.error()));
  }
  auto url = fresh->authorization_url();
  if (!url) {
    dev_logger::dev_log_mcp_error(
        server_id, fmt::format("OAuth start attempt {} | failed to get authorization URL: {}", attempt, url.error()));
    return std::unexpected(fmt::format("Failed to get authorization URL: {}", url.error()));
  }
  // Recorded before the browser opens, since the callback is matched to its server only through
  // this map.
  remember_state(state, *url, server_id);
  {
    // A new slot is put in place instead of changing the old one, so code still holding the
    // earlier slot keeps a consistent object. It is filled before it is published, which is why
    // its own mutex is not needed here.
    auto slot = std::make_shared<OAuthSlot>();
    slot->state = std::make_unique<OAuthState>(std::move(*fresh));
    std::lock_guard lock(state.oauth_states_mutex);
    state.oauth_states[std::string(server_id)] = std::move(slot);
  }
  // If the browser does not open, the slot stays pending, and the next start finds it and tries
  // the same URL again.
  if (auto opened = open_url(*url); !opened) {
    dev_logger::dev_log_mcp_error(server_id,
                                  fmt::format("OAuth attempt {} | failed to open browser: {}", attempt, opened.error()));
    return std::unexpected(fmt::format("Failed to open browser for OAuth flow: {}", opened.error()));
  }
  return *url;
}

// Completes a sign-in. The server acted on is the one the CSRF value was issued for; the server_id
// argument serves only to label log entries until that lookup succeeds.
std::expected<void, std::string> oauth_finish(const framework::AppHandle* app, MCPServerState& state,
                                              std::string_view server_id, std::string_view code,
                                              std::optional<std::string> csrf_token) {
  std::string working(server_id);
  auto attempt = util::new_uuid_v4();
  // Logs one text and returns another. It captures `working` by reference, so entries written
  // after the lookup carry the mapped server's id.
  auto fail = [&](std::string log, std::string answer) -> std::expected<void, std::string> {
    dev_logger::dev_log_mcp_error(working, fmt::format("OAuth finish attempt {} | {}", attempt, log));
    return std::unexpected(std::move(answer));
  };
  if (!csrf_token || csrf_token->empty()) {
    return fail("callback missing csrf state",
                "OAuth callback missing state parameter. The OAuth server may not be returning the state parameter "
                "correctly.");
  }
  const std::string& csrf = *csrf_token;
  // A repeat of a completed callback: nothing to do again.
  if (processed(state, csrf)) return {};
  {
    std::lock_guard lock(state.csrf_mutex);
    auto it = state.oauth_csrf_to_server.find(csrf);
    if (it == state.oauth_csrf_to_server.end()) {
      // Only a state value this process issued completes a flow.
      return fail("OAuth state not found", "OAuth state not found for server");
    }
    // Copied while the lock is held, because forget_state may erase the entry as soon as it is
    // released.
    working = it->second;
  }
  auto slot = state.find_slot(working);
  if (!slot) return fail("OAuth state not found", "OAuth state not found for server");

  // Held through the code exchange and the save, so two deliveries of one callback run one after
  // the other. It is a unique_lock so that it can be released before the event is sent.
  std::unique_lock lock(slot->mutex);
  // A duplicate that waited for the first delivery finds it done.
  if (processed(state, csrf)) return {};
  // Reached by a delivery that passed the map lookup and then waited while another one failed and
  // emptied the slot.
  if (!slot->state) return fail("OAuth state already consumed", "OAuth state was already consumed or not found");
  auto issued_url = slot->state->authorization_url();
  // True only when the slot's pending session issued this very value. If the slot holds a later
  // session B while the callback belongs to an earlier A, this is false, and a failure below does
  // not discard B. A state that is not pending has no URL and gives false too.
  bool ours = issued_url && extract_state_param(*issued_url) == csrf;
  if (auto handled = slot->state->handle_callback(code, csrf); !handled) {
    if (ours) {
      // The code is spent and the session with it: the next start begins anew
      // rather than reopening a URL whose state can no longer complete.
      slot->state.reset();
      forget_state(state, csrf);
    }
    return fail(fmt::format("callback handling failed: {}", handled.error()),
                fmt::format("Failed to handle OAuth callback: {}", handled.error()));
  }
  auto credentials = slot->state->credentials();
  if (!credentials) {
    return fail(fmt::format("failed to read SDK credentials after callback: {}", credentials.error()),
                fmt::format("Failed to read OAuth credentials after callback: {}", credentials.error()));
  }
  if (!credentials->token) {
    return fail("SDK returned no credentials after callback", "OAuth callback completed but no token was returned");
  }
  StoredCredentials record{credentials->client_id, stored_token(*credentials->token)};
  // The authorization code works only once, so a failed save cannot be retried with the same
  // callback. Emptying the slot makes the next start begin a new sign-in and keeps a token that
  // was never stored from being reported as present.
  if (auto saved = save_oauth_credentials(working, std::move(record)); !saved) {
    slot->state.reset();
    forget_state(state, csrf);
    return fail(fmt::format("credential save failed: {}", saved.error()),
                fmt::format("Failed to store credentials: {}", saved.error()));
  }
  {
    // Marked only after the save, so a failed finish never counts as completed. It comes before
    // forget_state because in the opposite order a repeat arriving between the two steps would
    // find the value in neither place and be refused.
    std::lock_guard done(state.processed_mutex);
    state.processed_csrf_tokens.insert(csrf);
  }
  forget_state(state, csrf);
  // Released before the event goes out, so that work the event sets off can take the slot.
  lock.unlock();
  if (app) (void)app->emit_json("oauth_event_success", json::Json{{"server_id", working}});  // failure ignored
  return {};
}

std::string oauth_base_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // libcurl needs a null-terminated string, which a string_view does not promise. The copy is also
  // the answer when a step fails.
  std::string owned(url);
  // With no flags set, libcurl does not guess a missing scheme, so "host/mcp" comes back
  // unchanged.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return owned;
  curl_url_set(handle.get(), CURLUPART_PATH, "/", 0);
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return owned;
  // Copied because the buffer belongs to libcurl and has to be released with curl_free.
  std::string base = out;
  curl_free(out);
  return base;
}

namespace {

// Rebuilds an authorized state from the credential store. It reports its outcome only through the
// slot map and the log: each early return leaves the map untouched, and the caller looks the slot
// up again to see whether it worked.
void restore_oauth_state(MCPServerState& state, const MCPServer& record) {
  using Kind = McpEventType;
  auto stored = load_oauth_credentials(record.id);
  if (!stored) {
    dev_logger::dev_log_mcp_error(record.id, fmt::format("Failed to retrieve stored credentials: {}", stored.error()));
    return;
  }
  // A record that holds a client id but no token counts as nothing stored.
  if (!*stored || !(*stored)->token_response) {
    dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "No stored credentials found");
    return;
  }
  dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "Found valid stored credentials");
  auto token = token_response_of(*(*stored)->token_response);
  if (!token) {
    dev_logger::dev_log_mcp_error(record.id, fmt::format("Failed to convert stored token: {}", token.error()));
    return;
  }
  auto fresh = OAuthState::create(oauth_base_url(record.url.value_or("")));
  if (!fresh) {
    dev_logger::dev_log_mcp_error(record.id, fmt::format("Failed to create OAuth state for restoration: {}", fresh.error()));
    return;
  }
  // Runs discovery, which may be slow or fail, so the map's lock is taken only after it.
  if (auto set = fresh->set_credentials((*stored)->client_id, std::move(*token)); !set) {
    dev_logger::dev_log_mcp_error(record.id, fmt::format("Failed to set credentials into OAuth state: {}", set.error()));
    return;
  }
  auto slot = std::make_shared<OAuthSlot>();
  slot->state = std::make_unique<OAuthState>(std::move(*fresh));
  std::lock_guard lock(state.oauth_states_mutex);
  state.oauth_states[record.id] = std::move(slot);
  dev_logger::dev_log_mcp_event(record.id, Kind::Connected, "Successfully restored OAuth state");
}

std::string_view phase_name(OAuthState::Phase phase) {
  switch (phase) {
    case OAuthState::Phase::Fresh: return "Unauthorized";
    case OAuthState::Phase::Pending: return "Session";
    case OAuthState::Phase::Authorized: return "Authorized";
  }
  // Reached only by a value outside the enum, which is then named like Fresh.
  return "Unauthorized";
}

}  // namespace

OAuthReadiness prepare_oauth_state(MCPServerState& state, const MCPServer& record) {
  using Kind = McpEventType;
  dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "OAuth enabled, checking in-memory auth state");
  // Any slot stops the restoration, even one emptied by a failed sign-in; such a slot is reported
  // below as "None".
  if (state.find_slot(record.id)) {
    dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "OAuth state already present in memory, skipping restoration");
  } else {
    dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "No in-memory OAuth state, attempting credential restoration");
    restore_oauth_state(state, record);
  }
  // These values stand when there is still no slot after the restoration attempt.
  OAuthReadiness out{false, "NoState", false};
  if (auto slot = state.find_slot(record.id)) {
    out.has_state = true;
    // Waits for a running oauth_finish, which holds this mutex during its exchange, so the phase
    // and the token are read as one consistent pair.
    std::lock_guard lock(slot->mutex);
    if (!slot->state) {
      out.state_type = "None";
    } else {
      out.state_type = std::string(phase_name(slot->state->phase()));
      auto creds = slot->state->credentials();
      out.has_creds = creds && creds->token.has_value();
    }
  }
  // A sign-in started and left unfinished holds no token, but the one stored
  // from an earlier sign-in still serves (the connection reads it from the
  // store); the sign-in stays open for its callback.
  if (out.has_state && !out.has_creds && has_oauth_credentials(record.id)) {
    dev_logger::dev_log_mcp_event(record.id, Kind::Connecting,
                                  "The sign-in in progress holds no credentials: using the stored ones");
    out.has_creds = true;
  }
  dev_logger::dev_log_mcp_event(record.id, Kind::Connecting,
                                fmt::format("OAuth validation: has_state={}, state_type={}, has_creds={}", out.has_state,
                                            out.state_type, out.has_creds));
  return out;
}

// Tests the credentials by refreshing them for real, so a valid answer means the sign-in server
// accepted the refresh. Failures come back as answers, apart from a missing server or URL, which
// is an error.
std::expected<json::Json, std::string> validate_oauth_credentials(MCPServerState& state, std::string_view server_id) {
  auto answer = [](bool valid, bool needs_auth, std::optional<std::string> error) {
    // The error key is present in every answer, as null when there is nothing to report.
    json::Json out = {{"valid", valid}, {"needs_auth", needs_auth}, {"error", nullptr}};
    if (error) out["error"] = *error;
    return out;
  };
  // The store is read before the registry, so an unknown server without credentials gets "No
  // credentials found" and not an error.
  auto stored = load_oauth_credentials(server_id);
  if (!stored) return answer(false, true, fmt::format("Failed to load credentials: {}", stored.error()));
  if (!*stored || !(*stored)->token_response) return answer(false, true, "No credentials found");
  auto server = state.find_server(std::string(server_id));
  if (!server || !server->url) return std::unexpected(std::string("Server not found or has no URL"));
  const auto& old = *(*stored)->token_response;
  auto parsed = token_response_of(old);
  if (!parsed) return answer(false, true, fmt::format("Invalid token format: {}", parsed.error()));
  auto oauth = OAuthState::create(oauth_base_url(*server->url));
  // needs_auth is false here because the URL failed, not the credentials.
  if (!oauth) return answer(false, false, fmt::format("Could not connect to OAuth server: {}", oauth.error()));
  if (auto set = oauth->set_credentials((*stored)->client_id, std::move(*parsed)); !set) {
    return answer(false, true, fmt::format("Failed to set credentials: {}", set.error()));
  }
  if (auto refreshed = oauth->refresh_token(); !refreshed) {
    // The classifier decides whether a new sign-in is needed. This is the one answer that carries
    // an error_report.
    McpErrorContext context;
    context.server_id = std::string(server_id);
    context.operation = "validate_oauth_credentials";
    auto error = classify_mcp_error(refreshed.error(), std::move(context));
    auto out = answer(false, error.requires_reauth, error.summary);
    out["error_report"] = mcp_error_to_json(error);
    return out;
  }
  auto now = oauth->credentials();
  if (now && now->token) {
    StoredCredentials record{now->client_id, stored_token(*now->token)};
    // Worked out before the record is moved into the save. With "r1" stored and "r2" returned it
    // is true, and a failed save makes the answer invalid. With "r1" in both, the stored token is
    // still the current one, so a failed save is tolerated.
    bool rotated = record.token_response->refresh_token != old.refresh_token;
    if (auto saved = save_oauth_credentials(server_id, std::move(record)); !saved && rotated) {
      // The server replaced the refresh token; the stored one may be dead now.
      return answer(false, true, fmt::format("Failed to save refreshed credentials: {}", saved.error()));
    }
  }
  return answer(true, false, std::nullopt);
}

// Takes the URL from the caller and needs no registry. Unlike validation, it treats any failed
// save as a failure of the whole call.
std::expected<std::string, std::string> refresh_stored_oauth_token(std::string_view server_id, std::string_view server_url,
                                                                   const framework::CancellationToken& cancel) {
  auto stored = load_oauth_credentials(server_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || !(*stored)->token_response) return std::unexpected("No OAuth credentials found in keyring");
  const auto& old = *(*stored)->token_response;
  // Checked before the state is built, so no request is made when a refresh cannot work.
  if (!old.refresh_token) return std::unexpected("No refresh token stored");
  auto parsed = token_response_of(old);
  if (!parsed) return std::unexpected(parsed.error());
  auto oauth = OAuthState::create(oauth_base_url(server_url));
  if (!oauth) return std::unexpected(oauth.error());
  // Has to be set before set_credentials, because discovery there already sends requests that the
  // token should be able to abort.
  oauth->cancel_with(cancel);
  if (auto set = oauth->set_credentials((*stored)->client_id, std::move(*parsed)); !set) return std::unexpected(set.error());
  if (auto refreshed = oauth->refresh_token(); !refreshed) return std::unexpected(refreshed.error());
  auto now = oauth->credentials();
  if (!now || !now->token) return std::unexpected("OAuth token refresh failed: no token");
  StoredCredentials record{now->client_id, stored_token(*now->token)};
  // Copied out now, because the record is moved into the save below.
  std::string access = record.token_response->access_token;
  // Stored before use: a rotated refresh token lost here would end the sign-in.
  if (auto saved = save_oauth_credentials(server_id, std::move(record)); !saved)
    return std::unexpected("Failed to save refreshed credentials: " + saved.error());
  return access;
}

// Writes the keys one by one to fix their order in the text, whatever order the JSON object keeps.
std::string validation_answer_text(const json::Json& answer) {
  json::JsonWriter w;
  w.begin_object().key("valid").value(answer["valid"]).key("needs_auth").value(answer["needs_auth"]);
  w.key("error").value(answer["error"]);
  // The report is already JSON text, so it is inserted raw; passing it as a value would quote it
  // as a string.
  if (auto report = answer.find("error_report"); report != answer.end()) w.key("error_report").raw(mcp_error_text(*report));
  w.end_object();
  return std::move(w).str();
}

// A store that cannot be read counts as having no credentials. Expiry is not looked at, so true
// means only that a token is stored.
bool has_oauth_credentials(std::string_view server_id) {
  auto stored = load_oauth_credentials(server_id);
  return stored && *stored && (*stored)->token_response;
}

std::expected<void, std::string> forget_server_oauth_credentials(std::string_view server_id) {
  dev_log_oauth(dev_logger::DevLogLevel::Debug, fmt::format("[MCP] Deleting OAuth credentials for server {}", server_id),
                server_id, "oauth_delete");
  // A failed removal is passed on unchanged, and the success entry below is not written.
  if (auto removed = remove_stored_oauth_credentials(server_id); !removed) return removed;
  dev_log_oauth(dev_logger::DevLogLevel::Info,
                fmt::format("[MCP] Successfully deleted OAuth credentials for server {}", server_id), server_id,
                "oauth_deleted");
  return {};
}

}  // namespace zarvo::mcp
