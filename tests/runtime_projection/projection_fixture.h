/*
 * Declares the seeding vocabulary that the seed functions and tests build on. A test seeds rows
 * through ProjectionTest, then sends a command with call() and looks at the result; text() reads a
 * single value back from the database. Times are passed as second offsets and become stamps
 * through at().
 */
#pragma once
// A real application database in a temporary folder with the runtime schema,
// the application with every command registered, and short helpers that seed
// threads: conversations, older messages, runs, output items, tool
// executions, waits, attempts and events, all at fixed times.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.h"
#include "support/runtime_app_fixture.h"

namespace zarvo::runtime::projection::testing {

using json::Json;

// "2026-01-01T00:MM:SS+00:00" for `second`.
std::string at(int second);

// Kept an aggregate so that seeds can name just the fields they change. Designated initializers
// must follow declaration order, so moving a field breaks the seeds that use it.
struct RunSeed {
  std::string id;
  std::string thread;
  std::string status = "completed";
  std::optional<std::string> parent = std::nullopt;
  std::optional<std::string> root = std::nullopt;
  // Only the id is stored; the message itself has to be seeded separately with item().
  std::optional<std::string> initiating_message = std::nullopt;
  // When false, thread_id is NULL while conversation_id still holds the thread, as for the child
  // run in seed_children.
  bool thread_id_set = true;
  int created = 0;
  // Not derived from created, so a run created after second 10 needs its own value.
  int updated = 10;
  std::optional<int> completed = std::nullopt;
  std::int64_t turn_count = 1;
  // A seed that sets config replaces this object whole; nothing is merged in.
  Json config = Json{{"assistantName", "Analyst"}, {"model", "openai:gpt-x"}, {"providerKind", "openai"}};
  std::optional<Json> result = std::nullopt;
  std::optional<Json> error = std::nullopt;
  std::optional<std::string> agent = std::nullopt;
};

// The helpers are public because the seed functions are free functions that receive the fixture by
// reference.
class ProjectionTest : public zarvo::testing::RuntimeAppTest {
 public:
  void conversation(const std::string& id, const std::string& name, int updated = 0, bool favorite = false,
                    std::optional<std::string> parent = std::nullopt);
  void legacy_message(const std::string& id, const std::string& conversation, const std::string& role,
                      const std::string& content, int created, std::optional<std::string> files = std::nullopt);
  void run(const RunSeed& seed);
  void item(const std::string& id, const std::string& run, const std::string& role, const Json& content, int created,
            std::int64_t sequence, std::optional<Json> provider_payload = std::nullopt);
  void tool(const std::string& id, const std::string& run, const std::string& name, const std::string& status,
            int created, std::optional<std::string> call_id = std::nullopt, std::optional<Json> args = std::nullopt,
            std::optional<Json> outcome = std::nullopt, std::int64_t turn = 1);
  void wait(const std::string& id, const std::string& run, const std::string& kind, int created,
            std::optional<std::string> source_execution = std::nullopt,
            std::optional<std::string> description = std::nullopt, std::optional<std::string> target_run = std::nullopt,
            Json payload = Json::object(), const std::string& status = "pending");
  void attempt(const std::string& id, const std::string& run, int started, std::optional<int> finished,
               std::int64_t input_tokens, std::int64_t output_tokens);
  void event(const std::string& run, const std::string& type, const Json& payload, int created);
  void exec(const std::string& sql);
  std::string text(const std::string& sql);

  // Calls a command through the router as the page would.
  framework::CommandResult call(const std::string& command, const Json& args);

  // Base classes are built before members, so dir_ already has its path here. The variable is set
  // when the fixture is constructed, ahead of SetUp(), and stays through the repeated TearDown()
  // and SetUp() calls of the golden cases.
  zarvo::testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path().string()};
};

}  // namespace zarvo::runtime::projection::testing
