#pragma once
// What the model family decides about a request: whether thinking is sent and
// how (adaptive with an effort, or a manual token budget), and whether
// "temperature" may be sent at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::providers::anthropic {

// After the last ":" and the last "/", lower-cased, "." turned into "-".
std::string normalize_anthropic_model_id(std::string_view model);
// `id` is the family or the family followed by "-" and a suffix.
bool model_matches_family(std::string_view id, std::string_view family);
bool is_adaptive_thinking_model(std::string_view model);
bool is_temperature_deprecated_model(std::string_view model);
// The effort level sent in "output_config", when the model and the reasoning
// settings ask for one.
std::optional<std::string> anthropic_output_effort(const json::Json& reasoning, std::string_view model);

// The sampling fields the thinking rules may change.
struct AnthropicSampling {
  std::uint32_t max_tokens = 16000;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<json::Json> thinking;
};

// The thinking decision, then the thinking and deprecated-temperature sampling
// rules, for the stripped model id.
void apply_anthropic_thinking(AnthropicSampling& sampling, const std::optional<json::Json>& reasoning,
                              std::string_view model);

}  // namespace zarvo::providers::anthropic
