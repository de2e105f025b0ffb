#pragma once
// The time-out policies of the waits that delegation creates (a parent
// waiting for its child, a child waiting for its parent's reply): their
// environment overrides, the policy of a stored wait and a wait's expiry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::scheduler {

inline constexpr std::string_view CHILD_RUN_INLINE_POLICY = "child_run.inline";
inline constexpr std::string_view HUMAN_REPLY_CLARIFICATION_POLICY = "human_reply.inline.clarification";
inline constexpr std::string_view HUMAN_REPLY_QUESTION_POLICY = "human_reply.inline.question";

struct DelegationWaitPolicy {
  std::string policy_key;
  std::int64_t timeout_secs = 0;
  bool cancels_target_on_cancel = false;
  bool cancels_target_on_expiry = false;
};

// The override in ZARVO_RUNTIME_DELEGATION_POLICY_<KEY>_TIMEOUT_SECS when it
// is a positive base-10 integer (blanks around it allowed), else `default_secs`.
// Read afresh on every call, so a changed variable applies at once.
std::int64_t delegation_policy_timeout_secs(std::string_view policy_key, std::int64_t default_secs);

DelegationWaitPolicy child_run_inline_policy();
// "question" gets the question policy; any other type the clarification one.
DelegationWaitPolicy delegation_policy_for_message_type(std::string_view message_type);
// The policy of a stored wait from its kind and request payload; none for
// kinds other than "child_run" and "human_reply", and none for a "child_run"
// wait whose payload names no child-run policy.
std::optional<DelegationWaitPolicy> delegation_policy_for_wait(std::string_view kind, const json::Json& payload);

// `start` plus the time-out, written with the start's own offset ("+00:00",
// never "Z"); a start that is no date-time counts as now in UTC.
std::string delegation_policy_expires_at(const DelegationWaitPolicy& policy, std::string_view start);

}  // namespace zarvo::runtime::scheduler
