#include "commands/agent_sdk/agent_sdk_commands.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/blocking_command.h"
#include "framework/managed_state.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::commands::agent_sdk {

namespace codex = zarvo::agent_sdk::codex;

namespace {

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

void clear_pending_login(AgentSdkState& state, const std::optional<std::string>& only) {
  std::lock_guard lock(state.pending_login_mutex);
  if (!only || state.pending_login == only) state.pending_login.reset();
}

}  // namespace

std::vector<AgentSdkDescriptor> agent_sdk_descriptors() { return {{"codex", "Codex", "device_code", true, true}}; }

std::expected<void, std::string> check_agent_sdk(std::string_view sdk) {
  if (sdk != "codex") return std::unexpected(fmt::format("unsupported agent SDK `{}`", sdk));
  return {};
}

std::expected<AgentSdkAuthStatus, std::string> read_codex_account(AgentSdkState& state, bool refresh) {
  auto answer = codex::codex_request(state, "account/read", {{"refreshToken", refresh}});
  if (!answer) return std::unexpected(answer.error());
  json::Json account = answer->is_object() ? answer->value("account", json::Json()) : json::Json();
  AgentSdkAuthStatus status;
  status.account_present = !account.is_null();
  status.requires_openai_auth = bool_member(*answer, "requiresOpenaiAuth");
  status.auth_mode = text_member(account, "type");
  status.plan_type = text_member(account, "planType");
  status.account_email = text_member(account, "email");
  return status;
}

std::expected<std::string, std::string> require_codex_string_field(const json::Json& answer, std::string_view name) {
  if (auto value = text_member(answer, name)) return std::move(*value);
  return std::unexpected(fmt::format("Codex response missing string field `{}`", name));
}

std::expected<void, std::string> validate_codex_verification_url(std::string_view url) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return std::unexpected(fmt::format("Codex returned invalid verification URL: {}", parsed.error()));
  // The parser's normal form: the scheme lower-cased, the host as it will be reached.
  if (!parsed->starts_with("https://")) return std::unexpected(std::string("Codex verification URL must use https"));
  auto host = net::url_host(*parsed);
  if (!host) return std::unexpected(std::string("Codex verification URL missing host"));
  for (std::string_view domain : TRUSTED_SIGN_IN_DOMAINS) {
    if (*host == domain || (host->size() > domain.size() && host->ends_with(domain) &&
                            (*host)[host->size() - domain.size() - 1] == '.')) {
      return {};
    }
  }
  return std::unexpected(fmt::format("Codex verification URL host is not trusted: {}", *host));
}

std::optional<AgentSdkModel> codex_model_from_entry(const json::Json& entry) {
  auto raw_id = text_member(entry, "id");
  if (!raw_id) return std::nullopt;
  AgentSdkModel model;
  model.id = "codex:" + *raw_id;
  model.display_name = text_member(entry, "displayName").value_or(*raw_id);
  model.raw_id = std::move(*raw_id);
  model.description = text_member(entry, "description");
  model.is_default = bool_member(entry, "isDefault").value_or(false);
  model.hidden = bool_member(entry, "hidden").value_or(false);
  model.metadata = entry;
  return model;
}

std::expected<AgentSdkAuthStatus, std::string> agent_sdk_auth_status(AgentSdkState& state,
                                                                     const AgentSdkAuthStatusInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  return read_codex_account(state, false);
}

std::expected<AgentSdkLoginStartResult, std::string> agent_sdk_login_start(AgentSdkState& state,
                                                                           const AgentSdkLoginStartInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  auto answer = codex::codex_request(state, "account/login/start", {{"type", "chatgptDeviceCode"}});
  if (!answer) return std::unexpected(answer.error());
  auto type = text_member(*answer, "type");
  if (type != "chatgptDeviceCode") {
    return std::unexpected(fmt::format("Codex returned unsupported login response type `{}`", type.value_or("")));
  }
  auto login_id = require_codex_string_field(*answer, "loginId");
  if (!login_id) return std::unexpected(login_id.error());
  auto url = require_codex_string_field(*answer, "verificationUrl");
  if (!url) return std::unexpected(url.error());
  if (auto valid = validate_codex_verification_url(*url); !valid) return std::unexpected(valid.error());
  {
    std::lock_guard lock(state.pending_login_mutex);
    state.pending_login = *login_id;
  }
  auto user_code = require_codex_string_field(*answer, "userCode");
  if (!user_code) return std::unexpected(user_code.error());
  return AgentSdkLoginStartResult{"codex", std::move(*login_id), std::move(*url), std::move(*user_code)};
}

