/*
 * Signs in and out of the Codex agent, reads its account state and lists its models by asking its
 * app-server one question per command. Each `ask_` function checks the SDK name and returns a
 * method, its parameters and a `finish` function that turns the reply into the command's result.
 * The same question can then run in two ways: `ask_now` waits on the calling thread, while
 * `route_codex_command` answers later through a callback. The id of the login in progress is
 * shared through AgentSdkState under its mutex: starting a login sets it, completing one requires
 * it, and completion, logout or a matching cancel clears it.
 */
#include "commands/agent_sdk/agent_sdk_commands.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/blocking_command.h"
#include "framework/managed_state.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::commands::agent_sdk {


namespace {

// Absent, null and wrongly typed members all read as empty, and so does anything asked of a value
// that is not an object. Callers can thus probe a reply without checking its shape first.
std::optional<std::string> text_member(const json::Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json::Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Without an id it clears whatever login is pending; with one it clears only that login. If B is
// pending and a cancel of A is answered, B stays.
void clear_pending_login(AgentSdkState& state, const std::optional<std::string>& only) {
  std::lock_guard lock(state.pending_login_mutex);
  if (!only || state.pending_login == only) state.pending_login.reset();
}

}  // namespace

// The id listed here must be one that check_agent_sdk accepts, or the page would offer an SDK
// whose commands all fail.
std::vector<AgentSdkDescriptor> agent_sdk_descriptors() { return {{"codex", "Codex", "device_code", true, true}}; }

std::expected<void, std::string> check_agent_sdk(std::string_view sdk) {
  if (sdk != "codex") return std::unexpected(fmt::format("unsupported agent SDK `{}`", sdk));
  return {};
}

AgentSdkAuthStatus codex_account_status(const json::Json& answer) {
  // The object test comes first because `value` throws on any other JSON type. A missing account
  // and a null one both end as null, which gives account_present false and leaves the text fields
  // empty.
  json::Json account = answer.is_object() ? answer.value("account", json::Json()) : json::Json();
  AgentSdkAuthStatus status;
  status.account_present = !account.is_null();
  status.requires_openai_auth = bool_member(answer, "requiresOpenaiAuth");
  status.auth_mode = text_member(account, "type");
  status.plan_type = text_member(account, "planType");
  status.account_email = text_member(account, "email");
  return status;
}

// For fields a reply cannot do without: the error names the field, where text_member alone would
// just give an empty value.
std::expected<std::string, std::string> require_codex_string_field(const json::Json& answer, std::string_view name) {
  if (auto value = text_member(answer, name)) return std::move(*value);
  return std::unexpected(fmt::format("Codex response missing string field `{}`", name));
}

// Checks the parsed form first for scheme and host, then the raw text, because the raw text is
// what gets passed on. The first failed check decides the message.
std::expected<void, std::string> validate_codex_verification_url(std::string_view url) {
  // Read as the browser that opens it reads it: a backslash is a slash, so
  // "https://evil.example\\@trusted/" names evil.example.
  auto parsed = net::parse_url_parts(url);
  if (!parsed) return std::unexpected(fmt::format("Codex returned invalid verification URL: {}", parsed.error()));
  if (parsed->scheme != "https") return std::unexpected(std::string("Codex verification URL must use https"));
  if (!parsed->host || parsed->host->empty()) return std::unexpected(std::string("Codex verification URL missing host"));
  const std::string& host = *parsed->host;
  bool trusted = false;
  for (std::string_view domain : TRUSTED_SIGN_IN_DOMAINS) {
    // A host matches when it equals the domain or ends in it right after a dot. For the domain
    // example.org, a.example.org has 13 characters against 11, so index 1 is tested and is a dot;
    // badexample.org has 14, and index 2 is a letter, so it does not match.
    trusted = trusted || host == domain ||
              (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  }
  if (!trusted) return std::unexpected(fmt::format("Codex verification URL host is not trusted: {}", host));
  // The URL goes to the page as sent, and whatever opens it may read it
  // otherwise than a browser does: no form two readers can disagree on.
  for (char c : url) {
    // Plain char may be signed, and a byte from 0x80 up would then be negative and count as a
    // control character; the cast keeps the comparison to the real byte values.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return std::unexpected(std::string("Codex returned invalid verification URL: holds white space or a control character"));
    }
    if (c == '\\') return std::unexpected(std::string("Codex returned invalid verification URL: holds a backslash"));
  }
  std::string_view rest = url.substr(url.find(':') + 1);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
    return std::unexpected(std::string("Codex returned invalid verification URL: holds user info"));
  }
  return {};
}

