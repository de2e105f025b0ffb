#pragma once
// The page's view of how a run's prompt is put together: the run, the prompt
// assembly cut into labelled sections, the compression memory, a preview of
// the system text and messages the provider receives, the tools and fixed
// notes on prompt caching. Read-only; written as JSON in a fixed key order.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"
#include "json/writer.h"
#include "runtime/compression/compression_state.h"

namespace zarvo::runtime::prompt_debug {

struct PromptDebugMessage {
  std::string role;
  std::string provider_role;
  std::string source;
  std::vector<std::string> parts;  // each a PromptDebugContentPart as JSON text
  std::string text;
};

// How a developer message reaches the provider.
std::string provider_role_for(std::string_view role, const std::optional<std::string>& provider_kind,
                              const json::Json& configuration);
std::optional<std::string> read_api_format(const json::Json& configuration);
// The part of one stored content element, as JSON text; none when not shown.
std::optional<std::string> prompt_debug_part_from_content_element(const json::Json& element);
std::string prompt_debug_part_from_content_part(const providers::ContentPart& part);
std::optional<PromptDebugMessage> prompt_debug_message_from_output_item(const store::OutputItemRecord& item);
std::vector<PromptDebugMessage> prompt_debug_messages_from_provider_messages(
    const std::vector<compression::ProviderMessage>& messages, const std::optional<std::string>& provider_kind,
    const json::Json& configuration);
void write_prompt_debug_message(json::JsonWriter& w, const PromptDebugMessage& message);

// The executor's own turn assembly for a readable configuration: the system
// text and the provider messages it would send. The executor installs it;
// without it, or when it answers none (the configuration cannot be read as a
// run configuration), the preview is rebuilt from the stored items.
struct RuntimePreview {
  std::optional<std::string> system;
  std::vector<compression::ProviderMessage> messages;
};
using RuntimePreviewBuilder = std::function<std::optional<RuntimePreview>(
    const store::RunRecord& run, const std::vector<store::OutputItemRecord>& items,
    const compression::CompressionState* state)>;
void set_runtime_preview_builder(RuntimePreviewBuilder builder);

// The view as JSON text.
std::string build_prompt_debug_view(const store::RunRecord& run, const std::vector<store::OutputItemRecord>& items);

// The run's prompt items: the thread's (or the run's own) output items
// without the run's final answer.
std::expected<std::vector<store::OutputItemRecord>, std::string> load_prompt_debug_output_items(
    const store::RunRecord& run);
// {"snapshot": view} for the run, or the error text.
std::expected<std::string, std::string> runtime_get_prompt_debug(const std::string& run_id);

}  // namespace zarvo::runtime::prompt_debug
