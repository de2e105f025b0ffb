/*
 * Applies the per-family rules for thinking, effort and temperature to a request's sampling
 * fields. The checks work on a normalized model id, so prefixes, case and dots do not matter.
 * apply_anthropic_thinking first chooses adaptive thinking, a manual budget or none, and then
 * adjusts temperature and top_p to fit. It asks anthropic_output_effort before choosing adaptive
 * thinking, so adaptive thinking is set only when there is also an effort level to send.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_model_rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// Matched as whole families, so the 4-6 entries do not take in an id such as "claude-opus-4-1",
// which stays with the manual budget rules.
constexpr std::array<std::string_view, 7> adaptive_thinking_families = {
    "claude-opus-5",     "claude-fable-5",    "claude-sonnet-5",  "claude-opus-4-8",
    "claude-opus-4-7",   "claude-opus-4-6",   "claude-sonnet-4-6"};
// A subset of the adaptive families: the two 4-6 families are left out and keep their temperature.
constexpr std::array<std::string_view, 5> temperature_deprecated_families = {
    "claude-opus-5", "claude-fable-5", "claude-sonnet-5", "claude-opus-4-8", "claude-opus-4-7"};
// Searched for anywhere in the id, unlike the tables above. "claude-opus-4" is also part of
// "claude-opus-4-6", so this table may only be consulted after the adaptive check has failed.
constexpr std::array<std::string_view, 5> manual_budget_models = {"claude-3-7", "claude-sonnet-4", "claude-opus-4",
                                                                  "claude-haiku-4", "claude-4"};
// The order is the precedence used by requested_budget.
constexpr std::array<std::string_view, 4> budget_keys = {"budgetTokens", "budget_tokens", "max_tokens", "maxTokens"};

constexpr std::uint32_t default_budget = 16000;
constexpr std::uint32_t smallest_budget = 1024;
// One more than the smallest budget, so that a budget capped at max_tokens - 1 is still at least
// 1024.
constexpr std::uint32_t smallest_max_tokens_for_budget = 1025;
constexpr float smallest_top_p_under_thinking = 0.95f;

template <std::size_t N>
bool matches_any_family(std::string_view id, const std::array<std::string_view, N>& families) {
  return std::any_of(families.begin(), families.end(), [&](auto f) { return model_matches_family(id, f); });
}

// Gives null for a value that is not an object, so the helpers below can take reasoning JSON of
// any shape and simply answer false. A member holding JSON null still counts as present.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
bool string_member_is(const Json& value, std::string_view key, std::string_view text) {
  const Json* m = member(value, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == text;
}
bool bool_member_is(const Json& value, std::string_view key, bool expected) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>() == expected;
}
bool has_budget_member(const Json& value) {
  return std::any_of(budget_keys.begin(), budget_keys.end(), [&](auto k) { return member(value, k) != nullptr; });
}
bool is_empty_reasoning(const Json& r) { return r.is_null() || (r.is_object() && r.empty()); }

// The first budget member found decides; an unusable one means the default.
std::uint32_t requested_budget(const Json& r) {
  for (auto key : budget_keys) {
    const Json* m = member(r, key);
    if (!m) continue;
    std::optional<std::uint64_t> value;
    // Accepts a non-negative integer in signed or unsigned form. A value of -5, 2.5 or "8000"
    // leaves this unset and ends in the default of 16000, even if a later key holds a usable
    // number.
    if (m->is_number_unsigned()) value = m->get<std::uint64_t>();
    else if (m->is_number_integer() && m->get<std::int64_t>() >= 0) value = m->get<std::uint64_t>();
    if (!value) return default_budget;
    // Capped before the narrowing cast, since 4294967296 would otherwise wrap to 0. The floor then
    // lifts small requests, so 500 becomes 1024.
    auto b = static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
    return std::max(b, smallest_budget);
  }
  return default_budget;
}

}  // namespace

// The prefixes are cut from the outside in: "x:anthropic/Claude-Opus-4.6" loses "x:", then
// "anthropic/", and ends as "claude-opus-4-6".
std::string normalize_anthropic_model_id(std::string_view model) {
  if (auto colon = model.rfind(':'); colon != std::string_view::npos) model = model.substr(colon + 1);
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model = model.substr(slash + 1);
  std::string id = util::to_lower_unicode(model);
  std::replace(id.begin(), id.end(), '.', '-');
  return id;
}

bool model_matches_family(std::string_view id, std::string_view family) {
  // The hyphen requirement keeps "claude-opus-4-60" out of the family "claude-opus-4-6", while
  // "claude-opus-4-6-fast" belongs to it. The size test comes first so that the index stays in
  // range.
  return id == family || (id.size() > family.size() && id.starts_with(family) && id[family.size()] == '-');
}

bool is_adaptive_thinking_model(std::string_view model) {
  return matches_any_family(normalize_anthropic_model_id(model), adaptive_thinking_families);
}

bool is_temperature_deprecated_model(std::string_view model) {
  return matches_any_family(normalize_anthropic_model_id(model), temperature_deprecated_families);
}

std::optional<std::string> anthropic_output_effort(const Json& r, std::string_view model) {
  if (!is_adaptive_thinking_model(model)) return std::nullopt;
  if (is_empty_reasoning(r)) return std::nullopt;
  if (const Json* enabled = member(r, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return std::nullopt;
  // A missing type is accepted, so {"effort": "high"} is enough. A type string other than "effort"
  // rules the level out.
  if (const Json* type = member(r, "type"); type && type->is_string() && type->get_ref<const std::string&>() != "effort")
    return std::nullopt;
  const Json* effort = member(r, "effort");
  if (!effort || !effort->is_string()) return std::nullopt;
  const auto& level = effort->get_ref<const std::string&>();
  // "minimal" is the one level that is translated. Unknown levels, "none" among them, give no
  // effort at all.
  if (level == "minimal") return "low";
  for (std::string_view known : {"low", "medium", "high", "xhigh", "max"})
    if (level == known) return level;
  return std::nullopt;
}

void apply_anthropic_thinking(AnthropicSampling& s, const std::optional<Json>& reasoning, std::string_view model) {
  std::optional<Json> thinking;
  // Absent reasoning becomes JSON null, which counts as empty below and so leaves thinking off.
  const Json r = reasoning.value_or(Json());
  bool off = is_empty_reasoning(r) || bool_member_is(r, "enabled", false) || string_member_is(r, "type", "none") ||
             string_member_is(r, "effort", "none");
  if (!off) {
    if (is_adaptive_thinking_model(model)) {
      // An adaptive model gets thinking only through a usable effort level. A token budget alone
      // is logged and dropped.
      if (anthropic_output_effort(r, model)) {
        thinking = Json{{"type", "adaptive"}};
      } else if (string_member_is(r, "type", "budget") || has_budget_member(r)) {
        log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] Omitting manual thinking budget for adaptive model {}", model));
      }
    } else {
      auto id = normalize_anthropic_model_id(model);
      bool manual = std::any_of(manual_budget_models.begin(), manual_budget_models.end(),
                                [&](auto m) { return id.find(m) != std::string::npos; });
      bool asked = string_member_is(r, "type", "budget") || bool_member_is(r, "enabled", true) || has_budget_member(r);
      if (manual && asked && s.max_tokens >= smallest_max_tokens_for_budget) {
        // The budget must stay below max_tokens. With max_tokens 4000 and no budget given, the
        // default 16000 is cut to 3999; with max_tokens 1024 or less this branch is not reached
        // and no thinking is sent.
        std::uint32_t budget = std::min(requested_budget(r), s.max_tokens - 1);
        thinking = Json{{"type", "enabled"}, {"budget_tokens", budget}};
      }
    }
  }
  // Thinking overrides the caller's temperature with 1 and sets it even when none was given. A
  // top_p is only raised when present: 0.5 becomes 0.95 and 0.98 stays.
  if (thinking) {
    s.temperature = 1.0f;
    if (s.top_p) s.top_p = std::max(*s.top_p, smallest_top_p_under_thinking);
    s.thinking = std::move(thinking);
  }
  // Must come after the thinking step, which may just have set a temperature. For
  // "claude-opus-4-7" with an effort, the 1 set above is removed again here.
  if (s.temperature && is_temperature_deprecated_model(model)) {
    s.temperature.reset();
    log_provider(DevLogLevel::Debug, fmt::format("[Anthropic] Omitting deprecated temperature parameter for {}", model));
  }
}

}  // namespace zarvo::providers::anthropic