// Only the id is required; an entry without one gives no model. The display name falls back to the
// id, and both flags default to false.
std::optional<AgentSdkModel> codex_model_from_entry(const json::Json& entry) {
  auto raw_id = text_member(entry, "id");
  if (!raw_id) return std::nullopt;
  AgentSdkModel model;
  model.id = "codex:" + *raw_id;
  model.display_name = text_member(entry, "displayName").value_or(*raw_id);
  // Moved only after the prefixed id and the display name have been taken from it. An id of m1
  // gives "codex:m1" as `id` and plain "m1" here.
  model.raw_id = std::move(*raw_id);
  model.description = text_member(entry, "description");
  model.is_default = bool_member(entry, "isDefault").value_or(false);
  model.hidden = bool_member(entry, "hidden").value_or(false);
  model.metadata = entry;
  return model;
}

// Shared by the status command, which asks without a token refresh, and by login completion, which
// asks with one and puts its own `finish` in place.
CodexAsk<AgentSdkAuthStatus> ask_codex_account(bool refresh) {
  return {"account/read", {{"refreshToken", refresh}}, [](codex::CodexReply answer) -> std::expected<AgentSdkAuthStatus, std::string> {
            if (!answer) return std::unexpected(answer.error());
            return codex_account_status(*answer);
          }};
}

// The state is not needed here, but the parameter stays so that every `ask_` function can be
// called the same way by route_codex_command.
std::expected<CodexAsk<AgentSdkAuthStatus>, std::string> ask_auth_status(AgentSdkState&, const AgentSdkAuthStatusInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  return ask_codex_account(false);
}

std::expected<CodexAsk<AgentSdkLoginStartResult>, std::string> ask_login_start(AgentSdkState& state,
                                                                               const AgentSdkLoginStartInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  return CodexAsk<AgentSdkLoginStartResult>{
      "account/login/start", {{"type", "chatgptDeviceCode"}},
      [&state](codex::CodexReply answer) -> std::expected<AgentSdkLoginStartResult, std::string> {
        if (!answer) return std::unexpected(answer.error());
        auto type = text_member(*answer, "type");
        // An empty optional also differs from the text, so a reply without a type is refused here
        // and reported with an empty name.
        if (type != "chatgptDeviceCode") {
          return std::unexpected(fmt::format("Codex returned unsupported login response type `{}`", type.value_or("")));
        }
        auto login_id = require_codex_string_field(*answer, "loginId");
        if (!login_id) return std::unexpected(login_id.error());
        auto url = require_codex_string_field(*answer, "verificationUrl");
        if (!url) return std::unexpected(url.error());
        // Checked before the login is recorded, so a refused address does not replace the pending
        // id.
        if (auto valid = validate_codex_verification_url(*url); !valid) return std::unexpected(valid.error());
        {
          // Replaces any earlier pending id, so completing the older login is refused from then
          // on. The id is copied because the result below still needs it, and the inner block
          // releases the mutex before the rest of the reply is read.
          std::lock_guard lock(state.pending_login_mutex);
          state.pending_login = *login_id;
        }
        auto user_code = require_codex_string_field(*answer, "userCode");
        if (!user_code) return std::unexpected(user_code.error());
        return AgentSdkLoginStartResult{"codex", std::move(*login_id), std::move(*url), std::move(*user_code)};
      }};
}

std::expected<CodexAsk<std::monostate>, std::string> ask_login_cancel(AgentSdkState& state,
                                                                      const AgentSdkLoginCancelInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  return CodexAsk<std::monostate>{"account/login/cancel", {{"loginId", input.login_id}},
                                  [&state, login_id = input.login_id](codex::CodexReply answer) -> std::expected<std::monostate, std::string> {
                                    if (!answer) return std::unexpected(answer.error());
                                    clear_pending_login(state, login_id);
                                    return std::monostate{};
                                  }};
}

