/*
 * Connects the conversation and message commands to the functions that do the database work. A
 * handler reads its arguments from the `Invocation`, returns the reader's failure before touching
 * the database, and passes a lambda to `on_app_db` or `on_app_db_with`, which run it as one
 * blocking-pool job on a fresh connection. The two message-creating handlers differ: they call
 * `insert_message_and_notify` with the app handle and answer with its result. Handlers hold no
 * state between calls, and `register_conversations_commands` ties each one to its command name.
 */
#include "commands/conversations/conversation_commands.h"

#include <fmt/format.h>

#include "commands/conversations/context_summary.h"
#include "commands/conversations/conversation_changes.h"
#include "commands/conversations/conversation_queries.h"
#include "commands/conversations/conversation_search.h"
#include "commands/conversations/conversation_split.h"
#include "commands/conversations/message_creation.h"
#include "commands/conversations/message_deletion.h"
#include "commands/conversations/message_paging.h"
#include "commands/conversations/message_reads.h"
#include "commands/conversations/message_updates.h"
#include "framework/args.h"
#include "json/errors.h"
#include "logger/logger.h"
#include "util/time.h"

namespace zarvo::commands::conversations {

using framework::CommandResult;
using framework::Invocation;

namespace {

// Passed by `search_conversations_command` on every call; the caller of that command cannot choose
// another limit.
constexpr std::int64_t CONVERSATION_SEARCH_LIMIT = 50;

using framework::answer;

// Runs `fn(connection)` as one blocking-pool job on a fresh connection.
template <class F>
CommandResult on_app_db(Invocation& call, F fn) {
  // The job owns `fn`, so it needs nothing from the handler's stack frame. It is mutable because
  // `with_app_db` receives the stored callable as a non-const lvalue.
  return framework::answer_blocking(call, [fn = std::move(fn)]() mutable { return with_app_db(fn); });
}

// The same for a command of one argument: `fn(connection, input)`.
template <class Input, class F>
CommandResult on_app_db_with(Invocation& call, std::string_view key, F fn) {
  // `answer_blocking_with` reads the argument under `key` as an `Input` and hands it to the job,
  // so handlers built on this need no `ArgReader` of their own.
  return framework::answer_blocking_with<Input>(call, key, [fn = std::move(fn)](Input& input) mutable {
    // Capturing by reference is enough here: the inner lambda runs and ends while `fn` and `input`
    // are still alive in the job.
    return with_app_db([&](database::Connection& db) { return fn(db, input); });
  });
}

// ---- conversation queries ----

CommandResult get_conversations_command(Invocation& call) {
  framework::ArgReader a(call);
  auto page = a.required<std::uint32_t>("page");
  auto page_size = a.required<std::uint32_t>("pageSize");
  // `required` gives back a value even after a failed read, so one test after the last read covers
  // all of them. It must stand before the values are used; the other handlers with an `ArgReader`
  // keep the same order.
  if (!a) return a.failure();
  // Both numbers are copied into the job and passed on as sent, with no range check at this level.
  return on_app_db(call, [=](database::Connection& db) { return get_conversations(db, page, page_size); });
}

CommandResult get_conversations_count_command(Invocation& call) {
  return on_app_db(call, [](database::Connection& db) { return get_conversations_count(db); });
}

// An unknown id is no error in the lookup itself: `update_conversation` relies on it giving an
// empty result, and turns that into the no-rows text on its own.
CommandResult get_conversation_by_id_command(Invocation& call) {
  return on_app_db_with<std::string>(call, "uuid", [](database::Connection& db, const std::string& uuid) {
    return get_conversation_by_id(db, uuid);
  });
}

CommandResult get_all_conversation_ids_sorted_command(Invocation& call) {
  return on_app_db(call, [](database::Connection& db) { return get_all_conversation_ids_sorted(db); });
}

// ---- conversation changes ----

CommandResult create_conversation_command(Invocation& call) {
  framework::ArgReader a(call);
  // Only the name and the assistant are required. Absent options stay none, and
  // `insert_conversation` then supplies the id and the times.
  NewConversation c;
  c.name = a.required<std::string>("name");
  c.assistant_uuid = a.required<std::string>("assistantUuid");
  c.files = a.optional<std::string>("files");
  c.uuid = a.optional<std::string>("uuid");
  c.parent_uuid = a.optional<std::string>("parentUuid");
  c.created_at = a.optional<std::string>("createdAt");
  c.updated_at = a.optional<std::string>("updatedAt");
  if (!a) return a.failure();
  // Written before the insert, so an entry does not prove that the row was stored. An absent id is
  // logged as None, which means that the id made later does not appear here.
  logger::log_info(logger::LogType::Database,
                   fmt::format("[CREATE_CONVERSATION] Received: name='{}', assistant_uuid='{}', uuid={}", c.name,
                               c.assistant_uuid,
                               c.uuid ? fmt::format("Some({})", json::debug_quoted(*c.uuid)) : std::string("None")));
  // The move has to come after the log call, which still reads the fields of `c`.
  return on_app_db(call, [c = std::move(c)](database::Connection& db) { return insert_conversation(db, c); });
}

// An argument left out stays none and leaves its column alone. A call with only `uuid` is valid:
// it changes nothing but `updated_at` and returns the conversation.
CommandResult update_conversation_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("uuid");
  ConversationChanges changes;
  changes.name = a.optional<std::string>("name");
  changes.assistant_uuid = a.optional<std::string>("assistantUuid");
  changes.files = a.optional<std::string>("files");
  changes.is_favorite = a.optional<bool>("isFavorite");
  changes.favorite_order = a.optional<std::int64_t>("favoriteOrder");
  changes.exclude_from_history = a.optional<bool>("excludeFromHistory");
  if (!a) return a.failure();
  return on_app_db(call, [uuid, changes = std::move(changes)](database::Connection& db) {
    return update_conversation(db, uuid, changes);
  });
}

// Takes the same path as `update_conversation_command` but reads only name, assistant and files.
// The favorite and history fields stay none, so this command leaves those columns alone even if
// the caller sends values for them.
CommandResult update_conversation_async_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("uuid");
  ConversationChanges changes;
  changes.name = a.optional<std::string>("name");
  changes.assistant_uuid = a.optional<std::string>("assistantUuid");
  changes.files = a.optional<std::string>("files");
  if (!a) return a.failure();
  return on_app_db(call, [uuid, changes = std::move(changes)](database::Connection& db) {
    return update_conversation(db, uuid, changes);
  });
}

