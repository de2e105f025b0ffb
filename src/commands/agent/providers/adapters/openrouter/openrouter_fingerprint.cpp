/*
 * Reduces a request's system prompt, tools and messages to three fingerprints and has them
 * compared with an earlier record in a table that lives as long as the process.
 */
#include "commands/agent/providers/adapters/openrouter/openrouter_fingerprint.h"

#include "commands/agent/providers/prompt_cache_fingerprint.h"
#include "commands/agent/providers/provider_log.h"

namespace zarvo::providers::openrouter {

using json::Json;

void record_cache_fingerprint(std::string_view key, std::string_view request_id,
                              const std::optional<std::string>& system_prompt, const Json* tools,
                              const Json& messages) {
  // The same prefix rule and hash as the Anthropic diagnostic, in a table of
  // OpenRouter's own.
  static PromptCacheFingerprintStore table;
  PromptCacheFingerprintRecord record;
  // A missing prompt or tool list is recorded as the word "none" in place of a hash, so the field
  // is filled either way.
  record.system = system_prompt ? text_fingerprint(*system_prompt) : "none";
  record.tools = tools ? json_fingerprint(*tools) : "none";
  record.messages = fingerprint_values(select_fingerprinted_messages(messages));
  compare_prompt_cache_fingerprint(table, "OpenRouter", key, request_id, std::move(record), system_prompt.has_value());
}

}  // namespace zarvo::providers::openrouter
