#pragma once
// The toolkit both compression passes share: history items as provider
// messages and as transcript text, cheap token estimates, idempotency keys,
// the seal rule that splits history into the sealed part and the live tail,
// the model call of a pass, and the reduction of a model reply to one JSON
// object with a diagnostic text when that fails. Plain functions, no storage.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/agent/providers/content_part.h"
#include "commands/agent/providers/provider_records.h"
#include "json/json.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::compression {

using providers::ContentPart;
using store::OutputItemRecord;
using store::RunRecord;

enum class MessageRole : std::uint8_t { System, Developer, User, Assistant, Tool };
std::string_view role_label(MessageRole role);

struct ProviderMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentPart> parts;
};

// One history item and its 1-based position in the history list.
struct NumberedItem {
  std::int64_t position = 0;
  const OutputItemRecord* item = nullptr;
};
std::vector<NumberedItem> number_history_items(const std::vector<OutputItemRecord>& history);

// Turns one element of a message item's content into a prompt part. The
// executor owns the rule (attachments described as text, excluded elements);
// the default reads the element as a stored content part and drops elements
// marked "providerExclude" and "plan" elements.
using PromptPartReader = std::function<std::optional<ContentPart>(MessageRole role, const json::Json& element)>;
std::optional<ContentPart> default_prompt_part(MessageRole role, const json::Json& element);

std::optional<ProviderMessage> output_item_to_provider_message(const OutputItemRecord& item,
                                                               const PromptPartReader& reader = default_prompt_part);
// Never empty: without any convertible item, one user message with the task.
std::vector<ProviderMessage> history_items_to_provider_messages(const RunRecord& run,
                                                                const std::vector<OutputItemRecord>& items,
                                                                const PromptPartReader& reader = default_prompt_part);
bool is_conversation_message_item(const OutputItemRecord& item);
std::set<std::string> output_item_tool_call_ids(const OutputItemRecord& item);

std::string content_part_transcript_text(const ContentPart& part);
std::uint64_t estimate_text_tokens(std::string_view text);
std::uint64_t estimate_message_tokens(const std::vector<ProviderMessage>& messages);

std::optional<std::string> render_transcript_item(const NumberedItem& item);
std::string build_observer_transcript(const std::vector<NumberedItem>& items);

std::string compression_idempotency_key(std::string_view prompt_version, std::string_view scope_kind,
                                        std::string_view scope_ref, const std::vector<std::string>& parts);

// The index in the history list where the live tail the model is sent
// starts: the first item the observer has not sealed (pulled back to keep a
// tool call beside its result). Nothing unobserved is ever left out.
std::size_t find_live_tail_start_index(const std::vector<NumberedItem>& numbered,
                                       std::optional<std::int64_t> last_observed);

// The index up to which the observer may seal: it keeps the last eight
// unobserved conversation messages out of its range (the list's size when
// everything is observed).
std::size_t find_observation_seal_index(const std::vector<NumberedItem>& numbered,
                                        std::optional<std::int64_t> last_observed);

// The snapshot's "contextWindow" when it is an unsigned 32-bit count.
std::optional<std::uint32_t> snapshot_context_window(const json::Json& snapshot);

// The call a pass makes: the run's model and connection settings with the
// compression overrides.
struct CompressionProviderCall {
  providers::ProviderCallConfig config;
  std::string call_key;
  std::optional<std::uint32_t> context_window;
  std::uint32_t output_token_limit = 0;
};
// `snapshot` is the run's stored configuration snapshot.
CompressionProviderCall build_compression_provider_call(const json::Json& snapshot, std::string_view call_key,
                                                        const std::vector<ProviderMessage>& messages,
                                                        std::uint32_t output_token_limit,
                                                        const json::Json& response_format);

struct ScanComplete {
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
};
struct ScanIncomplete {
  std::size_t start_byte = 0;
  std::size_t depth_at_eof = 0;
  bool in_string_at_eof = false;
  bool escaped_at_eof = false;
};
struct ScanNotFound {};
using JsonObjectScan = std::variant<ScanComplete, ScanIncomplete, ScanNotFound>;

JsonObjectScan scan_json_object_bounds(std::string_view text);
std::string json_object_scan_text(const JsonObjectScan& scan);
std::expected<json::Json, std::string> parse_json_object_text(std::string_view text);
std::expected<json::Json, std::string> extract_json_object(std::string_view text);
std::string describe_json_extraction_failure(std::string_view error, std::string_view reply);

// The first `count` characters of `text` (Unicode scalar values).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace zarvo::runtime::compression
