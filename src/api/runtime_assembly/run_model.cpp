/*
 * Turns the page's seed and the stored settings into the model side of a run. seed_path and
 * seed_text are the base of the seed readers: one finds a value, the other accepts it only as
 * non-blank text. From there the code resolves model and provider, picks the custom connection,
 * layers the settings of run, snippet and assistant, and chooses an image backend by the keys the
 * user has. Unusable seed values are mostly passed over in favour of the next source instead of
 * being reported.
 */
#include "api/runtime_assembly/run_model.h"

#include <cmath>

#include "util/text.h"

namespace zarvo::api {

namespace {

// The first path that holds a boolean wins; a value of another type is skipped like a missing one.
// Nothing is returned when neither path decides, which keeps "not stated" apart from false.
std::optional<bool> seed_flag(const json::Json& seed, std::string_view first, std::string_view second) {
  for (auto path : {first, second}) {
    const json::Json* v = seed_path(seed, path);
    if (v && v->is_boolean()) return v->get<bool>();
  }
  return std::nullopt;
}

json::Json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The legacy shared default; it stands for "the per-user folder" now.
constexpr std::string_view kLegacySharedWorkDir = "/tmp/zarvo-codex-work";

}  // namespace

// Follows one key per step: "model.id" finds "model" and then "id" inside it. The result points
// into the seed, so it is valid only while the seed lives unchanged. A JSON null at the end of the
// path is returned as a value, not as a null pointer; callers that care must test for it.
const json::Json* seed_path(const json::Json& seed, std::string_view dotted) {
  const json::Json* at = &seed;
  while (true) {
    if (!at->is_object()) return nullptr;
    auto dot = dotted.find('.');
    auto key = dotted.substr(0, dot);
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    dotted.remove_prefix(dot + 1);
  }
}

std::optional<std::string> seed_text(const json::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = util::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// A model object's snapshotId wins over its parts. Otherwise both provider and id are needed,
// joined as "provider:id"; one alone gives no reference.
std::optional<std::string> seed_model_ref(const json::Json& seed) {
  const json::Json* model = seed_path(seed, "model");
  if (!model) return std::nullopt;
  if (model->is_string()) return seed_text(model);
  if (model->is_object()) {
    if (auto snapshot = seed_text(seed_path(*model, "snapshotId"))) return snapshot;
    auto provider = seed_text(seed_path(*model, "provider"));
    auto id = seed_text(seed_path(*model, "id"));
    if (provider && id) return *provider + ":" + *id;
  }
  return std::nullopt;
}

}  // namespace

NormalizedRuntimeSeed normalize_runtime_seed(const json::Json& seed) {
  NormalizedRuntimeSeed out;
  out.assistant_id = seed_text(seed_path(seed, "assistant.id"));
  if (!out.assistant_id) out.assistant_id = seed_text(seed_path(seed, "assistantId"));
  out.snippet_id = seed_text(seed_path(seed, "snippet.id"));
  if (!out.snippet_id) out.snippet_id = seed_text(seed_path(seed, "snippetId"));
  out.model_ref = seed_model_ref(seed);
  // Taken untrimmed, so an empty string still counts as a system text the seed has set.
  if (const json::Json* system = seed_path(seed, "system"); system && system->is_string()) {
    out.system = system->get<std::string>();
  }
  const json::Json* settings = seed_path(seed, "modelSettings");
  // The fallback applies only when "modelSettings" is absent; if it is present but not an object,
  // "settings" is not consulted.
  if (!settings) settings = seed_path(seed, "settings");
  if (settings && settings->is_object()) {
    if (auto t = settings->find("temperature"); t != settings->end() && t->is_number()) {
      out.temperature = static_cast<float>(t->get<double>());
    }
    if (auto m = settings->find("maxOutputTokens"); m != settings->end()) {
      // The JSON library keeps unsigned and signed integers apart, so each needs its own range
      // check before narrowing to 32 bits. Negative, fractional and larger numbers leave the limit
      // unset.
      if (m->is_number_unsigned() && m->get<std::uint64_t>() <= 0xFFFFFFFFull) {
        out.max_output_tokens = static_cast<std::uint32_t>(m->get<std::uint64_t>());
      } else if (m->is_number_integer() && !m->is_number_unsigned() && m->get<std::int64_t>() >= 0 &&
                 m->get<std::int64_t>() <= 0xFFFFFFFFll) {
        out.max_output_tokens = static_cast<std::uint32_t>(m->get<std::int64_t>());
      }
    }
  }
  out.web_search = seed_flag(seed, "webSearch.enabled", "modeScope.online");
  out.mcp_tools = seed_flag(seed, "modes.mcpTools", "modeScope.mcp");
  out.documents = seed_flag(seed, "modes.documents", "modeScope.docs");
  out.memory = seed_flag(seed, "modes.memory", "modeScope.memory");
  out.history = seed_flag(seed, "modes.history", "modeScope.history");
  out.image_generation = seed_flag(seed, "modes.imageGeneration", "modeScope.image");
  return out;
}

// Only the first colon splits, so a model name may contain more of them. "OpenRouter:a/b" gives
// provider "custom", model "a/b" and reference "custom:a/b". Without a colon the provider is told
// from the name's prefix, which is case-sensitive, and falls back to "openai".
ResolvedModel parse_provider_model_ref(std::string_view text) {
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string provider = util::ascii_lower(text.substr(0, colon));
    if (provider == "openrouter") provider = "custom";
    std::string model(text.substr(colon + 1));
    return {provider, model, provider + ":" + model};
  }
  std::string provider = "openai";
  if (text.starts_with("claude-")) provider = "anthropic";
  else if (text.starts_with("gemini-")) provider = "gemini";
  else if (text.starts_with("grok-") || text.starts_with("xai/")) provider = "xai";
  else if (text.starts_with("custom-connection-")) provider = "custom";
  return {provider, std::string(text), provider + ":" + std::string(text)};
}

