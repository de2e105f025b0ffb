/*
 * Writes token usage as JSON, names finish reasons, remembers the last completion of a stream and
 * reads cached-token counts from provider usage objects. capture_finish_reason joins a callback to
 * a FinishReasonSlot, whose mutex lets one thread read while another delivers events. The count
 * readers rest on member and count_at, which answer null or nothing for a missing or mistyped
 * field, so lookups can pass through absent objects unchecked.
 */
#include "commands/agent/providers/stream_events.h"

#include <array>

namespace zarvo::providers {

void write_token_usage(json::JsonWriter& w, const TokenUsageProjection& usage) {
  w.begin_object();
  w.key("inputTokens").value(usage.input_tokens);
  w.key("outputTokens").value(usage.output_tokens);
  auto optional = [&](std::string_view key, const std::optional<std::int64_t>& count) {
    // Only an absent count is left out; a reported 0 is still written.
    if (count) w.key(key).value(*count);
  };
  optional("uncachedInputTokens", usage.uncached_input_tokens);
  optional("cacheCreationTokens", usage.cache_creation_tokens);
  optional("cacheReadTokens", usage.cache_read_tokens);
  optional("cachedTokens", usage.cached_tokens);
  w.end_object();
}

std::string_view finish_reason_name(FinishReason reason) {
  // Same indexing by enum value as finish_reason_event_name, but in snake_case: ContentFilter is
  // "content_filter" here and "contentFilter" there.
  static constexpr std::array<std::string_view, 7> names{"stop",       "length",    "content_filter", "tool_calls",
                                                         "error",      "cancelled", "other"};
  return names[static_cast<std::size_t>(reason)];
}

StreamEventCallback make_stream_callback(std::function<void(const ProviderStreamEvent&)> fn) {
  return std::make_shared<const std::function<void(const ProviderStreamEvent&)>>(std::move(fn));
}

void FinishReasonSlot::record(const stream_event::Completion& completion) {
  // Name and usage change under one lock. read and usage each lock on their own, so a pair of
  // calls may see two different completions if one is recorded in between.
  std::lock_guard lock(mutex_);
  name_ = std::string(finish_reason_name(completion.finish_reason));
  usage_ = completion.usage;
}

std::optional<std::string> FinishReasonSlot::read() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::optional<TokenUsageProjection> FinishReasonSlot::usage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

std::pair<StreamEventCallback, SharedFinishReasonSlot> capture_finish_reason(StreamEventCallback callback) {
  auto slot = std::make_shared<FinishReasonSlot>();
  // The lambda shares ownership of the slot, so recording stays valid even after the caller drops
  // its own pointer.
  auto wrapped = make_stream_callback([slot, callback](const ProviderStreamEvent& event) {
    // Recording comes before forwarding, so a listener that reads the slot during the event
    // already finds this completion, and a listener that throws does not lose it.
    if (const auto* completion = std::get_if<stream_event::Completion>(&event)) slot->record(*completion);
    if (callback) (*callback)(event);
  });
  return {std::move(wrapped), std::move(slot)};
}

std::optional<std::string> read_finish_reason(const SharedFinishReasonSlot& slot) {
  // A null slot reads the same as one that has seen no completion yet.
  if (!slot) return std::nullopt;
  return slot->read();
}

namespace {

// A count only when it is a non-negative integer.
std::optional<std::uint64_t> count_at(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned is tested first, so that counts beyond the signed 64-bit range are not forced through
  // int64_t. Negatives, floats and numeric strings fall through to nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

const json::Json& member(const json::Json& object, std::string_view key) {
  // Static, because the function returns a reference that must outlive the call. A found member is
  // likewise a reference into `object`, valid only while that lives.
  static const json::Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

std::optional<std::uint64_t> cached_input_tokens(const json::Json& usage) {
  // A reported 0 is a present value and ends the search; the second object is read only when the
  // first has no valid count.
  if (auto v = count_at(member(usage, "prompt_tokens_details"), "cached_tokens")) return v;
  return count_at(member(usage, "input_tokens_details"), "cached_tokens");
}

std::optional<std::uint64_t> cache_read_input_tokens(const json::Json& usage) {
  // The top level is tried before the nested details, and within each scope the longer key before
  // the shorter; the first valid count wins.
  for (const json::Json* scope :
       {&usage, &member(usage, "prompt_tokens_details"), &member(usage, "input_tokens_details")}) {
    if (auto v = count_at(*scope, "cache_read_input_tokens")) return v;
    if (auto v = count_at(*scope, "cache_read_tokens")) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cache_creation_input_tokens(const json::Json& usage) {
  for (const json::Json* scope :
       {&usage, &member(usage, "prompt_tokens_details"), &member(usage, "input_tokens_details")}) {
    if (auto v = count_at(*scope, "cache_creation_input_tokens")) return v;
  }
  // Reached only when no scope has a flat count. The parts are then added up: 100 for 5m and 20
  // for 1h give 120.
  const auto& creation = member(usage, "cache_creation");
  if (!creation.is_object()) return std::nullopt;
  std::uint64_t sum = 0;
  for (auto key : {"ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens", "input_tokens"}) {
    sum += count_at(creation, key).value_or(0);
  }
  // Zero means nothing here, since missing parts were counted as 0; a flat count of 0 above is
  // returned as 0.
  if (sum == 0) return std::nullopt;
  return sum;
}

std::optional<std::string> find_tool_attribute(const std::optional<std::vector<Tool>>& tools, std::string_view name) {
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    if (tool.function.name == name) return tool.server_id;
  }
  return std::nullopt;
}

std::string text_or_unknown(const std::optional<std::string>& text) { return text ? *text : std::string("unknown"); }

}  // namespace zarvo::providers
