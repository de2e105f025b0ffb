/*
 * Turns the messages, tools and responses of a model call into the short texts its log entries
 * carry, and pushes plain entries to the developer log. The finish reason and token figures come
 * from a shared slot, with fallbacks when nothing was captured there. The end of a pending call is
 * handled here too: its failure texts pass through redaction before the caller gets them.
 */
#include "commands/agent/providers/provider_log.h"

#include <algorithm>
#include <fmt/format.h>

#include "dev_logger/dev_log_store.h"
#include "dev_logger/redaction.h"
#include "util/text.h"

namespace zarvo::providers {

void log_provider(dev_logger::DevLogLevel level, std::string title, const std::optional<std::string>& parent_id,
                  const std::optional<std::string>& conversation_id) {
  // Warnings and errors quote what providers answered, keys they echo
  // included: the log masks them in every entry it takes in, once.
  auto entry = dev_logger::new_dev_log_entry_owned(level, dev_logger::DevLogCategory::Provider, std::move(title),
                                                   dev_logger::dev_log_elapsed_ms());
  entry.parent_id = parent_id;
  entry.conversation_id = conversation_id;
  dev_logger::push_dev_log_entry(std::move(entry));
}

bool provider_log_enabled() {
  return dev_logger::dev_logger_installed();
}

// Walks backwards, so the newest user message alone decides: if it is empty or opens with
// something other than text, the result is "" and no older message is tried.
std::string user_message_preview(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != ChatRole::User) continue;
    if (it->content.empty()) return "";
    const auto* text = std::get_if<TextPart>(&it->content.front());
    if (!text) return "";
    return std::string(util::utf8_char_slice(text->text, 0, 200));
  }
  return "";
}

std::vector<std::string> offered_tool_names(const std::optional<std::vector<Tool>>& tools) {
  std::vector<std::string> names;
  if (tools)
    for (const auto& tool : *tools) names.push_back(tool.function.name);
  return names;
}

// Any tool call makes the count the whole preview: one text part and two tool calls give "2 tool
// calls", and the text is left out.
std::string response_preview(const ProviderResponse& response) {
  if (response.has_tool_calls()) {
    std::size_t count = 0;
    for (const auto& part : response.parts) count += std::holds_alternative<ToolCallPart>(part) ? 1 : 0;
    return fmt::format("{} tool calls", count);
  }
  std::string preview;
  // Tracks the first text part rather than testing whether the preview is empty, so an empty first
  // text followed by "a" still gives " a".
  bool first = true;
  for (const auto& part : response.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) preview += ' ';
      preview += text->text;
      first = false;
    }
  }
  return preview;
}

std::vector<std::string> response_tool_names(const ProviderResponse& response) {
  std::vector<std::string> names;
  if (!response.has_tool_calls()) return names;
  for (const auto& part : response.parts)
    if (const auto* call = std::get_if<ToolCallPart>(&part)) names.push_back(call->tool_name);
  return names;
}

// A captured reason wins even when it disagrees with the form of the response, which is consulted
// only when the slot yields none.
std::string final_finish_name(const SharedFinishReasonSlot& slot, const ProviderResponse& response) {
  if (auto name = read_finish_reason(slot)) return *name;
  return response.has_tool_calls() ? "tool_calls" : "stop";
}

ResponseTokens response_tokens(const SharedFinishReasonSlot& slot) {
  auto usage = slot ? slot->usage() : std::nullopt;
  // A null slot and a slot without usage both end here as 0 and 0.
  if (!usage) return {};
  // The log shows counts; a negative figure from a provider shows as none.
  auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); };
  return {count(usage->input_tokens), count(usage->output_tokens)};
}

std::string redact_provider_text(std::string_view text) { return dev_logger::redact_secrets(text); }

ProviderResult PendingProviderCall::await() && {
  ProviderResult result = run_();
  if (!result) {
    auto& failure = result.error();
    failure.message = redact_provider_text(failure.message);
    // The nested error holds a message of its own, so masking the outer one alone would leave the
    // same text readable here.
    if (failure.error) failure.error->message = redact_provider_text(failure.error->message);
  }
  return result;
}

// The start must be an earlier reading of the steady clock, because the difference is cast to an
// unsigned count. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace zarvo::providers
