/*
 * Obtains and renews OAuth tokens for an MCP server, using the authorization code flow with PKCE
 * and dynamic client registration. `OAuthState` drives it: `start_authorization` finds the
 * endpoints, registers a client and builds the browser URL, then `handle_callback` checks the
 * returned state and trades the code for a token. The phase goes from Fresh to Pending to
 * Authorized, while `set_credentials` goes straight to Authorized with a token it is given. Both
 * ways run `discover` first, because token requests use the endpoints it stores. Failures come
 * back as text, and the phase changes only once a step has fully succeeded.
 */
#include "mcp/oauth_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "net/http_client.h"
#include "util/aes_gcm.h"
#include "util/base64.h"

namespace zarvo::mcp {

namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// `port` holds only a port written in the URL, not the scheme's default, so an https URL with and
// without ":443" differ here; `bearer_allowed` evens that out.
struct UrlParts {
  std::string scheme, host, port, path, query;
};

// With flags 0 libcurl refuses text without a scheme or with a scheme it does not support. Parts
// the URL lacks come back empty, except the path, which is then "/". The host is lowercased so
// that hosts can be compared as plain strings.
std::expected<UrlParts, std::string> split_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  std::string owned(text);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  auto get = [&](CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    std::string value;
    if (curl_url_get(url.get(), part, &out, flags) == CURLUE_OK && out) value = out;
    curl_free(out);
    return value;
  };
  UrlParts p{get(CURLUPART_SCHEME), get(CURLUPART_HOST), get(CURLUPART_PORT), get(CURLUPART_PATH),
             get(CURLUPART_QUERY)};
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

std::string origin_of(const UrlParts& p) {
  return p.port.empty() ? fmt::format("{}://{}", p.scheme, p.host) : fmt::format("{}://{}:{}", p.scheme, p.host, p.port);
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1" ||
         host.starts_with("127.");
}

// Where a browser or a request may be sent: https, or http on loopback.
std::expected<void, std::string> check_endpoint(std::string_view what, std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::unexpected(fmt::format("Metadata error: {} is not a URL: {}", what, parts.error()));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && loopback_host(parts->host)) return {};
  return std::unexpected(fmt::format("Metadata error: {} must use https (http only on a loopback host): {}", what, url));
}

// Spaces become "%20" and not "+", so the result fits a query string as well as a form body: "a
// b&c" gives "a%20b%26c".
std::string escape(std::string_view text) {
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string value = out ? out : "";
  curl_free(out);
  return value;
}

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k);
    out += '=';
    out += escape(v);
  }
  return out;
}

// The URL alphabet without padding, as PKCE requires for the challenge: the bytes FB FF encode to
// "+/8=" and leave here as "-_8".
std::string base64url(std::string_view bytes) {
  auto text = util::base64_encode(bytes);
  for (auto& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::expected<std::string, std::string> random_token(std::size_t bytes) {
  auto raw = util::random_bytes(bytes);
  if (!raw) return std::unexpected(fmt::format("Internal error: {}", raw.error()));
  return base64url(*raw);
}

// The sign-in server is named by the MCP server: its answers are cut off at
// their bound while they arrive, never read whole first.
net::HttpClient client() {
  net::HttpClientOptions options{std::chrono::seconds(10), std::chrono::seconds(30)};
  options.max_body_bytes = kMaxAnswerBytes;
  return net::HttpClient(options);
}

std::string describe_http_error(const net::HttpError& e) {
  return e.cause.empty() ? e.message : fmt::format("{}: {}", e.message, e.cause);
}

// A JSON object from GET `url`, none when the server has no such document.
std::expected<std::optional<json::Json>, std::string> get_json(const std::string& url,
                                                               const framework::CancellationToken* cancel) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto answer = client().send(request, cancel);
  if (!answer) return std::unexpected(fmt::format("HTTP error: {}", describe_http_error(answer.error())));
  // Any status outside 2xx, a 500 as much as a 404, means no document, and discovery goes on to
  // its next choice. A failed request above, or a 2xx body below that is no JSON object, is an
  // error and ends discovery.
  if (answer->status < 200 || answer->status >= 300) return std::optional<json::Json>();
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_object()) return std::unexpected(fmt::format("Metadata error: {} is not a JSON object", url));
  return std::optional<json::Json>(std::move(*parsed));
}

std::optional<std::string> text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The server's own error code and description, for the caller's text.
std::string oauth_error_text(const net::HttpResponse& answer) {
  // Only the first 4096 bytes are parsed. A longer error object is cut open, fails to parse and is
  // reported by its HTTP status instead.
  auto parsed = json::parse(answer.body.substr(0, 4096));
  if (parsed && parsed->is_object()) {
    auto code = text_member(*parsed, "error");
    auto description = text_member(*parsed, "error_description");
    if (code) return description ? fmt::format("{}: {}", *code, *description) : *code;
  }
  return fmt::format("HTTP status {}", answer.status);
}

}  // namespace

