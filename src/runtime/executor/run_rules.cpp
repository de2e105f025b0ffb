#include "runtime/executor/run_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "commands/agent/providers/provider_error.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

using commands::ai::ProviderKind;

bool mentions_cancellation(std::string_view text) {
  auto lowered = util::ascii_lower(text);
  return lowered.find("cancelled") != std::string::npos || lowered.find("canceled") != std::string::npos;
}

AttemptSettlement settle_failed_attempt(std::string_view status_after, bool cancellation_pending,
                                        std::string_view error) {
  if (status_after == "failed" || status_after == "completed" || status_after == "cancelled") {
    return AttemptSettlement::Nothing;
  }
  if (cancellation_pending || mentions_cancellation(error)) return AttemptSettlement::Cancelled;
  return AttemptSettlement::Failed;
}

namespace {

std::optional<ProviderKind> provider_for_name(std::string_view name) {
  if (name == "openai") return ProviderKind::OpenAI;
  if (name == "anthropic") return ProviderKind::Anthropic;
  if (name == "gemini") return ProviderKind::Gemini;
  if (name == "xai") return ProviderKind::XAI;
  if (name == "groq") return ProviderKind::Groq;
  if (name == "custom" || name == "openrouter") return ProviderKind::Custom;
  return std::nullopt;
}

const std::string* set_text(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<ProviderKind> infer_provider_kind(const json::Json& snapshot) {
  for (const char* key : {"providerKind", "provider", "mode"}) {
    if (const auto* name = set_text(snapshot, key)) return provider_for_name(*name);
  }
  if (snapshot.is_object()) {
    auto settings = snapshot.find("settings");
    if (settings != snapshot.end() && settings->is_object()) {
      for (const char* key : {"baseUrl", "connectionId", "apiFormat"}) {
        if (set_text(*settings, key)) return ProviderKind::Custom;
      }
    }
  }
  const auto* model_text = set_text(snapshot, "model");
  std::string model = model_text ? *model_text : std::string();
  if (auto colon = model.find(':'); colon != std::string::npos) {
    // "openrouter:" models are served by the custom connection, whatever
    // family their name suggests; the OpenRouter key is no Anthropic key.
    if (auto kind = provider_for_name(util::ascii_lower(std::string_view(model).substr(0, colon)))) return kind;
  }
  auto lowered = util::ascii_lower(model);
  auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (has("claude")) return ProviderKind::Anthropic;
  if (has("gpt-") || has("openai")) return ProviderKind::OpenAI;
  if (has("gemini")) return ProviderKind::Gemini;
  if (has("grok") || has("xai")) return ProviderKind::XAI;
  if (lowered.starts_with("custom-")) return ProviderKind::Custom;
  return std::nullopt;
}

std::optional<std::string> run_thread_id(const std::optional<std::string>& thread_id) {
  if (!thread_id || util::trim_unicode(*thread_id).empty()) return std::nullopt;
  return thread_id;
}

std::string_view imposed_os_hardening(std::string_view requested) {
  return requested == "required" ? "required" : "best_effort";
}

bool step_limit_reached(std::int64_t turn_count, std::optional<std::uint32_t> max_step_count) {
  return max_step_count && *max_step_count > 0 && turn_count >= static_cast<std::int64_t>(*max_step_count);
}

std::optional<std::string> finish_reason_failure_text(const std::optional<store::AttemptTokenUsage>& usage) {
  if (!usage || !usage->finish_reason) return std::nullopt;
  const auto& reason = *usage->finish_reason;
  if (reason == "error") return std::string("Response stopped because the provider reported an error.");
  if (reason == "length") {
    return std::string(
        "Response stopped because it reached the model output token limit before completion. The partial response "
        "was not finalized. Increase max output tokens or ask for a smaller result, then retry.");
  }
  if (reason == "content_filter") {
    return std::string("Response stopped because the provider content filter blocked completion.");
  }
  return std::nullopt;
}

namespace {

std::string tool_calls_past_bound_text(std::string_view count) {
  return fmt::format("The model asked for {} tool calls in one answer; at most {} are run from one answer, so none ran.",
                     count, MAX_TOOL_CALLS_PER_ANSWER);
}

}  // namespace

std::optional<std::string> too_many_tool_calls_text(const std::vector<providers::ContentPart>& answer) {
  const auto calls = static_cast<std::size_t>(std::ranges::count_if(
      answer, [](const providers::ContentPart& part) { return std::holds_alternative<providers::ToolCallPart>(part); }));
  if (calls <= MAX_TOOL_CALLS_PER_ANSWER) return std::nullopt;
  return tool_calls_past_bound_text(fmt::format("{}", calls));
}

std::string streamed_tool_calls_past_bound_text() {
  return tool_calls_past_bound_text(fmt::format("more than {}", MAX_TOOL_CALLS_PER_ANSWER));
}

void give_tool_calls_distinct_ids(std::vector<providers::ContentPart>& answer) {
  std::unordered_set<std::string> taken;
  std::size_t place = 0;
  for (auto& part : answer) {
    auto* call = std::get_if<providers::ToolCallPart>(&part);
    if (!call) continue;
    if (call->tool_call_id.empty() || taken.contains(call->tool_call_id)) {
      std::string id = fmt::format("local_tool_call_{}", place);
      while (taken.contains(id)) id += '_';
      call->tool_call_id = std::move(id);
    }
    taken.insert(call->tool_call_id);
    ++place;
  }
}

std::string answer_too_large_text() {
  return fmt::format("{}its text passed {} MiB.", providers::answer_too_large_prefix,
                     MAX_ANSWER_TEXT_BYTES / (1024 * 1024));
}

std::optional<std::string> answer_past_text_bound(const std::vector<providers::ContentPart>& answer) {
  std::size_t bytes = 0;
  for (const auto& part : answer) {
    if (const auto* text = std::get_if<providers::TextPart>(&part)) bytes += text->text.size();
    else if (const auto* thought = std::get_if<providers::ThinkingPart>(&part)) bytes += thought->thinking.size();
    else if (const auto* call = std::get_if<providers::ToolCallPart>(&part)) {
      bytes += call->tool_name.size() + json::dump(call->input).size();
    }
    if (bytes > MAX_ANSWER_TEXT_BYTES) return answer_too_large_text();
  }
  return std::nullopt;
}

}  // namespace zarvo::runtime::executor
