// `zarvo_history_read`: one message with its attachments and neighbours, a
// window around a message, or a page of a conversation.
#include <fmt/format.h>

#include "commands/agent/zarvo_history/history_tools.h"
#include "commands/conversations/message_paging.h"
#include "commands/conversations/message_reads.h"
#include "commands/files/text_extract.h"
#include "database/message_plain_text.h"
#include "database/sqlite.h"

namespace zarvo::commands::agent::zarvo_history {

// One entry of a message's stored `files` list. Only `id` and `name` are plain strings; an empty
// optional field is passed on by attachment_json rather than dropped.
struct AttachmentFile {
  std::string id;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> type;
  std::optional<std::string> transcription;
};

}  // namespace zarvo::commands::agent::zarvo_history

// The specialization has to sit in an enclosing namespace and come before
// parse_message_attachments first reads a vector of these records, which is why the tool's
// namespace is closed above and opened again below.
template <>
struct zarvo::json::Record<zarvo::commands::agent::zarvo_history::AttachmentFile> {
  using R = zarvo::commands::agent::zarvo_history::AttachmentFile;
  // The keys are those of the stored JSON, so `mime_type` is read from "mimeType". Renaming a key
  // here would lose that field for messages already saved.
  static constexpr auto layout =
      record<R>("AttachmentFile", field("id", &R::id), field("name", &R::name), field("path", &R::path),
                field("mimeType", &R::mime_type), field("size", &R::size), field("type", &R::type),
                field("transcription", &R::transcription));
};