std::expected<void, std::string> agent_sdk_login_cancel(AgentSdkState& state, const AgentSdkLoginCancelInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  if (auto sent = codex::codex_request(state, "account/login/cancel", {{"loginId", input.login_id}}); !sent) {
    return std::unexpected(sent.error());
  }
  clear_pending_login(state, input.login_id);
  return {};
}

std::expected<AgentSdkAuthStatus, std::string> agent_sdk_login_completed(AgentSdkState& state,
                                                                         const AgentSdkLoginCompletedInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  {
    std::lock_guard lock(state.pending_login_mutex);
    if (state.pending_login != input.login_id) {
      return std::unexpected(std::string("Codex login session is no longer active"));
    }
  }
  auto status = read_codex_account(state, true);
  if (!status) return status;
  const bool complete =
      status->account_present && (status->requires_openai_auth != true || status->auth_mode == "chatgpt");
  if (!complete) return std::unexpected(std::string("Codex login is not completed yet"));
  clear_pending_login(state, std::nullopt);
  return status;
}

std::expected<void, std::string> agent_sdk_logout(AgentSdkState& state, std::string_view sdk) {
  if (auto checked = check_agent_sdk(sdk); !checked) return checked;
  if (auto sent = codex::codex_request(state, "account/logout", nullptr); !sent) return std::unexpected(sent.error());
  clear_pending_login(state, std::nullopt);
  return {};
}

std::expected<std::vector<AgentSdkModel>, std::string> agent_sdk_list_models(AgentSdkState& state,
                                                                           const AgentSdkListModelsInput& input) {
  if (auto checked = check_agent_sdk(input.sdk); !checked) return std::unexpected(checked.error());
  auto answer = codex::codex_request(state, "model/list",
                                     {{"includeHidden", input.include_hidden.value_or(false)}, {"limit", 100}});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_array()) {
    return std::unexpected(std::string("Codex model/list response missing data array"));
  }
  std::vector<AgentSdkModel> models;
  for (const auto& entry : (*answer)["data"]) {
    if (auto model = codex_model_from_entry(entry)) models.push_back(std::move(*model));
  }
  return models;
}

namespace {

// Each command reads its argument, then runs with the managed state.
template <class Input, class F>
framework::CommandResult with_input(framework::Invocation& call, std::string_view key, F fn) {
  framework::ArgReader args(call);
  auto input = args.required<Input>(key);
  if (!args) return args.failure();
  auto state = call.app->state().get<AgentSdkState>();
  if (!state) return framework::fail("agent SDK state is not available");
  return framework::answer(fn(*state, input));
}

}  // namespace

void register_agent_sdk_commands(framework::CommandRouter& router) {
  router.set_handler("agent_sdk_list_descriptors",
                     [](framework::Invocation&) { return framework::ok_value(agent_sdk_descriptors()); });
  router.set_handler("agent_sdk_auth_status", [](framework::Invocation& call) {
    return with_input<AgentSdkAuthStatusInput>(call, "input", agent_sdk_auth_status);
  });
  router.set_handler("agent_sdk_login_start", [](framework::Invocation& call) {
    return with_input<AgentSdkLoginStartInput>(call, "input", agent_sdk_login_start);
  });
  router.set_handler("agent_sdk_login_cancel", [](framework::Invocation& call) {
    return with_input<AgentSdkLoginCancelInput>(call, "input", agent_sdk_login_cancel);
  });
  router.set_handler("agent_sdk_login_completed", [](framework::Invocation& call) {
    return with_input<AgentSdkLoginCompletedInput>(call, "input", agent_sdk_login_completed);
  });
  router.set_handler("agent_sdk_logout", [](framework::Invocation& call) {
    return with_input<std::string>(call, "sdk",
                                   [](AgentSdkState& state, const std::string& sdk) { return agent_sdk_logout(state, sdk); });
  });
  router.set_handler("agent_sdk_list_models", [](framework::Invocation& call) {
    return with_input<AgentSdkListModelsInput>(call, "input", agent_sdk_list_models);
  });
}

}  // namespace zarvo::commands::agent_sdk