// `access_token` and `token_type` must be present as strings. The other fields may be missing or
// null, which leaves them unset, but a wrong type fails the whole response.
std::expected<OAuthTokenResponse, std::string> parse_token_response(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("token response is not a JSON object"));
  OAuthTokenResponse out;
  auto access = value.find("access_token");
  if (access == value.end() || !access->is_string()) return std::unexpected(std::string("missing field `access_token`"));
  out.access_token = access->get<std::string>();
  auto type = value.find("token_type");
  if (type == value.end() || !type->is_string()) return std::unexpected(std::string("missing field `token_type`"));
  out.token_type = type->get<std::string>();
  if (auto it = value.find("expires_in"); it != value.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid value for `expires_in`"));
    out.expires_in = it->get<std::uint64_t>();
  }
  if (auto it = value.find("refresh_token"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid value for `refresh_token`"));
    out.refresh_token = it->get<std::string>();
  }
  if (auto it = value.find("scope"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid value for `scope`"));
    // Split at spaces, with runs of them ignored. An empty string gives an empty list, which
    // differs from no list: `refresh_token` keeps the old scopes only when there is no list.
    std::vector<std::string> scopes;
    std::string_view rest = it->get_ref<const std::string&>();
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto word = rest.substr(0, space);
      if (!word.empty()) scopes.emplace_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    out.scopes = std::move(scopes);
  }
  return out;
}

// Matched without regard to case: "BEARER" gives "Bearer". An unknown type keeps its own spelling,
// so "DPoP" gives Extension("DPoP").
std::string token_type_name(std::string_view type) {
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "bearer") return "Bearer";
  if (lower == "mac") return "Mac";
  return fmt::format("Extension(\"{}\")", type);
}

// Returns the decoded value of the first query parameter named exactly `state`, or nothing when
// the URL does not parse or has no such parameter. A bare "state" without "=" counts as present
// with an empty value.
std::optional<std::string> extract_state_param(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string_view rest = parts->query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == "state") {
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Plus signs turn into spaces before the percent decoding; the other order would also turn
      // an encoded plus into a space. "a+b%2Bc" gives "a b+c".
      for (auto& c : value)
        if (c == '+') c = ' ';
      int length = 0;
      char* decoded = curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &length);
      std::string out(decoded ? decoded : "", decoded ? static_cast<std::size_t>(length) : 0);
      curl_free(decoded);
      return out;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Scheme, host and port must match, while the path does not matter. On one host, https without a
// port and https with ":443" match, but http and https do not. When either URL does not parse the
// answer is no.
bool bearer_allowed(std::string_view server_url, std::string_view request_url) {
  auto a = split_url(server_url);
  auto b = split_url(request_url);
  if (!a || !b) return false;
  auto port = [](const UrlParts& p) {
    if (!p.port.empty()) return p.port;
    return std::string(p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "");
  };
  return a->scheme == b->scheme && a->host == b->host && port(*a) == port(*b);
}

std::expected<OAuthState, std::string> OAuthState::create(std::string_view base_url) {
  auto parts = split_url(base_url);
  if (!parts) return std::unexpected(fmt::format("URL parse error: {}", parts.error()));
  if (parts->scheme != "https" && parts->scheme != "http") {
    return std::unexpected(fmt::format("URL parse error: unsupported scheme \"{}\"", parts->scheme));
  }
  OAuthState state;
  state.base_url_ = std::string(base_url);
  return state;
}

