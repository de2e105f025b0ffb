/*
 * Runs an assistant's calls to store, change, delete and search its memories, and turns each
 * outcome into JSON for the native tool dispatch. The handlers set at the end build the embedding
 * keys from the call, run the manage or recall function and convert either a result or a failure
 * text. Managing picks one of three actions, and both changing and deleting first fetch the row
 * and compare its owner with the calling assistant. Recall searches by vector when a key is
 * present and by text otherwise. No state is kept here between calls: each call works from its
 * arguments and the store.
 */
#include "commands/agent/zarvo_memory/memory_tools.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/memories/embedding_blob.h"
#include "commands/memories/memory_embedding.h"
#include "commands/memories/memory_store.h"
#include "commands/memories/vector_index.h"
#include "database/db_error.h"
#include "dev_logger/dev_logger.h"
#include "util/console.h"
#include "util/text.h"

namespace zarvo::commands::agent::zarvo_memory {

namespace {

using json::Json;
namespace mem = commands::memories;

// Used when `limit` is missing or is not a plain non-negative integer, so a malformed limit never
// fails a recall.
constexpr std::uint64_t DEFAULT_RECALL_LIMIT = 5;
// Cuts only the preview put into the log entry; the search itself uses the whole query.
constexpr std::size_t QUERY_PREVIEW_CHARS = 100;

void log_storage(std::string title, Json metadata) {
  auto entry = dev_logger::new_dev_log_entry_owned(dev_logger::DevLogLevel::Info, dev_logger::DevLogCategory::Storage,
                                                   std::move(title), dev_logger::dev_log_elapsed_ms());
  entry.metadata = std::move(metadata);
  dev_logger::push_dev_log_entry(std::move(entry));
}

// The pointer leads into `object` and holds only while that object lives. Null means the key is
// absent; a key holding JSON null gives a non-null pointer to a null value, a difference the
// choice of `action` relies on.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text member; any other JSON type counts as absent.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The memory's id: `memory_id`, or `memoryId` as the tool once offered it
// (stored runs may hold calls that name it so).
std::optional<std::string> memory_id_member(const Json& object) {
  // The first name wins when both are present, and a `memory_id` that is not text falls through to
  // `memoryId`.
  if (auto id = text_member(object, "memory_id")) return id;
  return text_member(object, "memoryId");
}

// Copies the value, so the log metadata does not depend on the lifetime of the arguments.
Json json_or_null(const Json* value) { return value ? *value : Json(); }

// An absent category is written as null, whereas an absent similarity or creation time leaves its
// key out, so a reader must test for those two keys.
Json entry_json(const MemoryToolEntry& e) {
  Json out{{"id", e.id},
           {"name", e.name},
           {"content", e.content},
           {"memory_type", e.memory_type},
           {"category", e.category ? Json(*e.category) : Json()}};
  if (e.similarity) out["similarity"] = *e.similarity;
  if (e.created_at) out["created_at"] = *e.created_at;
  return out;
}

// Filled by position, so the order must follow the members of MemoryToolEntry. The similarity
// stays empty because a row read by id or by text has no score.
MemoryToolEntry stored_entry(const mem::MemoryRecord& r) {
  return {r.id, r.name, r.content, r.memory_type, r.category, std::nullopt, r.created_at};
}

// Sets `is_error` to false rather than leaving it empty, so the JSON carries the key; an empty one
// would be left out.
MemoryToolResult text_result(std::string message, std::string text) {
  MemoryToolResult result;
  result.message = std::move(message);
  result.content = std::vector<MemoryToolContentItem>{{"text", std::move(text)}};
  result.is_error = false;
  return result;
}

// Gives the vector in the blob form the store takes. `error` is written only on failure, so
// callers read it only when the result is empty.
std::optional<mem::Bytes> embed(const EmbeddingKeys& keys, const std::string& text, std::string& error) {
  auto vector = mem::generate_memory_embedding(keys.openai, keys.plan, text, keys.cancel);
  if (!vector) {
    error = vector.error();
    return std::nullopt;
  }
  return mem::encode_embedding_blob(*vector);
}

// The store's own text for an id it has no row for; a memory of another
// assistant is answered the same way, so the tool neither reaches nor reveals it.
std::string memory_not_found_text() {
  // The wording must stay equal to what the store gives for an unknown id; a difference would tell
  // the caller that the id exists under another assistant.
  return "Failed to fetch memory: " + database::DbError::local(database::DbError::Kind::QueryReturnedNoRows, "").text();
}

// Update and delete both go through here before they write, so an id alone is not enough to reach
// a row.
std::expected<mem::MemoryRecord, std::string> fetch_own_memory(const std::string& id, const std::string& assistant_id) {
  auto stored = mem::fetch_memory(id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->assistant_uuid != assistant_id) return std::unexpected(memory_not_found_text());
  return stored;
}

std::expected<MemoryToolResult, std::string> create(const Json& op, const std::string& assistant_id,
                                                    const EmbeddingKeys& keys) {
  auto name = text_member(op, "name");
  if (!name) return std::unexpected(std::string("Missing 'name' field"));
  auto content = text_member(op, "content");
  if (!content) return std::unexpected(std::string("Missing 'content' field"));
  // Category and type fall back to the store's defaults when they are absent or not text, while a
  // missing name or content has already ended the call.
  mem::NewMemory memory;
  memory.name = *name;
  memory.content = *content;
  memory.category = text_member(op, "category").value_or(mem::DEFAULT_CATEGORY);
  memory.memory_type = text_member(op, "memory_type").value_or(mem::DEFAULT_MEMORY_TYPE);
  memory.assistant_uuid = assistant_id;
  log_storage(fmt::format("[Memory] Creating memory: {}", *name),
              {{"action", "create"}, {"name", *name}, {"category", *memory.category}, {"memory_type", *memory.memory_type}});
  // The vector is made before the insert, so a failed embedding request fails the whole call and
  // leaves no row behind. With no key the memory is stored without a vector.
  if (keys.openai || keys.plan) {
    std::string error;
    memory.embedding = embed(keys, memory.content, error);
    if (!memory.embedding) return std::unexpected(error);
  }
  auto stored = mem::insert_memory(memory);
  if (!stored) return std::unexpected(stored.error());
  auto result = text_result(fmt::format("Memory '{}' created successfully", *name),
                            fmt::format("Memory '{}' created (id: {}): {}", stored->name, stored->id, stored->content));
  // Built from the row the store returned rather than from the arguments, so the id and creation
  // time are the stored ones.
  result.memory = stored_entry(*stored);
  return result;
}

std::expected<MemoryToolResult, std::string> update(const Json& op, const std::string& assistant_id,
                                                    const EmbeddingKeys& keys) {
  auto id = memory_id_member(op);
  if (!id) return std::unexpected(std::string("Missing 'memory_id' field"));
  auto stored = fetch_own_memory(*id, assistant_id);
  if (!stored) return std::unexpected(stored.error());
  mem::MemoryUpdate update;
  update.id = *id;
  // Fields that are absent or not text keep their stored value: a call giving only `content`
  // leaves name, category and type as they were. A category of null therefore keeps the old
  // category instead of clearing it.
  update.name = text_member(op, "name").value_or(stored->name);
  update.content = text_member(op, "content").value_or(stored->content);
  update.category = text_member(op, "category").value_or(stored->category);
  update.memory_type = text_member(op, "memory_type").value_or(stored->memory_type);
  update.assistant_uuid = assistant_id;
  // The owner is also handed to the write itself, since the check above and the write are two
  // separate store calls.
  update.required_owner = assistant_id;
  log_storage(fmt::format("[Memory] Updating memory: {} ({})", update.name, *id),
              {{"action", "update"}, {"memory_id", *id}, {"name", update.name}});
  // With a key the vector is made anew from the merged content, even when only the name changed. A
  // failed request returns before the write, so the row stays as it was.
  if (keys.openai || keys.plan) {
    std::string error;
    update.embedding = embed(keys, update.content, error);
    if (!update.embedding) return std::unexpected(error);
  } else {
    // Without a key no new vector can be made: an unchanged text keeps the
    // one it has, a changed one loses it (a stale vector would mislead recall).
    update.keep_embedding = update.content == stored->content;
  }
  auto written = mem::update_memory_row(update);
  if (!written) return std::unexpected(written.error());
  auto result = text_result(fmt::format("Memory '{}' updated successfully", update.name),
                            fmt::format("Memory '{}' updated (id: {}): {}", written->name, written->id, written->content));
  result.memory = stored_entry(*written);
  return result;
}

std::expected<MemoryToolResult, std::string> remove(const Json& op, const std::string& assistant_id) {
  auto id = memory_id_member(op);
  if (!id) return std::unexpected(std::string("Missing 'memory_id' field"));
  // Fetched for the owner check and also for the name, which the messages below still need once
  // the row is gone.
  auto stored = fetch_own_memory(*id, assistant_id);
  if (!stored) return std::unexpected(stored.error());
  log_storage(fmt::format("[Memory] Deleting memory: {} ({})", stored->name, *id),
              {{"action", "delete"}, {"memory_id", *id}, {"name", stored->name}});
  if (auto deleted = mem::delete_memory_row(*id, assistant_id); !deleted) return std::unexpected(deleted.error());
  return text_result(fmt::format("Memory '{}' deleted successfully", stored->name),
                     fmt::format("Memory '{}' (id: {}) has been deleted", stored->name, *id));
}

// The debug form of an optional text: None, or Some("...") with quotes and
// backslashes escaped.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // The backslash goes in before the character it escapes, so the text a"b comes out as
    // Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

// Success and message are written for every result; the optional parts appear only when set, so an
// empty list of memories gives an empty array and an unset one gives no key.
json::Json memory_tool_result_json(const MemoryToolResult& r) {
  Json out{{"success", r.success}, {"message", r.message}};
  if (r.content) {
    Json items = Json::array();
    for (const auto& item : *r.content) items.push_back({{"type", item.type}, {"text", item.text}});
    out["content"] = std::move(items);
  }
  if (r.memory) out["memory"] = entry_json(*r.memory);
  if (r.memories) {
    Json list = Json::array();
    for (const auto& e : *r.memories) list.push_back(entry_json(e));
    out["memories"] = std::move(list);
  }
  if (r.is_error) out["is_error"] = *r.is_error;
  return out;
}

// Takes the fields either nested under `operation` or flat at the root. A failure text comes back
// for a missing or unknown action as well as for a failed store or embedding call.
std::expected<MemoryToolResult, std::string> run_memory_manage_tool(const Json& arguments,
                                                                    const std::string& assistant_id,
                                                                    const EmbeddingKeys& keys) {
  const Json* operation = member(arguments, "operation");
  Json keys_list;
  // Logs the argument names without their values; arguments that are not an object are logged as
  // null keys.
  if (arguments.is_object()) {
    keys_list = Json::array();
    for (const auto& [key, value] : arguments.items()) keys_list.push_back(key);
  }
  log_storage("[Memory] zarvo_memory_manage called",
              {{"operation_action", operation ? json_or_null(member(*operation, "action")) : Json()},
               {"root_action", json_or_null(member(arguments, "action"))},
               {"params_keys", keys_list}});
  // Every field except the action is read from this one object. If `operation` is present but the
  // action stands at the root, name, content and id must still be inside `operation`.
  const Json& op = operation ? *operation : arguments;
  // The operation object's own `action` decides whenever it has the key.
  const Json* action = member(op, "action");
  // Looks at the root only when the key is missing from `operation`. An action of null or a number
  // inside it counts as present and ends in the error below.
  if (!action && operation) action = member(arguments, "action");
  if (!action || !action->is_string()) {
    return std::unexpected(std::string("Missing 'action' field (expected operation.action)"));
  }
  const auto& name = action->get_ref<const std::string&>();
  if (name == "create") return create(op, assistant_id, keys);
  if (name == "update") return update(op, assistant_id, keys);
  if (name == "delete") return remove(op, assistant_id);
  return std::unexpected("Unknown action: " + name);
}

std::vector<std::string> format_recall_lines(const std::vector<MemoryToolEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string score = e.similarity ? fmt::format(" (similarity: {:.2f})", *e.similarity) : std::string();
    lines.push_back(fmt::format("{}. [{}] {} (id: {}): {}{}", i + 1, e.category.value_or(""), e.name, e.id, e.content,
                                score));
  }
  return lines;
}

std::expected<MemoryToolResult, std::string> run_memory_recall_tool(const Json& arguments,
                                                                    const std::string& assistant_id,
                                                                    const EmbeddingKeys& keys) {
  auto query = text_member(arguments, "query");
  const Json* limit_arg = member(arguments, "limit");
  log_storage("[Memory] zarvo_memory_recall called",
              {{"query_preview", query ? Json(util::truncate_chars_with_ellipsis(*query, QUERY_PREVIEW_CHARS)) : Json()},
               {"limit", json_or_null(limit_arg)}});
  if (!query) return std::unexpected(std::string("Missing 'query' field"));
  // Only a plain non-negative integer counts; 2.0, -1 or "3" give the default.
  const bool plain_count = limit_arg && limit_arg->is_number_integer() &&
                           (limit_arg->is_number_unsigned() || limit_arg->get<std::int64_t>() >= 0);
  // Zero passes the test above and is handed on as zero; it does not turn into the default.
  const std::uint64_t limit = plain_count ? limit_arg->get<std::uint64_t>() : DEFAULT_RECALL_LIMIT;
  const auto category = text_member(arguments, "category");
  const auto memory_type = text_member(arguments, "memory_type");
  const Json* similarity_arg = member(arguments, "include_similarity");
  // Scores are shown unless the argument is a real boolean false; a text such as "false" leaves
  // them on.
  const bool include_similarity = similarity_arg && similarity_arg->is_boolean() ? similarity_arg->get<bool>() : true;
  const bool has_embedding = keys.openai || keys.plan;
  util::print_console_line(fmt::format("[Zarvo Memory] Searching memories: query='{}', limit={}, category={}, "
                                       "has_embedding={}",
                                       *query, limit, debug_optional(category), has_embedding));
  std::vector<MemoryToolEntry> entries;
  // The presence of a key alone picks the path. A failed embedding or vector search is returned as
  // a failure and does not fall back to the text search.
  if (has_embedding) {
    auto vector = mem::generate_memory_embedding(keys.openai, keys.plan, *query, keys.cancel);
    if (!vector) return std::unexpected(vector.error());
    mem::MemoryFilter filter{assistant_id, memory_type, category};
    auto hits = mem::search_memories_by_vector(*vector, limit, filter);
    if (!hits) return std::unexpected(hits.error());
    for (auto& hit : *hits) {
      // The hits are not used again, so their texts are moved out. Dropping the similarity here
      // removes it from both the numbered lines and the JSON, as both are built from these
      // entries.
      entries.push_back({std::move(hit.id), std::move(hit.name), std::move(hit.content), std::move(hit.memory_type),
                         std::move(hit.category), include_similarity ? hit.similarity : std::nullopt,
                         std::move(hit.created_at)});
    }
  } else {
    mem::SearchFilter filter;
    filter.query = *query;
    // The store's limit is 32-bit; no store holds more memories than that.
    filter.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
    filter.assistant_uuid = assistant_id;
    filter.category = category;
    filter.memory_type = memory_type;
    auto hits = mem::search_memories_text(filter);
    if (!hits) return std::unexpected(hits.error());
    for (auto& hit : *hits) entries.push_back(stored_entry(hit));
  }
  MemoryToolResult result;
  // Finding nothing is a success with an empty list, not an error.
  if (entries.empty()) {
    result = text_result(fmt::format("No memories found matching '{}'", *query),
                         fmt::format("No memories found matching '{}'", *query));
  } else {
    result = text_result(fmt::format("Found {} memories matching '{}'", entries.size(), *query),
                         fmt::format("Found {} memories:\n\n{}", entries.size(),
                                     fmt::join(format_recall_lines(entries), "\n\n")));
  }
  // Moved last, because the count and the lines above still read `entries`.
  result.memories = std::move(entries);
  return result;
}

void install_memory_tools() {
  // Wraps either tool function in a handler of the dispatch's shape. `run` is a plain function
  // pointer captured by copy, so the handlers stay valid after this function returns.
  auto adapt = [](auto run) {
    return [run](core::NativeToolInvocation& call) -> core::NativeToolResult {
      // The call's own keys only: a key of the process environment belongs to
      // no user and must not pay for, or see, their memories.
      const EmbeddingKeys keys{call.context.openai_api_key, call.context.openrouter_api_key, call.token};
      auto outcome = run(call.arguments, call.assistant_id.value_or(""), keys);
      // A failure text becomes the dispatch's error result, so the JSON form below is only built
      // for calls that produced a result.
      if (!outcome) return core::tool_error_result(call.call_id, call.tool_name, outcome.error());
      const bool is_error = outcome->is_error.value_or(false);
      return {call.call_id, call.tool_name, memory_tool_result_json(*outcome), is_error};
    };
  };
  core::set_native_tool_handler("zarvo_memory_manage", adapt(&run_memory_manage_tool));
  core::set_native_tool_handler("zarvo_memory_recall", adapt(&run_memory_recall_tool));
}

}  // namespace zarvo::commands::agent::zarvo_memory
