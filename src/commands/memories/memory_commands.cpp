/*
 * Answers the app's memory commands: each handler reads its arguments, stops if any were bad, and
 * hands the storage work to a blocking job whose result becomes the answer. Where an embedding is
 * needed, it is obtained before the job that writes or searches, so a failed embedding request
 * ends the command before that step. Handlers share no state of their own; what they need is moved
 * or captured into the job.
 */
#include "commands/memories/memory_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "commands/documents/database_init.h"
#include "commands/memories/memory_embedding.h"
#include "commands/memories/memory_store.h"
#include "commands/memories/vector_index.h"
#include "database/sqlite.h"
#include "framework/args.h"
#include "framework/blocking_command.h"
#include "framework/command_router.h"
#include "util/console.h"

namespace zarvo::commands::memories {

using framework::CommandResult;
using framework::Invocation;

namespace {

// Used only when a text query gives no limit; the search by a ready vector requires one.
constexpr std::uint64_t DEFAULT_VECTOR_LIMIT = 10;

// The memory commands report a failed job with the runtime's own description.
template <class F>
auto run_blocking(Invocation& call, F fn) -> decltype(fn()) {
  return framework::run_blocking_job(*call.app, std::move(fn), "");
}

// A command of one argument: `fn(input)` as one job, answered.
template <class Input, class F>
CommandResult blocking_with(Invocation& call, std::string_view key, F fn) {
  return framework::answer_blocking_with<Input>(call, key, std::move(fn), "");
}

using framework::answer;

void print_line(std::string_view line) { util::print_console_line(line); }

CommandResult create_memory_command(Invocation& call) {
  framework::ArgReader a(call);
  NewMemory memory;
  memory.name = a.required<std::string>("name");
  memory.content = a.required<std::string>("content");
  memory.memory_type = a.optional<std::string>("memoryType");
  memory.category = a.optional<std::string>("category");
  memory.assistant_uuid = a.optional<std::string>("assistantUuid");
  auto apikey = a.optional<std::string>("apikey");
  auto plan_key = a.optional<std::string>("aiPlanApiKey");
  // One check covers all the reads above, so it must come before any of the values are used.
  if (!a) return a.failure();
  // Logs only whether each key was given, never the key itself.
  print_line(fmt::format("🔵 [CREATE_MEMORY] Starting. Name: {}, OpenAI key: {}, AI plan key: {}", memory.name,
                         apikey.has_value(), plan_key.has_value()));
  // Without either key the memory is still inserted, just with no embedding set.
  if (apikey || plan_key) {
    print_line("🔵 [CREATE_MEMORY] Generating embedding...");
    auto vector = generate_memory_embedding(apikey, plan_key, memory.content);
    if (!vector) {
      // Returning here means no row is inserted for a memory whose embedding was asked for but
      // could not be made.
      print_line("❌ [CREATE_MEMORY] Embedding failed: " + vector.error());
      return framework::fail(vector.error());
    }
    print_line("✅ [CREATE_MEMORY] Embedding created successfully");
    memory.embedding = encode_embedding_blob(*vector);
  }
  // The memory is moved into the job, so it must not be used here afterwards.
  return answer(run_blocking(call, [memory = std::move(memory)] { return insert_memory(memory); }));
}

CommandResult update_memory_command(Invocation& call) {
  framework::ArgReader a(call);
  MemoryUpdate update;
  update.id = a.required<std::string>("id");
  update.name = a.required<std::string>("name");
  update.content = a.required<std::string>("content");
  // Required here, though creating a memory leaves it optional.
  update.memory_type = a.required<std::string>("memoryType");
  // An absent category becomes the default: the column may not be null.
  update.category = a.optional<std::string>("category").value_or(DEFAULT_CATEGORY);
  update.assistant_uuid = a.optional<std::string>("assistantUuid");
  auto apikey = a.optional<std::string>("apikey");
  auto plan_key = a.optional<std::string>("aiPlanApiKey");
  if (!a) return a.failure();
  // The vector is made from the new content, so it describes the text stored with it. With no key,
  // update.embedding stays as it was default-built.
  if (apikey || plan_key) {
    auto vector = generate_memory_embedding(apikey, plan_key, update.content);
    if (!vector) return framework::fail(vector.error());
    update.embedding = encode_embedding_blob(*vector);
  }
  return answer(run_blocking(call, [update = std::move(update)] { return update_memory_row(update); }));
}

CommandResult delete_memory_command(Invocation& call) {
  return blocking_with<std::string>(call, "id", [](const std::string& id) { return delete_memory_row(id); });
}

CommandResult get_memory_command(Invocation& call) {
  return blocking_with<std::string>(call, "id", [](const std::string& id) { return fetch_memory(id); });
}

CommandResult get_all_memories_command(Invocation& call) {
  framework::ArgReader a(call);
  // An absent filter is passed on as an empty optional, not as a filter with empty fields.
  auto filter = a.optional<MemoryFilter>("filter");
  if (!a) return a.failure();
  return answer(run_blocking(call, [filter] { return list_memories(filter); }));
}

CommandResult get_memories_by_type_and_category_command(Invocation& call) {
  framework::ArgReader a(call);
  // Takes the same criteria as separate arguments and builds the filter itself, so the listing is
  // shared with the command above. A filter is always passed here, even when no argument was
  // given.
  MemoryFilter filter;
  filter.memory_type = a.optional<std::string>("memoryType");
  filter.category = a.optional<std::string>("category");
  filter.assistant_uuid = a.optional<std::string>("assistantUuid");
  if (!a) return a.failure();
  return answer(run_blocking(call, [filter] { return list_memories(filter); }));
}

CommandResult search_memories_by_text_command(Invocation& call) {
  return blocking_with<SearchFilter>(
      call, "filter", [](const SearchFilter& filter) {
        return search_memories_text(filter);
      });
}

CommandResult init_memories_database_command(Invocation& call) {
  return answer(documents::init_memories_database(*call.app));
}

// Common last step of both vector searches: one arrives with a vector made from text, the other
// with the caller's own. The job owns the query and filter.
CommandResult run_vector_search(Invocation& call, EmbeddingVector query, std::uint64_t limit,
                                std::optional<MemoryFilter> filter) {
  return answer(run_blocking(
      call,
      [query = std::move(query), limit, filter = std::move(filter)]() -> TextResult<std::vector<MemorySearchResult>> {
        return search_memories_by_vector(query, limit, filter);
      }));
}

CommandResult search_memories_command(Invocation& call) {
  framework::ArgReader a(call);
  auto query = a.required<std::string>("query");
  auto apikey = a.required<std::string>("apikey");
  auto limit = a.optional<std::uint64_t>("limit");
  auto filter = a.optional<MemoryFilter>("filter");
  if (!a) return a.failure();
  // The query text is embedded first, and the search then compares vectors, not words. Unlike
  // creating a memory, this needs the OpenAI key.
  auto vector = request_openai_embedding(apikey, query);
  if (!vector) return framework::fail(vector.error());
  return run_vector_search(call, std::move(*vector), limit.value_or(DEFAULT_VECTOR_LIMIT), std::move(filter));
}

CommandResult search_memories_by_vector_command(Invocation& call) {
  framework::ArgReader a(call);
  auto query = a.required<EmbeddingVector>("queryVector");
  auto limit = a.required<std::uint64_t>("limit");
  auto filter = a.optional<MemoryFilter>("filter");
  if (!a) return a.failure();
  return run_vector_search(call, std::move(query), limit, std::move(filter));
}

// Handles items one by one in the order given, each with its own jobs. The first error ends the
// import and is the whole answer, so records written before it are not reported.
CommandResult import_memories_command(Invocation& call) {
  framework::ArgReader a(call);
  auto items = a.required<std::vector<ImportMemoryData>>("memoriesData");
  auto apikey = a.required<std::string>("apikey");
  bool overwrite = a.optional<bool>("overwriteExisting").value_or(false);
  if (!a) return a.failure();
  std::vector<MemoryRecord> written;
  std::int32_t skipped = 0;
  for (const ImportMemoryData& item : items) {
    // Asked before the embedding request, so a skipped item costs no call to the service.
    auto exists = run_blocking(call, [uuid = item.uuid] { return memory_exists(uuid); });
    if (!exists) return framework::fail(exists.error());
    if (*exists && !overwrite) {
      print_line("Skipping existing memory: " + item.name);
      ++skipped;
      continue;
    }
    auto vector = request_openai_embedding(apikey, item.content);
    if (!vector) return framework::fail(vector.error());
    // Capturing by reference is sound because run_blocking hands back the finished result before
    // the loop moves on, while item and vector are still alive.
    auto record = run_blocking(call, [&item, &vector, existed = *exists, overwrite] {
      // Passes on the earlier answer about existence. It can be true here only when overwrite is
      // true, since other existing items were skipped above.
      return write_imported_memory(item, *vector, existed, overwrite);
    });
    if (!record) return framework::fail(record.error());
    written.push_back(std::move(*record));
  }
  // Skips appear only on the console: for 5 items of which 2 exist, without overwriting, it prints
  // 3 imported and 2 skipped, and the answer holds just the 3 written records.
  if (skipped > 0) {
    print_line(fmt::format("Import completed: {} imported, {} skipped (already existed)", written.size(), skipped));
  }
  return framework::ok_value(written);
}

}  // namespace

// The commands registered through set_outsider_handler are exactly those that may request an
// embedding; the rest use set_handler. A command that starts or stops making such requests should
// be looked at here too.
void register_memory_commands(framework::CommandRouter& router) {
  router.set_outsider_handler("create_memory", create_memory_command);
  router.set_outsider_handler("update_memory", update_memory_command);
  router.set_handler("delete_memory", delete_memory_command);
  router.set_handler("get_memory", get_memory_command);
  router.set_handler("get_all_memories", get_all_memories_command);
  router.set_handler("get_memories_by_type_and_category", get_memories_by_type_and_category_command);
  router.set_handler("search_memories_by_text", search_memories_by_text_command);
  router.set_handler("init_memories_database", init_memories_database_command);
  router.set_outsider_handler("search_memories", search_memories_command);
  router.set_handler("search_memories_by_vector", search_memories_by_vector_command);
  router.set_outsider_handler("import_memories", import_memories_command);
}

}  // namespace zarvo::commands::memories
