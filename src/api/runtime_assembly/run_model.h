#pragma once
// The model side of a run: the page's seed read once, the model and provider
// it resolves to, the model settings, the image backend and the Codex policy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/runtime_assembly/settings_stores.h"
#include "json/json.h"

namespace zarvo::api {

struct NormalizedRuntimeSeed {
  std::optional<std::string> assistant_id;
  std::optional<std::string> snippet_id;
  std::optional<std::string> model_ref;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<bool> web_search;
  std::optional<bool> mcp_tools;
  std::optional<bool> documents;
  std::optional<bool> memory;
  std::optional<bool> history;
  std::optional<bool> image_generation;
};

struct ResolvedModel {
  std::string provider_kind;
  std::string model;
  std::string model_ref;
};

// A JSON string that is not blank, trimmed; anything else is nothing.
std::optional<std::string> seed_text(const json::Json* value);
// The value at a dotted path of nested objects, or null.
const json::Json* seed_path(const json::Json& seed, std::string_view dotted);

NormalizedRuntimeSeed normalize_runtime_seed(const json::Json& seed);
ResolvedModel parse_provider_model_ref(std::string_view text);
ResolvedModel resolve_seed_model(const json::Json& seed, const PersistedAssistant& assistant);
std::expected<PersistedCustomConnection, std::string> resolve_seed_custom_connection(
    const CustomConnections& connections, const json::Json& seed, std::string_view model_id);

struct RunSettings {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
};

// Model calls a run may make unless its assistant sets its own limit: a tool
// loop must end even when nothing else stops it.
inline constexpr std::uint32_t DEFAULT_MAX_STEP_COUNT = 100;
// Writes the default step limit into a run configuration's "settings" when
// it names none (an object configuration only).
void ensure_step_limit(json::Json& snapshot);

// The "settings" object of a run configuration.
json::Json build_turn_settings(const RunSettings& run, const PersistedSnippetSettings* snippet,
                               const PersistedAssistant& assistant, const PersistedCustomConnection* connection,
                               std::string_view model_id, bool web_search);

struct ImageBackend {
  std::string model;
  std::string api_key;
  std::string provider;  // "openai", "gemini" or "openrouter"
};

inline constexpr std::string_view DEFAULT_IMAGE_MODEL = "gemini-3.1-flash-lite-image";
inline constexpr std::string_view OPENAI_IMAGE_MODEL = "gpt-image-2";

std::optional<ImageBackend> select_image_generation_backend(const PersistedAssistant& assistant,
                                                            const std::optional<PersistedUser>& user);
// The saved key that serves an image backend's provider.
std::optional<std::string> image_backend_api_key(std::string_view provider, const std::optional<PersistedUser>& user);

// True when the run is driven by the Codex command-line agent.
bool is_codex_model(const ResolvedModel& model);
// Writes "backend", "sdk", "approvalPolicy", "sandbox" and "workingDirectory";
// `default_work_dir` stands in for an assistant that names no folder.
void apply_codex_agent_policy(json::Json& config, const PersistedAssistant& assistant,
                              const std::filesystem::path& default_work_dir);

}  // namespace zarvo::api