std::expected<CodexAsk<AgentSdkAuthStatus>, std::string> ask_login_completed(AgentSdkState& state,
                                                                             const AgentSdkLoginCompletedInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  {
    std::lock_guard lock(state.pending_login_mutex);
    // Refuses before anything is sent. With no login pending the optional is empty and differs
    // from every id, so that case ends here too. The lock covers just this comparison and is not
    // held while waiting for the reply.
    if (state.pending_login != input.login_id) {
      return std::unexpected(std::string("Codex login session is no longer active"));
    }
  }
  auto ask = ask_codex_account(true);
  // Replaces the plain status reading with one that also decides whether the login is done; method
  // and parameters stay those of the account question.
  ask.finish = [&state](codex::CodexReply answer) -> std::expected<AgentSdkAuthStatus, std::string> {
    if (!answer) return std::unexpected(answer.error());
    auto status = codex_account_status(*answer);
    // An account is enough unless the reply says outright that OpenAI sign-in is required; a
    // missing flag counts as not required. With the flag true, the account type must be "chatgpt",
    // so an account of another type is still reported as not completed.
    const bool complete =
        status.account_present && (status.requires_openai_auth != true || status.auth_mode == "chatgpt");
    // Returns without clearing the pending id, so the caller can ask again for the same login.
    if (!complete) return std::unexpected(std::string("Codex login is not completed yet"));
    clear_pending_login(state, std::nullopt);
    return status;
  };
  return ask;
}

std::expected<CodexAsk<std::monostate>, std::string> ask_logout(AgentSdkState& state, const std::string& sdk) {
  if (auto checked = check_agent_sdk(sdk); !checked) return std::unexpected(checked.error());
  return CodexAsk<std::monostate>{"account/logout", nullptr,
                                  [&state](codex::CodexReply answer) -> std::expected<std::monostate, std::string> {
                                    if (!answer) return std::unexpected(answer.error());
                                    // Runs only after a successful reply, and drops the pending
                                    // login whatever its id is.
                                    clear_pending_login(state, std::nullopt);
                                    return std::monostate{};
                                  }};
}

std::expected<CodexAsk<std::vector<AgentSdkModel>>, std::string> ask_list_models(AgentSdkState&,
                                                                                 const AgentSdkListModelsInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  return CodexAsk<std::vector<AgentSdkModel>>{
      "model/list", {{"includeHidden", input.include_hidden.value_or(false)}, {"limit", 100}},
      [](codex::CodexReply answer) -> std::expected<std::vector<AgentSdkModel>, std::string> {
        if (!answer) return std::unexpected(answer.error());
        // The order of the tests matters: `[]` throws on a text or a number, and on an object it
        // may only be used once the key is known to exist.
        if (!answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_array()) {
          return std::unexpected(std::string("Codex model/list response missing data array"));
        }
        std::vector<AgentSdkModel> models;
        for (const auto& entry : (*answer)["data"]) {
          // Entries without an id are left out instead of failing the list, and the rest keep the
          // order of the reply. An empty array gives an empty list.
          if (auto model = codex_model_from_entry(entry)) models.push_back(std::move(*model));
        }
        return models;
      }};
}