// A seed without a usable reference leaves the choice to the assistant's stored model. Otherwise
// an explicit provider in the seed outranks the prefix of the reference, and the reference itself
// is kept as written. A reference with neither prefix nor explicit provider counts as "openai".
ResolvedModel resolve_seed_model(const json::Json& seed, const PersistedAssistant& assistant) {
  auto reference = seed_model_ref(seed);
  if (!reference) return parse_provider_model_ref(assistant.model);
  std::optional<std::string> provider;
  if (const json::Json* p = seed_path(seed, "model.provider"); p && p->is_string()) provider = seed_text(p);
  if (!provider) provider = seed_text(seed_path(seed, "providerKind"));
  auto colon = reference->find(':');
  if (!provider && colon != std::string::npos) provider = util::ascii_lower(reference->substr(0, colon));
  if (colon != std::string::npos) {
    return {provider.value_or(""), reference->substr(colon + 1), *reference};
  }
  std::string kind = provider.value_or("openai");
  return {kind, *reference, kind + ":" + *reference};
}

std::expected<PersistedCustomConnection, std::string> resolve_seed_custom_connection(
    const CustomConnections& connections, const json::Json& seed, std::string_view model_id) {
  auto id = seed_text(seed_path(seed, "providerSettings.connectionId"));
  if (!id) id = seed_text(seed_path(seed, "settings.connectionId"));
  // An id that matches no stored connection is not an error here; the lookup by model below
  // decides.
  if (id) {
    if (const auto* connection = find_custom_connection_by_id(connections, *id)) return *connection;
  }
  return resolve_custom_connection_for_model(connections, model_id);
}

void ensure_step_limit(json::Json& snapshot) {
  if (!snapshot.is_object()) return;
  // Indexing creates a null member when "settings" is absent, which the next line turns into an
  // object. Settings of any other type are left alone.
  auto& settings = snapshot["settings"];
  if (settings.is_null()) settings = json::Json::object();
  if (!settings.is_object()) return;
  if (auto it = settings.find("maxStepCount"); it == settings.end() || it->is_null()) {
    settings["maxStepCount"] = DEFAULT_MAX_STEP_COUNT;
  }
}

// Each value is taken from the most specific source that has it: the run, then the snippet, then
// the assistant or a built-in default. Optional entries are left out of the object when no source
// supplies them.
json::Json build_turn_settings(const RunSettings& run, const PersistedSnippetSettings* snippet,
                               const PersistedAssistant& assistant, const PersistedCustomConnection* connection,
                               std::string_view model_id, bool web_search) {
  json::Json out = json::Json::object();
  float temperature = 0.7f;
  if (run.temperature) temperature = *run.temperature;
  else if (snippet && snippet->temperature) temperature = *snippet->temperature;
  out["temperature"] = f32_json(temperature);
  out["topP"] = f32_json(snippet && snippet->top_p ? *snippet->top_p : 1.0f);

  // A run limit of 0 means no limit was given, so the snippet or the assistant is asked next.
  if (run.max_output_tokens && *run.max_output_tokens != 0) {
    out["maxOutputTokens"] = *run.max_output_tokens;
  } else if (snippet && snippet->max_tokens) {
    out["maxOutputTokens"] = *snippet->max_tokens;
  } else if (assistant.max_tokens && *assistant.max_tokens >= 0 && *assistant.max_tokens < 4294967296ll) {
    // A negative stored limit names no limit; it must not wrap to the largest one.
    out["maxOutputTokens"] = static_cast<std::uint32_t>(*assistant.max_tokens);
  }
  // A stored count of zero or less also gets the default, so the loop keeps a positive bound.
  out["maxStepCount"] =
      assistant.max_step_count && *assistant.max_step_count > 0 ? *assistant.max_step_count : DEFAULT_MAX_STEP_COUNT;
  if (snippet && snippet->reasoning) out["reasoning"] = *snippet->reasoning;
  else if (assistant.reasoning) out["reasoning"] = *assistant.reasoning;
  out["webSearchEnabled"] = web_search;
  if (web_search) out["webSearchMode"] = "native";

  if (connection) {
    if (!blank(connection->url)) out["baseUrl"] = connection->url;
    out["connectionId"] = connection->id;
    if (!connection->headers.empty()) {
      json::Json headers = json::Json::array();
      for (const auto& h : connection->headers) headers.push_back({{"key", h.key}, {"value", h.value}});
      out["customHeaders"] = std::move(headers);
    }
    out["streamingEnabled"] = connection->is_streaming;
    if (connection->api_format && !blank(*connection->api_format)) out["apiFormat"] = *connection->api_format;
    if (auto value = custom_connection_model_value(*connection, model_id)) out["modelValue"] = *value;
  }
  return out;
}