// Both arguments are required, so leaving out `resources` is a failure and not a way to clear
// them. The text is stored as sent, without being parsed here.
CommandResult update_conversation_resources_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("uuid");
  auto resources = a.required<std::string>("resources");
  if (!a) return a.failure();
  return on_app_db(call, [uuid, resources](database::Connection& db) {
    return update_conversation_resources(db, uuid, resources);
  });
}

CommandResult delete_conversation_command(Invocation& call) {
  // `delete_conversation` begins its own transaction, which works because the job's connection is
  // fresh and has none open. Runtime rows are not part of this command's delete;
  // `delete_conversation_with_runtime_rows` is the function that takes a deleter for them.
  return on_app_db_with<std::string>(call, "uuid", [](database::Connection& db, const std::string& uuid) {
    return delete_conversation(db, uuid);
  });
}

// ---- message creation ----

CommandResult create_message_command(Invocation& call) {
  framework::ArgReader a(call);
  NewMessage m;
  m.uuid = a.required<std::string>("uuid");
  m.conversation_uuid = a.required<std::string>("conversationUuid");
  m.role = a.required<std::string>("role");
  m.content = a.required<std::string>("content");
  m.assistant_uuid = a.required<std::string>("assistantUuid");
  m.provider = a.optional<std::string>("provider");
  m.snippet_uuid = a.optional<std::string>("snippetUuid");
  m.files = a.optional<std::string>("files");
  auto created_at = a.optional<std::string>("createdAt");
  auto updated_at = a.optional<std::string>("updatedAt");
  if (!a) return a.failure();
  // One clock reading serves both defaults. With neither time given, the two are equal; with only
  // `createdAt` given, `updated_at` alone becomes now.
  auto now = util::now_rfc3339();
  // Fixed here, so a message that is still in progress has to be created through
  // `create_message_async_command`, which takes the status from the caller.
  m.status = "completed";
  m.created_at = created_at.value_or(now);
  m.updated_at = updated_at.value_or(now);
  // No `on_app_db` here: the function gets the app handle in place of a connection, and `answer`
  // turns its result into the command's reply.
  return answer(insert_message_and_notify(*call.app, m));
}

// Nothing is filled in by this variant: status and both times are required, and a call without
// them fails before the insert. It also accepts a model id.
CommandResult create_message_async_command(Invocation& call) {
  framework::ArgReader a(call);
  NewMessage m;
  m.uuid = a.required<std::string>("uuid");
  m.conversation_uuid = a.required<std::string>("conversationUuid");
  m.role = a.required<std::string>("role");
  m.content = a.required<std::string>("content");
  m.status = a.required<std::string>("status");
  m.assistant_uuid = a.required<std::string>("assistantUuid");
  m.provider = a.optional<std::string>("provider");
  m.snippet_uuid = a.optional<std::string>("snippetUuid");
  m.files = a.optional<std::string>("files");
  m.created_at = a.required<std::string>("createdAt");
  m.updated_at = a.required<std::string>("updatedAt");
  m.model_id = a.optional<std::string>("modelId");
  if (!a) return a.failure();
  return answer(insert_message_and_notify(*call.app, m));
}

