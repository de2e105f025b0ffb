#pragma once
// The JSON reader (and writer) of `ModelSettings` as the run configuration
// stores it: camelCase keys, the web-search and parallel-tool-call keys also
// in snake case, `customHeaders` also as `headers`. A key and its second
// spelling together are "duplicate field" under the camelCase name.
//
// Positional form: the first eleven entries (maxOutputTokens .. baseUrl) must
// be there; the rest may be left off the end. `webSearchEnabled` is false when
// missing and refuses null; every other field is absent when missing or null.
#include "commands/agent/providers/provider_records.h"
#include "json/record.h"

namespace zarvo::json {

template <>
struct Record<providers::CustomHeader> {
  using T = providers::CustomHeader;
  static constexpr auto layout = record<T>("CustomHeader", field("key", &T::key), field("value", &T::value));
};

template <>
struct Record<providers::ImageInput> {
  using T = providers::ImageInput;
  static constexpr auto layout = record<T>("ImageInput", field("path", &T::path), field("mime_type", &T::mime_type));
};

template <>
struct Record<providers::ModelSettings> {
  using T = providers::ModelSettings;
  static constexpr auto layout = record<T>(
      "ModelSettings", field("maxOutputTokens", &T::max_output_tokens), field("temperature", &T::temperature),
      field("topP", &T::top_p), field("topK", &T::top_k), field("presencePenalty", &T::presence_penalty),
      field("frequencyPenalty", &T::frequency_penalty), field("stopSequences", &T::stop_sequences),
      field("seed", &T::seed), field("maxRetries", &T::max_retries), field("maxStepCount", &T::max_step_count),
      field("baseUrl", &T::base_url), field("reasoning", &T::reasoning).defaulted(),
      field("webSearchEnabled", &T::web_search_enabled).defaulted().alias("web_search_enabled"),
      field("webSearchMode", &T::web_search_mode).defaulted().alias("web_search_mode"),
      field("webSearchContextSize", &T::web_search_context_size).defaulted().alias("web_search_context_size"),
      field("webSearchUserLocation", &T::web_search_user_location).defaulted().alias("web_search_user_location"),
      field("webSearchDomainFiltering", &T::web_search_domain_filtering)
          .defaulted()
          .alias("web_search_domain_filtering"),
      field("webSearchMaxResults", &T::web_search_max_results).defaulted().alias("web_search_max_results"),
      field("webSearchSearchPrompt", &T::web_search_search_prompt).defaulted().alias("web_search_search_prompt"),
      field("tier", &T::tier).defaulted(), field("connectionId", &T::connection_id).defaulted(),
      field("customHeaders", &T::custom_headers).defaulted().alias("headers"),
      field("streamingEnabled", &T::streaming_enabled).defaulted(),
      field("parallelToolCalls", &T::parallel_tool_calls).defaulted().alias("parallel_tool_calls"),
      field("apiFormat", &T::api_format).defaulted(), field("responseFormat", &T::response_format).defaulted(),
      field("modelValue", &T::model_value).defaulted());
};

}  // namespace zarvo::json