namespace {

// The question asked and answered on the calling thread (tests, callers that
// may wait).
template <class T>
std::expected<T, std::string> ask_now(AgentSdkState& state, std::expected<CodexAsk<T>, std::string> ask) {
  // A question refused while being built never reaches the app-server. A failed request does go
  // through `finish`, which passes its error on.
  if (!ask) return std::unexpected(ask.error());
  return ask->finish(codex::codex_request(state, ask->method, ask->params));
}

// Questions without a result carry std::monostate, so the templates have a value type to work
// with; the blocking functions drop it here.
std::expected<void, std::string> no_value(std::expected<std::monostate, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// This and the functions below are the blocking forms of the commands: they build the same
// questions as the routed ones, so checks and effects on the pending login are the same.
std::expected<AgentSdkAuthStatus, std::string> agent_sdk_auth_status(AgentSdkState& state,
                                                                     const AgentSdkAuthStatusInput& input) {
  return ask_now(state, ask_auth_status(state, input));
}

std::expected<AgentSdkLoginStartResult, std::string> agent_sdk_login_start(AgentSdkState& state,
                                                                           const AgentSdkLoginStartInput& input) {
  return ask_now(state, ask_login_start(state, input));
}

std::expected<void, std::string> agent_sdk_login_cancel(AgentSdkState& state, const AgentSdkLoginCancelInput& input) {
  return no_value(ask_now(state, ask_login_cancel(state, input)));
}

std::expected<AgentSdkAuthStatus, std::string> agent_sdk_login_completed(AgentSdkState& state,
                                                                         const AgentSdkLoginCompletedInput& input) {
  return ask_now(state, ask_login_completed(state, input));
}

std::expected<void, std::string> agent_sdk_logout(AgentSdkState& state, std::string_view sdk) {
  // The temporary string is enough, because ask_logout reads the name only for its check and
  // captures nothing of it.
  return no_value(ask_now(state, ask_logout(state, std::string(sdk))));
}

std::expected<std::vector<AgentSdkModel>, std::string> agent_sdk_list_models(AgentSdkState& state,
                                                                           const AgentSdkListModelsInput& input) {
  return ask_now(state, ask_list_models(state, input));
}

namespace {

template <class T>
framework::CommandResult command_answer(std::expected<T, std::string> result) {
  // A command without a result answers JSON null; any other value goes through the framework's own
  // conversion.
  if constexpr (std::is_same_v<T, std::monostate>) {
    if (!result) return framework::fail(std::move(result.error()));
    return framework::ok_null();
  } else {
    return framework::answer(std::move(result));
  }
}

// A command that asks the app-server one question answers later: the wait
// holds no thread (the answer, a failure or the time-out ends it on the
// client's own threads), and quitting fails it at once.
template <class Input, class Ask>
void route_codex_command(framework::CommandRouter& router, std::string_view name, std::string_view key, Ask ask) {
  // The key is copied into a string because the handler runs long after the view passed in may
  // have ended. Each path responds once: every early return answers by itself, and otherwise the
  // callback does.
  router.route_deferred(name, [key = std::string(key), ask](framework::Invocation& call, framework::Responder respond) {
    framework::ArgReader args(call);
    auto input = args.required<Input>(key);
    if (!args) return respond(args.failure());
    auto state = call.app->state().get<AgentSdkState>();
    if (!state) return respond(framework::fail("agent SDK state is not available"));
    auto asked = ask(*state, input);
    if (!asked) return respond(framework::fail(std::move(asked.error())));
    // Taken after the arguments and the question are ready, so only the request counts against the
    // time-out. The steady clock keeps a change of the system time from moving it.
    const auto deadline = std::chrono::steady_clock::now() + codex::codex_request_timeout();
    codex::codex_request_async(*state, asked->method, std::move(asked->params), deadline,
                               [state, finish = std::move(asked->finish), respond](codex::CodexReply reply) {
                                 respond(command_answer(finish(std::move(reply))));
                               });
  });
}

}  // namespace

void register_agent_sdk_commands(framework::CommandRouter& router) {
  // Answered directly, since the descriptors are fixed and need no question to the app-server.
  router.set_handler("agent_sdk_list_descriptors",
                     [](framework::Invocation&) { return framework::ok_value(agent_sdk_descriptors()); });
  route_codex_command<AgentSdkAuthStatusInput>(router, "agent_sdk_auth_status", "input", ask_auth_status);
  route_codex_command<AgentSdkLoginStartInput>(router, "agent_sdk_login_start", "input", ask_login_start);
  route_codex_command<AgentSdkLoginCancelInput>(router, "agent_sdk_login_cancel", "input", ask_login_cancel);
  route_codex_command<AgentSdkLoginCompletedInput>(router, "agent_sdk_login_completed", "input", ask_login_completed);
  // Logout takes the SDK name itself under `sdk`, while the other routed commands take an object
  // under `input`.
  route_codex_command<std::string>(router, "agent_sdk_logout", "sdk", ask_logout);
  route_codex_command<AgentSdkListModelsInput>(router, "agent_sdk_list_models", "input", ask_list_models);
}

}  // namespace zarvo::commands::agent_sdk