// ---- message reads ----

CommandResult get_messages_command(Invocation& call) {
  return on_app_db_with<std::string>(
      call, "conversationUuid", [](database::Connection& db, const std::string& conversation_uuid) {
        return get_messages(db, conversation_uuid);
      });
}

CommandResult get_message_by_id_command(Invocation& call) {
  return on_app_db_with<std::string>(call, "uuid", [](database::Connection& db, const std::string& uuid) {
    return get_message_by_id(db, uuid);
  });
}

// Takes no conversation, offset or limit, so the caller cannot narrow the result;
// `get_messages_paginated_command` is the one that takes bounds.
CommandResult get_all_messages_command(Invocation& call) {
  return on_app_db(call, [](database::Connection& db) { return get_all_messages(db); });
}

// ---- context summary ----

CommandResult get_context_summary_command(Invocation& call) {
  // A conversation without a summary answers with none in both fields, while an unknown id is an
  // error, because the row itself is missing.
  return on_app_db_with<std::string>(call, "conversationUuid", [](database::Connection& db, const std::string& uuid) {
    return read_context_summary(db, uuid);
  });
}

// Leaving out an argument clears its column here, the opposite of `update_conversation_command`. A
// call with only `contextSummary` stores the new text and sets the old watermark to NULL, so a
// caller that wants to keep the watermark must send it again.
CommandResult update_context_summary_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("conversationUuid");
  auto summary = a.optional<std::string>("contextSummary");
  auto watermark = a.optional<std::string>("watermarkMessageUuid");
  if (!a) return a.failure();
  return on_app_db(call, [uuid, summary, watermark](database::Connection& db) {
    return set_context_summary(db, uuid, summary, watermark);
  });
}

// Uses the same write as the update, with none for both values. That makes clearing move
// `updated_at` too, and clearing an unknown conversation succeeds.
CommandResult clear_context_summary_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("conversationUuid");
  if (!a) return a.failure();
  return on_app_db(call,
                   [uuid](database::Connection& db) { return set_context_summary(db, uuid, std::nullopt, std::nullopt); });
}

// ---- message updates and deletion ----

CommandResult update_message_command(Invocation& call) {
  // The fields arrive together in one object under the key "args", not as separate arguments, and
  // are decoded as an `UpdateMessageArgs`.
  return on_app_db_with<UpdateMessageArgs>(call, "args", [](database::Connection& db, const UpdateMessageArgs& args) {
    return update_message(db, args);
  });
}

// Takes its object under "args" as well, but decodes it as a `MessageUpsert`, so the two commands
// do not have to accept the same fields.
CommandResult upsert_message_command(Invocation& call) {
  return on_app_db_with<MessageUpsert>(call, "args", [](database::Connection& db, const MessageUpsert& args) {
    return upsert_message_row(db, args);
  });
}

// The count and the model id are both required, so one can't be sent without the other. The count
// is signed and is passed on without a range check.
CommandResult update_message_tokens_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("uuid");
  auto token_count = a.required<std::int64_t>("tokenCount");
  auto model_id = a.required<std::string>("modelId");
  if (!a) return a.failure();
  return on_app_db(call, [uuid, token_count, model_id](database::Connection& db) {
    return update_message_tokens(db, uuid, token_count, model_id);
  });
}

// Takes the id and the content as separate arguments, unlike `update_message_command`, and passes
// nothing else on to the update.
CommandResult update_message_async_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("uuid");
  auto content = a.required<std::string>("content");
  if (!a) return a.failure();
  return on_app_db(call,
                   [uuid, content](database::Connection& db) { return update_message_content(db, uuid, content); });
}

CommandResult delete_message_command(Invocation& call) {
  return on_app_db_with<std::string>(call, "uuid", [](database::Connection& db, const std::string& uuid) {
    return delete_message(db, uuid);
  });
}

// ---- paging, context, family, split ----

CommandResult get_messages_paginated_command(Invocation& call) {
  framework::ArgReader a(call);
  auto conversation_uuid = a.required<std::string>("conversationUuid");
  auto offset = a.required<std::uint64_t>("offset");
  auto limit = a.required<std::uint64_t>("limit");
  // The order travels as plain text and is not checked here; `get_messages_paginated` receives it
  // exactly as sent, as it does the offset and the limit.
  auto order = a.required<std::string>("order");
  if (!a) return a.failure();
  return on_app_db(call, [=](database::Connection& db) {
    return get_messages_paginated(db, conversation_uuid, offset, limit, order);
  });
}

