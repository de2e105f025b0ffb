/*
 * Plays an OAuth authorization server on loopback, with metadata, client registration, an
 * authorize step that approves at once, and a token endpoint. In a code flow /authorize stores the
 * PKCE challenge under a new code, and /token checks the verifier against it, uses the code up and
 * issues tokens; a refresh grant later trades on the refresh token stored there. authorize()
 * stands in for the browser and reads the redirect without following it. Handlers, setters and
 * getters share one Impl under its mutex, which each handler holds until its answer is set.
 */
#include "support/fake_oauth_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <map>

#include "json/json.h"

namespace zarvo::testing {

namespace {

// Encodes the digest as PKCE's S256 method asks: base64 with '-' and '_' and no '=' padding.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned i = 0; i < size; ++i) {
    bits = (bits << 8) | digest[i];
    count += 8;
    // Emits six bits at a time from the top of what is pending. Bytes one, two and three leave 2,
    // 4 and 0 bits over, so three bytes make four characters; older bits just shift out of the
    // word.
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // The 256 digest bits are 42 groups of six with 4 left over; those move up by two and make the
  // 43rd character.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace

struct FakeOAuthServer::Impl {
  httplib::Server server;
  int port = 0;
  mutable std::mutex mutex;
  std::optional<std::string> metadata_override;
  std::optional<std::pair<int, std::string>> fail_next;
  bool rotate = true;
  std::string scope = "read write";
  std::function<void()> before_token_answer;
  int registrations = 0;
  int token_requests = 0;
  // Numbers codes and tokens alike, so a first flow yields code-1 and then access-2 with
  // refresh-2.
  int counter = 0;
  std::string last_form;
  std::string last_refresh;
  std::map<std::string, std::string> challenges;  // code -> code_challenge
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> client id
};

FakeOAuthServer::FakeOAuthServer() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  // Every answer closes its connection, so stopping never waits for idle clients.
  impl->server.set_keep_alive_max_count(1);
  impl->server.Get("/.well-known/oauth-authorization-server", [impl](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(impl->mutex);
    // Read when the request comes, since the port is not yet known when this handler is
    // registered.
    std::string base = "http://127.0.0.1:" + std::to_string(impl->port);
    std::string body = impl->metadata_override
                           ? *impl->metadata_override
                           : json::dump(json::Json{{"issuer", base},
                                                   {"authorization_endpoint", base + "/authorize"},
                                                   {"token_endpoint", base + "/token"},
                                                   {"registration_endpoint", base + "/register"},
                                                   {"code_challenge_methods_supported", {"S256"}}});
    res.set_content(body, "application/json");
  });
  impl->server.Post("/register", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mutex);
    // Counted before the body is checked, so refused registrations count too: after one refusal
    // the next client is client-2.
    ++impl->registrations;
    auto body = json::parse(req.body);
    if (!body || !body->contains("redirect_uris")) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_client_metadata"})", "application/json");
      return;
    }
    res.status = 201;
    res.set_content(json::dump(json::Json{{"client_id", "client-" + std::to_string(impl->registrations)},
                                          {"redirect_uris", (*body)["redirect_uris"]}}),
                    "application/json");
  });
  impl->server.Get("/authorize", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mutex);
    if (req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("response_type") != "code") {
      res.status = 400;
      return;
    }
    std::string code = "code-" + std::to_string(++impl->counter);
    impl->challenges[code] = req.get_param_value("code_challenge");
    // The state is the caller's own text and may hold '&' or '=', so it is percent-encoded; the
    // generated code needs no encoding.
    std::string location = req.get_param_value("redirect_uri") + "?code=" + code +
                           "&state=" + httplib::detail::encode_query_param(req.get_param_value("state"));
    res.status = 302;
    res.set_header("Location", location);
  });
  impl->server.Post("/token", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mutex);
    ++impl->token_requests;
    // The count and the form are recorded before any check, so refused requests show up in them as
    // well.
    impl->last_form = req.body;
    auto error = [&](int status, const std::string& code) {
      res.status = status;
      res.set_content(json::dump(json::Json{{"error", code}}), "application/json");
    };
    // A planned failure works once and comes before the grant is looked at, so the code or refresh
    // token sent with it remains valid for a retry.
    if (impl->fail_next) {
      auto [status, code] = *impl->fail_next;
      impl->fail_next.reset();
      return error(status, code);
    }
    auto grant = req.get_param_value("grant_type");
    std::string client = req.get_param_value("client_id");
    if (grant == "authorization_code") {
      auto it = impl->challenges.find(req.get_param_value("code"));
      if (it == impl->challenges.end() || base64url_sha256(req.get_param_value("code_verifier")) != it->second) {
        return error(400, "invalid_grant");
      }
      // The code goes only after the verifier has matched, which makes it good for a single
      // exchange; a wrong verifier leaves it in place.
      impl->challenges.erase(it);
    } else if (grant == "refresh_token") {
      auto it = impl->refresh_tokens.find(req.get_param_value("refresh_token"));
      // A refresh token works only for the client id it was issued to. With rotation on it is
      // erased on use, so sending it a second time gets invalid_grant.
      if (it == impl->refresh_tokens.end() || it->second != client) return error(400, "invalid_grant");
      if (impl->rotate) impl->refresh_tokens.erase(it);
    } else {
      return error(400, "unsupported_grant_type");
    }
    int n = ++impl->counter;
    json::Json token = {{"access_token", "access-" + std::to_string(n)}, {"token_type", "bearer"}, {"expires_in", 3600}};
    // A code grant gets a refresh token in either mode. A refresh without rotation returns none,
    // and the client has to keep using the one it has.
    if (grant == "authorization_code" || impl->rotate) {
      std::string refresh = "refresh-" + std::to_string(n);
      impl->refresh_tokens[refresh] = client;
      impl->last_refresh = refresh;
      token["refresh_token"] = refresh;
    }
    if (!impl->scope.empty()) token["scope"] = impl->scope;
    // The hook runs with the mutex held and after the tokens were changed. It must not call this
    // object's locking methods, and other requests wait until it returns.
    if (impl->before_token_answer) impl->before_token_answer();
    res.set_content(json::dump(token), "application/json");
  });
  // The port is stored before the thread starts, so handlers can read it from their first request
  // on.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::yield();
}

