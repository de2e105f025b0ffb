/*
 * Runs the history search and holds what the search and read tools share: query cleaning,
 * truncation and the conversation check. A call enters through the handler registered at
 * installation, is logged and goes by name to the search or the read tool; the outcome is then
 * turned into a native result. Search cleans the query, settles which conversations may be looked
 * at, runs the database search and reshapes the hits. Mistakes in the input become error answers
 * for the model, while failures on the unexpected side become tool errors in the handler.
 */
#include "commands/agent/zarvo_history/history_tools.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/conversations/conversation_queries.h"
#include "commands/conversations/conversation_search.h"
#include "commands/conversations/message_paging.h"
#include "database/sqlite.h"
#include "framework/app_handle.h"
#include "util/console.h"
#include "util/text.h"

namespace zarvo::commands::agent::zarvo_history {

namespace {

using json::Json;
namespace conv = commands::conversations;

// Letters and numbers of any script.
bool is_alphanumeric(UChar32 c) {
  // The alphabetic property leaves out decimal digits, so numbers are recognised by their
  // category: "7" and "²" pass only through the second test.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The last character of UTF-8 `text` (which is not empty).
UChar32 last_char(const std::string& text) {
  // The macro steps back from `end` by one whole character, so starting at the size reads the last
  // one, and malformed bytes come out as U+FFFD. On empty text it would read before the start,
  // hence the precondition.
  int32_t end = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_PREV_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), 0, end, c);
  return c;
}

std::expected<HistoryToolResult, std::string> run_history_search(const HistoryCallContext& context,
                                                                  const Json& arguments) {
  const std::string tool = HISTORY_SEARCH_TOOL;
  auto input = json::read<HistorySearchInput>(arguments);
  if (!input) return history_tool_error(tool, "Invalid input: " + input.error(), "INVALID_INPUT");
  const std::string query = sanitize_history_query(input->query);
  if (query.empty()) {
    return history_tool_error(
        tool,
        fmt::format("Invalid query: \"{}\". Query must contain at least 2 alphanumeric characters. Special operators "
                    "like |, +, *, ^, : are automatically stripped. Just use plain words, e.g.: \"drones\" or \"trip "
                    "Prague\"",
                    input->query),
        "INVALID_QUERY");
  }
  // Consulted only when neither `conversation_ids` nor `conversation_id` is given; the list comes
  // first, then the single id, then the scope. An unset filter, as with "all", names no
  // conversations to the search.
  const std::string scope = input->scope.value_or("all");
  std::optional<std::vector<std::string>> filter;
  if (input->conversation_ids) {
    std::vector<std::string> unique;
    for (const auto& id : *input->conversation_ids) {
      // Drops repeats and keeps the first place of each id: [a, b, a] becomes [a, b].
      if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    // A list that was given but is empty is refused. Passing it on as no filter would widen the
    // search beyond what was asked.
    if (unique.empty()) return history_tool_error(tool, "No conversations provided for scope", "NO_SCOPE");
    filter = std::move(unique);
  } else if (input->conversation_id) {
    auto loaded = load_history_conversation(*input->conversation_id);
    if (auto* refused = std::get_if<HistoryToolResult>(&loaded)) return std::move(*refused);
    filter = std::vector<std::string>{*input->conversation_id};
  } else if (scope == "current" || scope == "thread") {
    if (!context.active_conversation_id) {
      return history_tool_error(tool, "No active conversation for scope", "NO_SCOPE");
    }
    const std::string& active = *context.active_conversation_id;
    if (scope == "current") {
      auto loaded = load_history_conversation(active);
      if (auto* refused = std::get_if<HistoryToolResult>(&loaded)) return std::move(*refused);
      filter = std::vector<std::string>{active};
    } else {
      // "thread" takes in the ids related to the active conversation, where "current" stays with
      // that one alone.
      auto family = conv::with_app_db(
          [&](database::Connection& db) { return conv::get_conversation_thread_ids(db, active); });
      if (!family) return std::unexpected(family.error());
      filter = std::move(*family);
    }
  }
  conv::HistorySearchInput search;
  search.query = query;
  search.conversation_ids = std::move(filter);
  // Other role values are ignored rather than refused, so the search then runs without a role.
  if (input->role && (*input->role == "user" || *input->role == "assistant")) search.role = input->role;
  if (input->date_range) {
    search.date_from = input->date_range->from;
    search.date_to = input->date_range->to;
  }
  search.limit = input->limit;
  search.context_chars = input->context_chars;
  search.include_attachments = input->include_attachments;
  auto found = conv::run_history_search(search);
  if (!found) return std::unexpected(found.error());
  Json conversations = Json::object();
  Json results = Json::array();
  for (const auto& hit : found->results) {
    // Each name is stored once under its conversation's id, and the hits refer to it by id, which
    // keeps repeated names out of the answer.
    if (!conversations.contains(hit.conversation_id)) conversations[hit.conversation_id] = hit.conversation_name;
    results.push_back({{"conversationId", hit.conversation_id},
                       {"messageId", hit.message_id},
                       {"role", hit.role},
                       {"snippet", hit.snippet},
                       {"ts", hit.created_at}});
  }
  // Counted before `results` is moved into the answer, since the initialisers run from left to
  // right. It is the number of hits returned here.
  const auto total = results.size();
  return json_text_tool_result(
      tool, Json{{"conversations", std::move(conversations)}, {"results", std::move(results)}, {"total", total}});
}

}  // namespace

// Returns an empty string when too little is left to search for, which run_history_search answers
// with INVALID_QUERY. For example, " (trip) Prague* " becomes "trip Prague".
std::string sanitize_history_query(std::string_view query) {
  const std::string_view trimmed = util::trim_unicode(query);
  std::string built;
  built.reserve(trimmed.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto length = static_cast<int32_t>(trimmed.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past one whole character, so the default case can copy the bytes from `start` to
    // `i` without splitting a sequence.
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    switch (c) {
      case '"': built += "\"\""; break;
      // Brackets turn into spaces so that the words they separated stay apart: "trip(Prague)"
      // gives two words.
      case '(': case ')': case '[': case ']': case '{': case '}': built += ' '; break;
      case '*': case '+': case ':': case '^': case '|': break;
      case '-':
        // A hyphen survives only right after a letter or number. In "a--b" the second one follows
        // a hyphen and is dropped, leaving "a-b"; a leading one never gets in. The emptiness test
        // must come first because last_char needs a character.
        if (!built.empty() && is_alphanumeric(last_char(built))) built += '-';
        break;
      default: built.append(trimmed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  std::string joined;
  // A hyphen at the end of a word passed the check above, as only what stood before it was known.
  // It is removed here: "trip- Prague" becomes "trip Prague".
  for (std::string_view word : util::split_unicode_whitespace(built)) {
    while (!word.empty() && word.back() == '-') word.remove_suffix(1);
    if (word.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined.size() < 2 ? std::string() : joined;
}

// Text of exactly `limit` characters is returned whole. The ellipsis is added on top of the limit:
// "abcdef" cut at 5 gives "abcde…", six characters.
TruncatedText truncate_history_text(std::string_view text, std::uint64_t limit) {
  if (util::utf8_char_count(text) <= limit) return {std::string(text), false};
  return {std::string(util::utf8_char_slice(text, 0, static_cast<std::size_t>(limit))) + "\xE2\x80\xA6", true};
}

// Gives either the record or a finished refusal, so callers test for HistoryToolResult first. A
// failed database call is also reported as a refusal here, not as an unexpected error.
std::variant<conv::ConversationRecord, HistoryToolResult> load_history_conversation(const std::string& conversation_id) {
  auto found = conv::with_app_db(
      [&](database::Connection& db) { return conv::get_conversation_by_id(db, conversation_id); });
  if (!found) return history_tool_error(HISTORY_READ_TOOL, found.error(), "ERROR");
  if (!*found) return history_tool_error(HISTORY_READ_TOOL, "Conversation not found", "NOT_FOUND");
  if ((*found)->exclude_from_history) {
    return history_tool_error(HISTORY_READ_TOOL, "Conversation is excluded from history mode", "EXCLUDED");
  }
  return std::move(**found);
}

std::expected<HistoryToolResult, std::string> run_history_tool(const HistoryCallContext& context,
                                                               const std::string& tool_name,
                                                               const json::Json& arguments) {
  util::print_console_line(
      fmt::format("[HISTORY-TOOL-V2] Executing {} with input: {}", tool_name, json::dump(arguments)));
  if (tool_name == HISTORY_READ_TOOL) return run_history_read_tool(context, arguments);
  if (tool_name == HISTORY_SEARCH_TOOL) return run_history_search(context, arguments);
  return history_tool_error(tool_name, "Unknown history tool", "UNKNOWN_TOOL");
}

void install_history_tools(const framework::AppHandle& app) {
  for (const char* name : {HISTORY_SEARCH_TOOL, HISTORY_READ_TOOL}) {
    // `app` is captured by reference and must outlive the registered handlers; `name` is a copied
    // pointer to a constant.
    core::set_native_tool_handler(name, [&app, name](core::NativeToolInvocation& call) -> core::NativeToolResult {
      HistoryCallContext context{app.app_data_dir(), call.context.conversation_id, call.token};
      auto outcome = run_history_tool(context, name, call.arguments);
      if (!outcome) return core::tool_error_result(call.call_id, call.tool_name, outcome.error());
      // A success leaves the flag unset, which counts as no error.
      const bool is_error = outcome->is_error.value_or(false);
      return {call.call_id, call.tool_name, history_tool_result_json(*outcome), is_error};
    });
  }
}

}  // namespace zarvo::commands::agent::zarvo_history
