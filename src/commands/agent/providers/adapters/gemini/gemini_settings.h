#pragma once
// The model- and settings-dependent parts of a Gemini Interactions body: the
// structured-output format, the tool list with the google_search rule, and
// the generation settings (thinking level and summaries, temperature, limits).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

struct GenerationConfig {
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::string> thinking_level;
  std::optional<std::string> thinking_summaries;
};
Json write_generation_config(const GenerationConfig& config);

struct GeminiModelFlags {
  bool flash = false;
  bool gemini3 = false;
  bool search_capable = false;
};
GeminiModelFlags gemini_model_flags(std::string_view model);

// The "response_format" value for the configured format, logged either way.
std::optional<Json> map_structured_output(const std::optional<ModelSettings>& settings, std::string_view request_id);
bool should_add_google_search(const std::optional<ModelSettings>& settings, std::string_view model);
// Function declarations, then {"type":"google_search"} when the rule says so.
std::vector<Json> build_gemini_tools(const std::optional<std::vector<Tool>>& tools,
                                     const std::optional<ModelSettings>& settings, std::string_view model);

std::optional<std::string> gemini_thinking_level(const std::optional<ModelSettings>& settings, std::string_view model);
std::string gemini_thinking_summaries(const std::optional<ModelSettings>& settings);
GenerationConfig build_generation_config(const std::optional<ModelSettings>& settings, std::string_view model);

}  // namespace zarvo::providers::gemini