FakeOAuthServer::~FakeOAuthServer() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOAuthServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::optional<OAuthRedirect> FakeOAuthServer::authorize(const std::string& authorization_url) const {
  auto prefix = base_url();
  // Takes only URLs that begin with this server's base; the rest of the string becomes the request
  // path and query.
  if (authorization_url.rfind(prefix, 0) != 0) return std::nullopt;
  httplib::Client client("127.0.0.1", impl_->port);
  // The redirect itself is the result wanted here; following it would send a request to the
  // client's callback address.
  client.set_follow_location(false);
  auto res = client.Get(authorization_url.substr(prefix.size()));
  if (!res || res->status != 302) return std::nullopt;
  OAuthRedirect out;
  out.location = res->get_header_value("Location");
  auto query = out.location.substr(out.location.find('?') + 1);
  httplib::Params params;
  // Parsing undoes the percent-encoding, so the state comes back as the client first sent it.
  httplib::detail::parse_query_text(query, params);
  auto code = params.find("code");
  auto state = params.find("state");
  if (code == params.end() || state == params.end()) return std::nullopt;
  out.code = code->second;
  out.state = state->second;
  return out;
}

// Served word for word on later metadata requests and not checked, so malformed JSON can be served
// too.
void FakeOAuthServer::set_metadata_override(std::string json) {
  std::lock_guard lock(impl_->mutex);
  impl_->metadata_override = std::move(json);
}
// Holds one failure, not a queue: a second call before the next token request replaces the first.
void FakeOAuthServer::fail_next_token_request(int status, std::string error_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->fail_next = std::make_pair(status, std::move(error_code));
}
void FakeOAuthServer::set_rotate_refresh_token(bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->rotate = rotate;
}
// An empty scope leaves the member out of the token answer altogether.
void FakeOAuthServer::set_scope(std::string scope) {
  std::lock_guard lock(impl_->mutex);
  impl_->scope = std::move(scope);
}
void FakeOAuthServer::set_before_token_answer(std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->before_token_answer = std::move(hook);
}
int FakeOAuthServer::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}
int FakeOAuthServer::token_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_requests;
}
std::string FakeOAuthServer::last_token_form() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_form;
}
// Empty until a first refresh token is issued; a refresh without rotation leaves it unchanged.
std::string FakeOAuthServer::last_refresh_token_issued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_refresh;
}

}  // namespace zarvo::testing
