#pragma once
// The agent SDK commands: the one SDK ("codex") the back end offers, whether
// the user is signed in to it, the device-code sign-in and sign-out, and its
// models. Each asks the shared Codex app-server one request.
#include <expected>
#include <functional>
#include <variant>
#include <string>
#include <vector>

#include "agent_sdk/codex/codex_client.h"
#include "commands/agent_sdk/agent_sdk_records.h"
#include "framework/command_router.h"

namespace zarvo::commands::agent_sdk {

using zarvo::agent_sdk::AgentSdkState;
namespace codex = zarvo::agent_sdk::codex;

// The sign-in pages' domains: a verification URL must point at one of them
// or a sub-domain.
inline constexpr std::array<std::string_view, 2> TRUSTED_SIGN_IN_DOMAINS = {"auth.openai.com", "chatgpt.com"};

std::vector<AgentSdkDescriptor> agent_sdk_descriptors();
std::expected<void, std::string> check_agent_sdk(std::string_view sdk);
AgentSdkAuthStatus codex_account_status(const json::Json& answer);
std::expected<std::string, std::string> require_codex_string_field(const json::Json& answer, std::string_view name);
std::expected<void, std::string> validate_codex_verification_url(std::string_view url);
std::optional<AgentSdkModel> codex_model_from_entry(const json::Json& entry);

// One command's question to the app-server and how its answer becomes the
// command's result (asked at once by the functions below, or without waiting
// by the registered commands).
template <class T>
struct CodexAsk {
  std::string method;
  json::Json params;
  std::function<std::expected<T, std::string>(codex::CodexReply)> finish;
};

std::expected<CodexAsk<AgentSdkAuthStatus>, std::string> ask_auth_status(AgentSdkState& state,
                                                                         const AgentSdkAuthStatusInput& input);
std::expected<CodexAsk<AgentSdkLoginStartResult>, std::string> ask_login_start(AgentSdkState& state,
                                                                               const AgentSdkLoginStartInput& input);
std::expected<CodexAsk<std::monostate>, std::string> ask_login_cancel(AgentSdkState& state,
                                                                      const AgentSdkLoginCancelInput& input);
std::expected<CodexAsk<AgentSdkAuthStatus>, std::string> ask_login_completed(AgentSdkState& state,
                                                                             const AgentSdkLoginCompletedInput& input);
std::expected<CodexAsk<std::monostate>, std::string> ask_logout(AgentSdkState& state, const std::string& sdk);
std::expected<CodexAsk<std::vector<AgentSdkModel>>, std::string> ask_list_models(AgentSdkState& state,
                                                                                 const AgentSdkListModelsInput& input);

std::expected<AgentSdkAuthStatus, std::string> agent_sdk_auth_status(AgentSdkState& state,
                                                                     const AgentSdkAuthStatusInput& input);
std::expected<AgentSdkLoginStartResult, std::string> agent_sdk_login_start(AgentSdkState& state,
                                                                           const AgentSdkLoginStartInput& input);
std::expected<void, std::string> agent_sdk_login_cancel(AgentSdkState& state, const AgentSdkLoginCancelInput& input);
std::expected<AgentSdkAuthStatus, std::string> agent_sdk_login_completed(AgentSdkState& state,
                                                                         const AgentSdkLoginCompletedInput& input);
std::expected<void, std::string> agent_sdk_logout(AgentSdkState& state, std::string_view sdk);
std::expected<std::vector<AgentSdkModel>, std::string> agent_sdk_list_models(AgentSdkState& state,
                                                                           const AgentSdkListModelsInput& input);

void register_agent_sdk_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::agent_sdk
