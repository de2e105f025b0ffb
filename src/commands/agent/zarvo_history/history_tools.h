#pragma once
// The agent's history tools: `zarvo_history_search` finds messages of the
// user's stored conversations by words, `zarvo_history_read` reads one
// message, a window around it, or a page of a conversation. Conversations
// excluded from history are never shown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/agent/zarvo_history/history_tool_result.h"
#include "commands/conversations/conversation_records.h"
#include "json/record.h"

namespace zarvo::framework {
class AppHandle;
class CancellationToken;
}

namespace zarvo::commands::agent::zarvo_history {

inline constexpr const char* HISTORY_SEARCH_TOOL = "zarvo_history_search";
inline constexpr const char* HISTORY_READ_TOOL = "zarvo_history_read";

struct DateRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

struct HistorySearchInput {
  std::string query;
  std::optional<std::string> scope;
  std::optional<std::string> conversation_id;
  std::optional<std::vector<std::string>> conversation_ids;
  std::optional<std::string> role;
  std::optional<DateRange> date_range;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> context_chars;
  std::optional<bool> include_attachments;
};

struct HistoryReadInput {
  std::string mode;
  std::optional<std::string> message_id;
  std::optional<std::string> conversation_id;
  std::optional<bool> expand_attachments;
  std::optional<std::uint64_t> truncate_at;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
  std::optional<bool> preview;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> count;
  std::optional<std::string> order;
};

// What a history call needs of the application: its data folder, for the
// attachment reads of the read tool.
struct HistoryCallContext {
  std::expected<std::filesystem::path, std::string> app_data_dir = std::unexpected(std::string("no application"));
  std::optional<std::string> active_conversation_id;
  // The call's token: it stops a PDF being read. Null: none.
  const framework::CancellationToken* cancel = nullptr;
};

// The entry of both tools; a failure text is a storage failure.
std::expected<HistoryToolResult, std::string> run_history_tool(const HistoryCallContext& context,
                                                               const std::string& tool_name,
                                                               const json::Json& arguments);

std::expected<HistoryToolResult, std::string> run_history_read_tool(const HistoryCallContext& context,
                                                                    const json::Json& arguments);

// The conversation, or the "NOT_FOUND", "EXCLUDED" or "ERROR" result.
std::variant<conversations::ConversationRecord, HistoryToolResult> load_history_conversation(
    const std::string& conversation_id);

// The query without the search syntax's operators; empty when under 2 bytes.
std::string sanitize_history_query(std::string_view query);

struct TruncatedText {
  std::string text;
  bool truncated = false;
};
// The first `limit` characters and "…" when the text is longer.
TruncatedText truncate_history_text(std::string_view text, std::uint64_t limit);

void install_history_tools(const framework::AppHandle& app);

}  // namespace zarvo::commands::agent::zarvo_history

template <>
struct zarvo::json::Record<zarvo::commands::agent::zarvo_history::DateRange> {
  using R = zarvo::commands::agent::zarvo_history::DateRange;
  static constexpr auto layout = record<R>("DateRange", field("from", &R::from), field("to", &R::to));
};

template <>
struct zarvo::json::Record<zarvo::commands::agent::zarvo_history::HistorySearchInput> {
  using R = zarvo::commands::agent::zarvo_history::HistorySearchInput;
  static constexpr auto layout = record<R>(
      "HistorySearchInput", field("query", &R::query), field("scope", &R::scope),
      field("conversationId", &R::conversation_id), field("conversationIds", &R::conversation_ids),
      field("role", &R::role), field("dateRange", &R::date_range), field("limit", &R::limit),
      field("contextChars", &R::context_chars), field("includeAttachments", &R::include_attachments));
};

template <>
struct zarvo::json::Record<zarvo::commands::agent::zarvo_history::HistoryReadInput> {
  using R = zarvo::commands::agent::zarvo_history::HistoryReadInput;
  static constexpr auto layout = record<R>(
      "HistoryReadInput", field("mode", &R::mode), field("messageId", &R::message_id),
      field("conversationId", &R::conversation_id), field("expandAttachments", &R::expand_attachments),
      field("truncateAt", &R::truncate_at), field("before", &R::before), field("after", &R::after),
      field("preview", &R::preview), field("offset", &R::offset), field("count", &R::count),
      field("order", &R::order));
};