std::optional<std::string> image_backend_api_key(std::string_view provider, const std::optional<PersistedUser>& user) {
  if (provider == "openrouter") {
    // The "openrouter" backend can be served by either of two saved keys; its own is preferred to
    // the "ai_plan" one.
    if (auto key = active_provider_api_key(user, "openrouter")) return key;
    return active_provider_api_key(user, "ai_plan");
  }
  return active_provider_api_key(user, provider);
}

std::optional<ImageBackend> select_image_generation_backend(const PersistedAssistant& assistant,
                                                            const std::optional<PersistedUser>& user) {
  const auto& config = assistant.image_generation;
  if (!config.enabled) return std::nullopt;
  std::string requested(DEFAULT_IMAGE_MODEL);
  // "none" and a blank name both select the default model; they don't switch images off, which is
  // what the enabled flag is for.
  if (config.model && !blank(*config.model) && *config.model != "none") requested = *config.model;
  auto openai = image_backend_api_key("openai", user);
  auto gemini = image_backend_api_key("gemini", user);
  auto openrouter = image_backend_api_key("openrouter", user);
  bool openai_family = requested.starts_with("gpt-image-") || requested == "chatgpt-image-latest";
  // The requested family sets the order in which keys are tried. A name of the OpenAI family
  // prefers the OpenAI key, and the other two providers then receive the default model in its
  // place.
  if (openai_family) {
    if (openai) return ImageBackend{std::string(OPENAI_IMAGE_MODEL), *openai, "openai"};
    if (gemini) return ImageBackend{std::string(DEFAULT_IMAGE_MODEL), *gemini, "gemini"};
    if (openrouter) return ImageBackend{std::string(DEFAULT_IMAGE_MODEL), *openrouter, "openrouter"};
    return std::nullopt;
  }
  // Any other name goes unchanged to gemini or openrouter. OpenAI comes last and gets its own
  // model, so with only an OpenAI key the request is replaced by OPENAI_IMAGE_MODEL.
  if (gemini) return ImageBackend{requested, *gemini, "gemini"};
  if (openrouter) return ImageBackend{requested, *openrouter, "openrouter"};
  if (openai) return ImageBackend{std::string(OPENAI_IMAGE_MODEL), *openai, "openai"};
  return std::nullopt;
}

bool is_codex_model(const ResolvedModel& model) {
  return util::ascii_lower(model.provider_kind) == "codex" || model.model_ref.starts_with("codex:");
}

void apply_codex_agent_policy(json::Json& config, const PersistedAssistant& assistant,
                              const std::filesystem::path& default_work_dir) {
  const auto& codex = assistant.agent_sdk.codex;
  config["backend"] = "agent_sdk";
  config["sdk"] = "codex";
  auto approval = util::trim_unicode(codex.approval_policy);
  // Unrecognised or empty text falls back to "untrusted", so a mistyped policy can't turn into
  // "never".
  config["approvalPolicy"] = approval == "never" ? "never" : approval == "on-failure" ? "on-failure" : "untrusted";
  config["sandbox"] = util::trim_unicode(codex.sandbox) == "read-only" ? "read-only" : "workspace-write";
  auto work = util::trim_unicode(codex.working_directory);
  // The legacy folder is treated like an empty setting, so assistants that still store it move to
  // the caller's default.
  config["workingDirectory"] =
      work.empty() || work == kLegacySharedWorkDir ? default_work_dir.string() : std::string(work);
}

}  // namespace zarvo::api