// Looks for the authorization server in the MCP server's protected resource document, then for
// that server's metadata, and falls back to default paths. The MCP server's own origin stands in
// when the first document is missing or does not list a server as text in first place. The
// endpoints are stored only after all checks, so a failure leaves `endpoints_` as it was.
std::expected<void, std::string> OAuthState::discover() {
  auto base = split_url(base_url_);
  if (!base) return std::unexpected(fmt::format("URL parse error: {}", base.error()));
  std::string issuer = origin_of(*base);
  auto resource = get_json(issuer + "/.well-known/oauth-protected-resource", cancel_token());
  if (!resource) return std::unexpected(resource.error());
  if (*resource) {
    auto servers = (**resource).find("authorization_servers");
    if (servers != (**resource).end() && servers->is_array() && !servers->empty() && (*servers)[0].is_string()) {
      issuer = (*servers)[0].get<std::string>();
      if (auto ok = check_endpoint("authorization server", issuer); !ok) return ok;
    }
  }
  auto issuer_parts = split_url(issuer);
  if (!issuer_parts) return std::unexpected(fmt::format("Metadata error: {}", issuer_parts.error()));
  std::string issuer_origin = origin_of(*issuer_parts);
  // The well-known segment goes between origin and path: an issuer with path "/t1" is asked for
  // "/.well-known/oauth-authorization-server/t1". A lone "/" is dropped so that the request gets
  // no trailing slash.
  std::string issuer_path = issuer_parts->path == "/" ? "" : issuer_parts->path;
  std::optional<json::Json> metadata;
  for (const char* well_known : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    auto doc = get_json(issuer_origin + well_known + issuer_path, cancel_token());
    if (!doc) return std::unexpected(doc.error());
    if (*doc) {
      metadata = std::move(*doc);
      break;
    }
  }
  OAuthEndpoints endpoints;
  if (metadata) {
    auto authorize = text_member(*metadata, "authorization_endpoint");
    auto token = text_member(*metadata, "token_endpoint");
    if (!authorize || !token) {
      return std::unexpected(std::string("Metadata error: authorization server metadata lacks its endpoints"));
    }
    endpoints = {*authorize, *token, text_member(*metadata, "registration_endpoint")};
  } else {
    // Servers without metadata use the default paths under the issuer.
    endpoints = {issuer_origin + "/authorize", issuer_origin + "/token", issuer_origin + "/register"};
  }
  // The addresses may come from a remote document, so each is held to https or loopback. The
  // default paths are checked too, so plain http on another host stops here.
  if (auto ok = check_endpoint("authorization endpoint", endpoints.authorization_endpoint); !ok) return ok;
  if (auto ok = check_endpoint("token endpoint", endpoints.token_endpoint); !ok) return ok;
  if (endpoints.registration_endpoint) {
    if (auto ok = check_endpoint("registration endpoint", *endpoints.registration_endpoint); !ok) return ok;
  }
  endpoints_ = std::move(endpoints);
  return {};
}

// Works only from Fresh. The session members are set together at the end, so a refused
// registration leaves the phase at Fresh and the call can be repeated, which runs discovery and
// registration again.
std::expected<void, std::string> OAuthState::start_authorization(const std::vector<std::string>& scopes,
                                                                 std::string redirect_uri,
                                                                 std::string_view client_name) {
  if (phase_ != Phase::Fresh) return std::unexpected(std::string("Internal error: Already in session state"));
  if (auto found = discover(); !found) return found;
  if (!endpoints_->registration_endpoint) return std::unexpected(std::string("No authorization support detected"));
  // Registers a public client: with the method "none" no client secret is used, and the PKCE
  // verifier ties the token request to this session instead.
  json::Json metadata = {{"client_name", client_name},
                         {"redirect_uris", json::Json::array({redirect_uri})},
                         {"grant_types", json::Json::array({"authorization_code", "refresh_token"})},
                         {"response_types", json::Json::array({"code"})},
                         {"token_endpoint_auth_method", "none"}};
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    metadata["scope"] = joined;
  }
  net::HttpRequest request;
  request.url = *endpoints_->registration_endpoint;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = json::dump(metadata);
  auto answer = client().send(request, cancel_token());
  if (!answer) {
    return std::unexpected(fmt::format("Registration failed: Dynamic registration failed: {}",
                                       describe_http_error(answer.error())));
  }
  if (answer->status < 200 || answer->status >= 300) {
    return std::unexpected(
        fmt::format("Registration failed: Dynamic registration failed: {}", oauth_error_text(*answer)));
  }
  auto parsed = json::parse(answer->body);
  auto client_id = parsed && parsed->is_object() ? text_member(*parsed, "client_id") : std::nullopt;
  if (!client_id || client_id->empty()) {
    return std::unexpected(std::string("Registration failed: Dynamic registration failed: no client_id in the answer"));
  }
  // 48 random bytes become 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  auto verifier = random_token(48);
  auto csrf = random_token(24);
  if (!verifier) return std::unexpected(verifier.error());
  if (!csrf) return std::unexpected(csrf.error());

  std::string url = endpoints_->authorization_endpoint;
  // The endpoint may carry a query of its own, which must be kept: "/auth?t=1" continues with "&".
  url += url.find('?') == std::string::npos ? '?' : '&';
  std::string scope_text;
  for (const auto& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
  // Only the hash of the verifier goes through the browser; the verifier itself is kept until
  // `handle_callback` sends it to the token endpoint, where the server compares the two.
  url += form({{"response_type", "code"},
               {"client_id", *client_id},
               {"redirect_uri", redirect_uri},
               {"code_challenge", base64url(sha256(*verifier))},
               {"code_challenge_method", "S256"},
               {"state", *csrf},
               {"resource", base_url_}});
  if (!scope_text.empty()) url += "&" + form({{"scope", scope_text}});

  client_id_ = *client_id;
  redirect_uri_ = std::move(redirect_uri);
  scopes_ = scopes;
  pkce_verifier_ = *verifier;
  csrf_state_ = *csrf;
  auth_url_ = std::move(url);
  phase_ = Phase::Pending;
  return {};
}