namespace zarvo::commands::agent::zarvo_history {

namespace {

using json::Json;
namespace conv = commands::conversations;

// All four limits count characters, not bytes, because truncate_history_text does. This one is the
// default for a single message and gives way to the caller's `truncate_at`.
constexpr std::uint64_t MESSAGE_LIMIT = 8000;
constexpr std::uint64_t ROW_LIMIT = 8000;
constexpr std::uint64_t PREVIEW_LIMIT = 200;
// Applied to each attachment by itself: three long expanded files can add about 12000 characters
// to one answer.
constexpr std::uint64_t ATTACHMENT_LIMIT = 4000;

// An empty optional becomes a default Json, so the key stays in the record and its shape does not
// depend on which fields were stored.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(); }

// Content that yields no plain text counts as empty, so the message still gets its row instead of
// failing the whole call.
std::string plain_text(const std::string& content) { return database::message_plain_text(content).value_or(""); }

// A missing list, text that does not parse and JSON of another shape all give an empty vector. A
// damaged `files` value therefore costs the attachments but never the message.
std::vector<AttachmentFile> parse_message_attachments(const std::optional<std::string>& files) {
  if (!files) return {};
  auto parsed = json::parse_strict(*files);
  if (!parsed) return {};
  auto read = json::read<std::vector<AttachmentFile>>(*parsed);
  return read ? std::move(*read) : std::vector<AttachmentFile>{};
}

// The attachment's text, when it has one the tool can read; a failed read
// only leaves the text out.
std::optional<std::string> attachment_text(const HistoryCallContext& context, const AttachmentFile& a) {
  // Tested before the path, so a transcribed recording needs no file on disk. An empty `type`
  // simply compares unequal to "audio".
  if (a.type == "audio" && a.transcription) return a.transcription;
  // The path says what to open and the MIME type picks the reader below; with either one absent
  // there is nothing to try.
  if (!a.path || !a.mime_type) return std::nullopt;
  const std::string& mime = *a.mime_type;
  // Only files below the uploads folder: a stored path must not reach the
  // settings (and their keys) beside it.
  std::expected<std::string, std::string> text = std::unexpected(std::string());
  if (mime == "application/pdf") {
    text = files::agent_extract_pdf_text(context.app_data_dir, *a.path, {.cancel = context.cancel});
  } else if (mime.starts_with("text/") || mime == "application/xml" || mime == "application/json" ||
             mime == "application/yaml") {
    text = files::agent_get_text_file_content(context.app_data_dir, *a.path);
  }
  // `text` starts out as an error, so a MIME type that matched neither branch ends here in the
  // same way as a failed extraction.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The descriptive keys are always written. "content" and "truncated" appear only when `expand` is
// set and attachment_text found something, so their absence is how a caller sees that no text came
// along.
Json attachment_json(const HistoryCallContext& context, const AttachmentFile& a, bool expand) {
  Json out{{"id", a.id},
           {"name", a.name},
           {"mimeType", optional_json(a.mime_type)},
           {"size", optional_json(a.size)},
           {"type", optional_json(a.type)},
           {"transcription", optional_json(a.transcription)}};
  if (expand) {
    if (auto text = attachment_text(context, a)) {
      auto cut = truncate_history_text(*text, ATTACHMENT_LIMIT);
      out["content"] = std::move(cut.text);
      out["truncated"] = cut.truncated;
    }
  }
  return out;
}

// Rows keep the order of `messages`. The stored content is turned into plain text before the cut,
// so `limit` measures what the model reads, not the stored form.
Json message_rows(const std::vector<conv::MessageRecord>& messages, std::uint64_t limit) {
  Json rows = Json::array();
  for (const auto& m : messages) {
    auto cut = truncate_history_text(plain_text(m.content), limit);
    rows.push_back(
        {{"content", std::move(cut.text)}, {"id", m.uuid}, {"role", m.role}, {"truncated", cut.truncated}, {"ts", m.created_at}});
  }
  return rows;
}

HistoryToolResult message_not_found_result(const std::string& message_id) {
  const std::string error = fmt::format(
      "Message with ID '{}' does not exist in the database. IMPORTANT: You must first call zarvo_history_search to "
      "find messages, then copy the EXACT messageId from the search results. Do NOT invent, guess, or modify UUIDs. "
      "The messageId must be copied character-for-character from a search result.",
      message_id);
  // Builds the usual refusal first, which fills the structured error and code; the text is then
  // replaced by one that also carries a hint.
  HistoryToolResult result = history_tool_error(HISTORY_READ_TOOL, error, "MESSAGE_NOT_FOUND");
  result.text = json::dump(
      Json{{"error", error}, {"hint", "Use zarvo_history_search first, then copy an exact messageId from results"}});
  result.structured.msg = "Run zarvo_history_search first and use a messageId from the results";
  return result;
}

using Outcome = std::expected<HistoryToolResult, std::string>;

// The message and its conversation, or the answer that ends the call.
struct Anchor {
  conv::MessageRecord message;
  conv::ConversationRecord conversation;
};
// The error side is itself an Outcome: it holds either an answer for the model (unknown message,
// refused conversation) or the plain error string of a failed lookup. Callers return it unchanged
// and so keep that difference.
std::expected<Anchor, Outcome> load_anchor(const std::string& message_id) {
  auto message = conv::get_message_by_id(message_id);
  if (!message) return std::unexpected(Outcome(std::unexpected(message.error())));
  if (!*message) return std::unexpected(Outcome(message_not_found_result(message_id)));
  // Loading the conversation also applies its exclusion from history, so knowing a message's id is
  // not enough to read it.
  auto loaded = load_history_conversation((*message)->conversation_uuid);
  if (auto* refused = std::get_if<HistoryToolResult>(&loaded)) return std::unexpected(Outcome(std::move(*refused)));
  return Anchor{std::move(**message), std::move(std::get<conv::ConversationRecord>(loaded))};
}

// Dereferences `message_id` unchecked; run_history_read_tool makes sure it is set. The same holds
// for read_context.
Outcome read_message(const HistoryCallContext& context, const HistoryReadInput& input) {
  auto anchor = load_anchor(*input.message_id);
  if (!anchor) return std::move(anchor.error());
  const auto& m = anchor->message;
  auto cut = truncate_history_text(plain_text(m.content), input.truncate_at.value_or(MESSAGE_LIMIT));
  Json attachments = Json::array();
  const bool expand = input.expand_attachments.value_or(false);
  for (const auto& a : parse_message_attachments(m.files)) attachments.push_back(attachment_json(context, a, expand));
  // One message on either side is enough here: the window serves only for the neighbours' ids and
  // the position, and its contents are not returned.
  auto window = conv::get_message_context(*input.message_id, 1, 1);
  if (!window) return std::unexpected(window.error());
  Json prev, next;
  const auto& list = window->messages;
  // The message is looked up by id because the window can be shorter at either end of a
  // conversation. For a first message the list is [m, n]: m is at 0, so `prev` stays unset and
  // `next` becomes n.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].uuid != *input.message_id) continue;
    if (i > 0) prev = list[i - 1].uuid;
    if (i + 1 < list.size()) next = list[i + 1].uuid;
    break;
  }
  return json_text_tool_result(
      HISTORY_READ_TOOL,
      Json{{"conversationName", anchor->conversation.name},
           {"message",
            {{"attachments", std::move(attachments)},
             {"content", std::move(cut.text)},
             {"conversationId", m.conversation_uuid},
             {"id", m.uuid},
             {"role", m.role},
             {"truncated", cut.truncated},
             {"ts", m.created_at}}},
           {"nav", {{"index", window->index}, {"next", next}, {"prev", prev}, {"total", window->total}}}});
}

// Without `before` and `after` it asks for three messages on each side. The anchor supplies the
// conversation's name and the refusals; the rows come from the window.
Outcome read_context(const HistoryReadInput& input) {
  auto anchor = load_anchor(*input.message_id);
  if (!anchor) return std::move(anchor.error());
  auto window = conv::get_message_context(*input.message_id, input.before.value_or(3), input.after.value_or(3));
  if (!window) return std::unexpected(window.error());
  // `preview` swaps the row limit from 8000 to 200 characters, for scanning many messages cheaply;
  // read_thread does the same.
  const auto limit = input.preview.value_or(false) ? PREVIEW_LIMIT : ROW_LIMIT;
  return json_text_tool_result(HISTORY_READ_TOOL,
                               Json{{"conversationId", window->conversation_id},
                                    {"conversationName", anchor->conversation.name},
                                    {"messages", message_rows(window->messages, limit)},
                                    {"nav", {{"index", window->index}, {"total", window->total}}}});
}

// Reads one page, by default the first ten messages in "asc" order. The conversation is loaded
// before any message is fetched, so an excluded or unknown one ends the call at once.
Outcome read_thread(const HistoryReadInput& input, const std::string& conversation_id) {
  auto loaded = load_history_conversation(conversation_id);
  if (auto* refused = std::get_if<HistoryToolResult>(&loaded)) return std::move(*refused);
  const auto& conversation = std::get<conv::ConversationRecord>(loaded);
  const auto offset = input.offset.value_or(0);
  auto page = conv::with_app_db([&](database::Connection& db) {
    return conv::get_messages_paginated(db, conversation_id, offset, input.count.value_or(10),
                                        input.order.value_or("asc"));
  });
  if (!page) return std::unexpected(page.error());
  const auto limit = input.preview.value_or(false) ? PREVIEW_LIMIT : ROW_LIMIT;
  // The number of rows really returned, which may be below the count asked for. A caller adds it
  // to `offset` for the next page: offset 20 with 5 rows continues at 25.
  const auto count = page->messages.size();
  return json_text_tool_result(HISTORY_READ_TOOL,
                               Json{{"conversationId", conversation_id},
                                    {"conversationName", conversation.name},
                                    {"messages", message_rows(page->messages, limit)},
                                    {"page", {{"count", count}, {"offset", offset}, {"total", page->total}}}});
}

// Calls stored while the tool offered `threadId` and `limit`, and no
// `mode`, still read as they were meant: the conversation's page, or the
// message named.
Json with_older_spellings(const Json& arguments) {
  // Anything but an object goes through untouched, so the typed read in run_history_read_tool is
  // what judges it.
  if (!arguments.is_object()) return arguments;
  Json out = arguments;
  // An explicit null counts as absent, so {"count": null, "limit": 5} still gets its count from
  // `limit`.
  auto absent = [&](const char* key) { return !out.contains(key) || out[key].is_null(); };
  // The current spelling wins when both are given. {"threadId": "c1", "limit": 5} becomes
  // conversationId "c1", count 5 and, below, mode "thread".
  if (absent("conversationId") && !absent("threadId")) out["conversationId"] = out["threadId"];
  if (absent("count") && !absent("limit")) out["count"] = out["limit"];
  // A message id decides for "message" even when a conversation is named as well.
  if (absent("mode")) out["mode"] = absent("messageId") ? "thread" : "message";
  return out;
}

}  // namespace

// Input mistakes come back as error answers the model can act on; the unexpected side is left to
// failures passed up from the readers.
std::expected<HistoryToolResult, std::string> run_history_read_tool(const HistoryCallContext& context,
                                                                    const json::Json& arguments) {
  // The older spellings have to be filled in before the typed read, which knows only the record's
  // own fields.
  auto input = json::read<HistoryReadInput>(with_older_spellings(arguments));
  if (!input) return history_tool_error(HISTORY_READ_TOOL, "Invalid input: " + input.error(), "INVALID_INPUT");
  if (input->mode == "message") {
    if (!input->message_id) {
      return history_tool_error(HISTORY_READ_TOOL, "messageId is required for mode=\"message\"", "MISSING_FIELD");
    }
    return read_message(context, *input);
  }
  if (input->mode == "context") {
    if (!input->message_id) {
      return history_tool_error(HISTORY_READ_TOOL, "messageId is required for mode=\"context\"", "MISSING_FIELD");
    }
    return read_context(*input);
  }
  if (input->mode == "thread") {
    // An id in the arguments takes precedence over the conversation the call runs in; only when
    // both are missing is the call refused.
    auto conversation_id = input->conversation_id ? input->conversation_id : context.active_conversation_id;
    if (!conversation_id) {
      return history_tool_error(
          HISTORY_READ_TOOL,
          "conversationId is required for mode=\"thread\" (provide it or run from an active conversation)",
          "MISSING_FIELD");
    }
    return read_thread(*input, *conversation_id);
  }
  return history_tool_error(
      HISTORY_READ_TOOL, fmt::format("Unknown mode: {}. Use \"message\", \"context\", or \"thread\"", input->mode),
      "INVALID_MODE");
}

}  // namespace zarvo::commands::agent::zarvo_history