// The id is read under "messageUuid", not "uuid" as in the commands that fetch or delete a single
// message. Both counts are required; there is no default window.
CommandResult get_message_context_command(Invocation& call) {
  framework::ArgReader a(call);
  auto uuid = a.required<std::string>("messageUuid");
  auto before = a.required<std::uint64_t>("before");
  auto after = a.required<std::uint64_t>("after");
  if (!a) return a.failure();
  return on_app_db(call, [=](database::Connection& db) { return get_message_context(db, uuid, before, after); });
}

CommandResult get_conversation_thread_ids_command(Invocation& call) {
  return on_app_db_with<std::string>(call, "conversationUuid", [](database::Connection& db, const std::string& uuid) {
    return get_conversation_thread_ids(db, uuid);
  });
}

CommandResult split_conversation_command(Invocation& call) {
  framework::ArgReader a(call);
  auto original = a.required<std::string>("originalConversationUuid");
  auto message = a.required<std::string>("messageUuid");
  if (!a) return a.failure();
  // Both ids are plain strings, so swapping them would still compile: the conversation comes
  // first, then the message.
  return on_app_db(call,
                   [original, message](database::Connection& db) { return split_conversation(db, original, message); });
}

// ---- search ----

CommandResult search_conversations_command(Invocation& call) {
  framework::ArgReader a(call);
  auto query = a.required<std::string>("query");
  if (!a) return a.failure();
  return on_app_db(call, [query](database::Connection& db) {
    return search_conversations_fts(db, query, CONVERSATION_SEARCH_LIMIT);
  });
}

// The query alone is required. Absent filters, limit and context size are passed on as none, so
// any default for them is up to `run_history_search` and not to this handler.
CommandResult search_history_messages_command(Invocation& call) {
  framework::ArgReader a(call);
  HistorySearchInput input;
  input.query = a.required<std::string>("query");
  input.conversation_ids = a.optional<std::vector<std::string>>("conversationIds");
  input.role = a.optional<std::string>("role");
  input.date_from = a.optional<std::string>("dateFrom");
  input.date_to = a.optional<std::string>("dateTo");
  input.limit = a.optional<std::uint64_t>("limit");
  input.context_chars = a.optional<std::uint64_t>("contextChars");
  input.include_attachments = a.optional<bool>("includeAttachments");
  if (!a) return a.failure();
  // The input is moved into the job only after the reader's test, so a call with a bad argument
  // never starts a search.
  return on_app_db(call, [input = std::move(input)](database::Connection& db) { return run_history_search(db, input); });
}

}  // namespace

// The strings are the names callers use, so changing one breaks its callers even though the code
// still compiles. A new handler can be reached only once it has a line here.
void register_conversations_commands(framework::CommandRouter& router) {
  router.set_handler("get_conversations", get_conversations_command);
  router.set_handler("get_conversations_count", get_conversations_count_command);
  router.set_handler("get_conversation_by_id", get_conversation_by_id_command);
  router.set_handler("get_all_conversation_ids_sorted", get_all_conversation_ids_sorted_command);
  router.set_handler("create_conversation", create_conversation_command);
  router.set_handler("update_conversation", update_conversation_command);
  router.set_handler("update_conversation_async", update_conversation_async_command);
  router.set_handler("update_conversation_resources", update_conversation_resources_command);
  router.set_handler("delete_conversation", delete_conversation_command);
  router.set_handler("create_message", create_message_command);
  router.set_handler("create_message_async", create_message_async_command);
  router.set_handler("get_messages", get_messages_command);
  router.set_handler("get_message_by_id", get_message_by_id_command);
  router.set_handler("get_all_messages", get_all_messages_command);
  router.set_handler("get_context_summary", get_context_summary_command);
  router.set_handler("update_context_summary", update_context_summary_command);
  router.set_handler("clear_context_summary", clear_context_summary_command);
  router.set_handler("update_message", update_message_command);
  router.set_handler("upsert_message", upsert_message_command);
  router.set_handler("update_message_tokens", update_message_tokens_command);
  router.set_handler("update_message_async", update_message_async_command);
  router.set_handler("delete_message", delete_message_command);
  router.set_handler("get_messages_paginated", get_messages_paginated_command);
  router.set_handler("get_message_context", get_message_context_command);
  router.set_handler("get_conversation_thread_ids", get_conversation_thread_ids_command);
  router.set_handler("split_conversation", split_conversation_command);
  router.set_handler("search_conversations", search_conversations_command);
  router.set_handler("search_history_messages", search_history_messages_command);
}

}  // namespace zarvo::commands::conversations
