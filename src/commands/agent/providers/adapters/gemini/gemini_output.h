#pragma once
// Tolerant readers of Gemini Interactions JSON: finished interactions (outputs
// under several names, wrapped items), streamed deltas (text, thoughts,
// function-call fragments) and thought signatures; plus the small helpers
// both exchanges share (revision header, log previews, cache line).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/agent/providers/stream_events.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

inline constexpr std::string_view gemini_api_revision = "2026-05-20";

struct GeminiFunctionCall {
  std::string id;  // empty when the item had none
  std::string name;
  std::optional<std::string> signature;
  Json arguments = Json::object();
  bool operator==(const GeminiFunctionCall&) const = default;
};

struct InteractionOutput {
  std::string text;
  std::string thinking;
  std::vector<GeminiFunctionCall> function_calls;
  std::optional<std::string> signature;
};

std::vector<Json> collect_interaction_outputs(const Json& interaction);
void flatten_output_item(const Json& item, std::vector<Json>& out);
std::vector<Json> content_to_items(const Json& content);
InteractionOutput extract_interaction_output(const std::vector<Json>& items);
void append_thought_text(const Json& item, std::string& out);

std::optional<GeminiFunctionCall> parse_function_call(const Json& item);
std::optional<std::string> extract_thought_signature(const Json& object);
void collect_text_fragments(const Json& value, std::vector<std::string>& out);
void collect_function_calls(const Json& value, std::vector<GeminiFunctionCall>& out);
void collect_thought_texts(const Json& value, std::vector<std::string>& out, std::optional<std::string>& signature);

// Streamed arguments: text fragments are buffered until the whole parses;
// other values are merged into the arguments.
void apply_function_call_arguments_delta(GeminiFunctionCall& call, std::optional<std::string>& buffer,
                                         const Json& delta);
void finish_function_call_arguments(GeminiFunctionCall& call, std::optional<std::string>& buffer);
void merge_function_call(GeminiFunctionCall& call, const GeminiFunctionCall& other);
void merge_json_values(Json& target, const Json& source);

std::vector<std::pair<std::string, std::string>> gemini_revision_headers();
Json clone_without_stream_key(const Json& value);
std::vector<std::string> describe_output_items(const std::vector<Json>& items);
void log_gemini_cache_metrics(std::string_view request_id, const TokenUsageProjection& usage);

// At most `limit` characters; a longer text is cut and gets "…".
std::string truncate_preview(std::string_view text, std::size_t limit);
// Compact JSON of the value, or "null" when absent.
std::string json_text_or_null(const std::optional<Json>& value);
// The first 8 bytes of a request id (ASCII ids), whole when shorter.
std::string short_request_id(std::string_view request_id);

}  // namespace zarvo::providers::gemini
