#pragma once
// The per-assistant rules of the code sandbox, kept in their stored JSON form.
// Reading merges what the store holds over the default policy and checks every
// known member's form, so a malformed policy fails its store file.
#include <expected>
#include <string>

#include "json/json.h"

namespace zarvo::api {

struct SandboxPolicy {
  json::Json value;  // the whole policy, every member present

  bool enabled() const;
  bool code_mode_enabled() const;  // the policy and its code mode both on
};

SandboxPolicy default_sandbox_policy();
// `stored` merged over the default; an error names the member of the wrong form.
std::expected<SandboxPolicy, std::string> read_sandbox_policy(const json::Json& stored);
json::Json sandbox_policy_to_json(const SandboxPolicy& policy);

}  // namespace zarvo::api