std::expected<std::string, std::string> OAuthState::authorization_url() const {
  if (phase_ == Phase::Fresh) return std::unexpected(std::string("Internal error: Not in session state"));
  if (phase_ == Phase::Authorized) return std::unexpected(std::string("Internal error: Already authorized"));
  return auth_url_;
}

// `endpoints_` is used unchecked, so a caller must first make sure that discovery has succeeded;
// both callers do so by testing the phase. `failure_prefix` starts each error text, as in "OAuth
// token refresh failed: invalid_grant".
std::expected<OAuthTokenResponse, std::string> OAuthState::token_request(std::string body,
                                                                         std::string_view failure_prefix) {
  net::HttpRequest request;
  request.url = endpoints_->token_endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  auto answer = client().send(request, cancel_token());
  if (!answer) return std::unexpected(fmt::format("{}: {}", failure_prefix, describe_http_error(answer.error())));
  if (answer->status < 200 || answer->status >= 300) {
    return std::unexpected(fmt::format("{}: {}", failure_prefix, oauth_error_text(*answer)));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", failure_prefix, parsed.error()));
  auto token = parse_token_response(*parsed);
  if (!token) return std::unexpected(fmt::format("{}: {}", failure_prefix, token.error()));
  return token;
}

// A failure leaves the phase at Pending with the verifier and state in place, so one callback with
// a wrong state does not end the session.
std::expected<void, std::string> OAuthState::handle_callback(std::string_view code, std::string_view csrf_state) {
  if (phase_ == Phase::Fresh) return std::unexpected(std::string("Internal error: Not in session state"));
  if (phase_ == Phase::Authorized) return std::unexpected(std::string("Internal error: Already authorized"));
  if (csrf_state != csrf_state_) return std::unexpected(std::string("OAuth authorization failed: CSRF state mismatch"));
  // The redirect URI must equal the one in the authorization URL, and the verifier must hash to
  // the challenge sent there, or the server refuses the code.
  auto token = token_request(form({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirect_uri_},
                                   {"client_id", client_id_},
                                   {"code_verifier", pkce_verifier_},
                                   {"resource", base_url_}}),
                             "OAuth token exchange failed");
  if (!token) return std::unexpected(token.error());
  token_ = std::move(*token);
  phase_ = Phase::Authorized;
  return {};
}

// While Pending the client id is already set but no token has arrived, so the result then holds
// the id alone.
std::expected<OAuthState::Credentials, std::string> OAuthState::credentials() const {
  if (client_id_.empty()) return std::unexpected(std::string("Internal error: no client registered"));
  return Credentials{client_id_, token_};
}

// Takes over a known client and token without a browser round. Discovery comes first because
// `refresh_token` needs the token endpoint; if it fails, the earlier credentials and phase stay.
// The phase is not tested, so a session under way is replaced.
std::expected<void, std::string> OAuthState::set_credentials(std::string client_id, OAuthTokenResponse token) {
  if (auto found = discover(); !found) return found;
  client_id_ = std::move(client_id);
  token_ = std::move(token);
  phase_ = Phase::Authorized;
  return {};
}

// Trades the refresh token for a new response, which replaces the whole stored one. On failure the
// old token stays.
std::expected<void, std::string> OAuthState::refresh_token() {
  if (phase_ != Phase::Authorized || !token_) return std::unexpected(std::string("OAuth authorization required"));
  if (!token_->refresh_token) return std::unexpected(std::string("OAuth token refresh failed: no refresh token"));
  auto fresh = token_request(form({{"grant_type", "refresh_token"},
                                   {"refresh_token", *token_->refresh_token},
                                   {"client_id", client_id_},
                                   {"resource", base_url_}}),
                             "OAuth token refresh failed");
  if (!fresh) return std::unexpected(fresh.error());
  // A server that does not rotate the refresh token keeps the old one valid.
  if (!fresh->refresh_token) fresh->refresh_token = token_->refresh_token;
  // An answer without a scope means the scopes have not changed. `expires_in` is not carried over,
  // as the old lifetime says nothing about the new token.
  if (!fresh->scopes) fresh->scopes = token_->scopes;
  token_ = std::move(*fresh);
  return {};
}

}  // namespace zarvo::mcp
