/*
 * Works out how long a delegation wait may last and when it expires. A wait's kind and stored
 * payload select one of three policies, and the environment is consulted for the time-out each
 * time a policy is built. The expiry is then computed from the policy and a start time, keeping
 * the start's own offset. Nothing is cached between calls.
 */
#include "runtime/scheduler/delegation_policy.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

namespace {

// Expiry sums must stay representable in milliseconds and as a date; no
// sensible override comes near a century.
constexpr std::int64_t kMaxTimeoutSecs = std::int64_t{100} * 366 * 24 * 3600;

// Blanks are trimmed and one leading plus is dropped first, because from_chars accepts a minus but
// no plus. The whole remainder must be digits: "+90" gives 90, while "90s", "++90", "0", "-5" and
// a number too large for 64 bits give none.
std::optional<std::int64_t> parse_positive_secs(std::string_view text) {
  text = util::trim_unicode(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// One flag fills both cancel fields, so a policy built here treats cancellation and expiry of the
// wait alike.
DelegationWaitPolicy make_policy(std::string_view key, std::int64_t default_secs, bool cancels_target) {
  return {std::string(key), delegation_policy_timeout_secs(key, default_secs), cancels_target, cancels_target};
}

DelegationWaitPolicy human_reply_policy(bool question) {
  return question ? make_policy(HUMAN_REPLY_QUESTION_POLICY, 600, false)
                  : make_policy(HUMAN_REPLY_CLARIFICATION_POLICY, 300, false);
}

// "+hh:mm" / "-hh:mm" at the end of an RFC 3339 text, in minutes; "Z" is 0.
int offset_minutes(std::string_view text) {
  if (text.size() < 6) return 0;
  auto tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  // For "-05:30" this gives 5 * 60 + 30 = 330, returned as -330. Digits are not checked here; the
  // caller passes only texts that already parsed as a date-time.
  int minutes = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
  return tail[0] == '-' ? -minutes : minutes;
}

}  // namespace

std::int64_t delegation_policy_timeout_secs(std::string_view policy_key, std::int64_t default_secs) {
  std::string name = "ZARVO_RUNTIME_DELEGATION_POLICY_";
  // Dots become underscores and ASCII letters go to upper case, independent of locale:
  // "child_run.inline" is looked up as
  // ZARVO_RUNTIME_DELEGATION_POLICY_CHILD_RUN_INLINE_TIMEOUT_SECS.
  for (char c : policy_key) name += c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  name += "_TIMEOUT_SECS";
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return default_secs;
  auto parsed = parse_positive_secs(raw);
  return parsed ? std::min(*parsed, kMaxTimeoutSecs) : default_secs;
}

DelegationWaitPolicy child_run_inline_policy() { return make_policy(CHILD_RUN_INLINE_POLICY, 900, true); }

DelegationWaitPolicy delegation_policy_for_message_type(std::string_view message_type) {
  return human_reply_policy(message_type == "question");
}

std::optional<DelegationWaitPolicy> delegation_policy_for_wait(std::string_view kind, const json::Json& payload) {
  const json::Json* key = nullptr;
  if (payload.is_object()) {
    if (auto found = payload.find("policyKey"); found != payload.end() && found->is_string()) key = &*found;
  }
  if (key) {
    const auto& text = key->get_ref<const std::string&>();
    // A ".thread" key is still accepted but yields the inline policy, so the returned policy_key
    // can differ from the stored one.
    if (kind == "child_run" && (text == "child_run.inline" || text == "child_run.thread")) {
      return child_run_inline_policy();
    }
    if (kind == "human_reply" &&
        (text == "human_reply.inline.clarification" || text == "human_reply.thread.clarification")) {
      return human_reply_policy(false);
    }
    if (kind == "human_reply" && (text == "human_reply.inline.question" || text == "human_reply.thread.question")) {
      return human_reply_policy(true);
    }
  }
  if (kind != "human_reply") return std::nullopt;
  // Reached when the policy key is absent or unknown for this kind: the message type decides next,
  // and clarification is the last resort.
  if (payload.is_object()) {
    if (auto type = payload.find("messageType"); type != payload.end() && type->is_string()) {
      return delegation_policy_for_message_type(type->get_ref<const std::string&>());
    }
  }
  return human_reply_policy(false);
}

std::string delegation_policy_expires_at(const DelegationWaitPolicy& policy, std::string_view start) {
  using namespace std::chrono;
  auto millis = util::parse_rfc3339_millis(start);
  int offset = millis ? offset_minutes(start) : 0;
  auto utc = millis ? system_clock::time_point(milliseconds(*millis))
                    : time_point_cast<milliseconds>(system_clock::now());
  // Written as the wall time of the start's offset, then labelled with it.
  auto local = utc + minutes(offset) + seconds(policy.timeout_secs);
  auto text = util::to_rfc3339(local);
  // Cuts the six-character offset that to_rfc3339 is relied on to write, so the start's offset can
  // replace it. A start of 10:00 at +02:00 with 600 seconds is 08:00 UTC, shifted to 10:10 and
  // labelled +02:00.
  text.resize(text.size() - 6);
  const int magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace zarvo::runtime::scheduler
