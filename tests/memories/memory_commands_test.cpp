// The memory commands through the router, with the embedding providers as a
// loopback fake (OpenAI's base is set directly, OpenRouter's through its
// environment variable).
#include <gtest/gtest.h>


#include "commands/memories/embedding_blob.h"
#include "commands/memories/memory_commands.h"
#include "framework/application.h"
#include "memory_fixture.h"
#include "support/app_dispatch.h"
#include "support/fake_http_server.h"

namespace zarvo::commands::memories {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

constexpr const char* COMMANDS[] = {"create_memory",       "update_memory",   "delete_memory",
                                    "get_memory",          "get_all_memories", "get_memories_by_type_and_category",
                                    "search_memories_by_text", "init_memories_database", "search_memories",
                                    "search_memories_by_vector", "import_memories"};

class MemoryCommands : public MemoryDb {
 protected:
  // Only openrouter is set here; openai has its own initializer. Both read server.base_url(),
  // which works because members are built in declaration order, not in the order of this list.
  MemoryCommands() : openrouter("ZARVO_OPENROUTER_BASE_URL", server.base_url()) {
    testing::declare_main_window_commands(app, COMMANDS);
    register_memory_commands(app.router());
  }

  // {"ok": value} or {"error": text}.
  Json call(const std::string& command, Json args) {
    return testing::ok_or_error(testing::dispatch_command(app, command, std::move(args)).get());
  }

  // The vector is spliced in as JSON text, so "[3]" gives a one-float embedding and the caller
  // controls the exact numbers.
  static ScriptedResponse openai_vector(const std::string& vector) {
    return ScriptedResponse::json(200, R"({"data":[{"embedding":)" + vector +
                                           R"(,"index":0}],"usage":{"prompt_tokens":1,"total_tokens":1}})");
  }

  // Must stay the first of these members: both environment overrides take its address, and app
  // comes last so that it is built with them in place and destroyed before them.
  FakeHttpServer server;
  testing::ScopedEnv openai{"ZARVO_OPENAI_BASE_URL", server.base_url()};
  testing::ScopedEnv openrouter;
  framework::Application app{framework::AppConfig{"test.memories", "Zarvo", "0"}, 2, 2};
};

TEST_F(MemoryCommands, CreateWithOpenAIKeyStoresTheVector) {
  server.on("/v1/embeddings", openai_vector("[1.0, 0.5]"));
  // Both keys are given, and apikey wins: the request goes to the OpenAI path with "Bearer sk",
  // not to OpenRouter with the plan key.
  auto created = call("create_memory", {{"name", "N"}, {"content", "text"}, {"apikey", "sk"}, {"aiPlanApiKey", "p"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  // The blob comes back as a byte array, each float little-endian: 1.0 is 0x3F800000, so
  // 0,0,128,63, and 0.5 is 0x3F000000, so 0,0,0,63.
  EXPECT_EQ(created["ok"]["embedding"], Json::parse("[0,0,128,63,0,0,0,63]"));
  auto request = server.last_request();
  EXPECT_EQ(request.path, "/v1/embeddings");
  EXPECT_EQ(request.header("authorization"), "Bearer sk");
  EXPECT_EQ(request.json_body()["model"], "text-embedding-3-small");
  EXPECT_EQ(request.json_body()["input"], "text");

  auto hits = call("search_memories_by_vector", {{"queryVector", {2, 1}}, {"limit", 5}});
  ASSERT_EQ(hits["ok"].size(), 1u) << hits.dump();
  // The query (2,1) is the stored (1,0.5) doubled. The dot product is 2.5 and the norms multiply
  // to sqrt(5 * 1.25) = 2.5, so the cosine is 1.
  EXPECT_DOUBLE_EQ(hits["ok"][0]["similarity"].get<double>(), 1.0);
  EXPECT_FALSE(hits["ok"][0].contains("embedding"));

  // The vector search has no default limit, unlike search_memories, so leaving it out is an
  // argument error.
  EXPECT_EQ(call("search_memories_by_vector", {{"queryVector", {2, 1}}})["error"],
            "invalid args `limit` for command `search_memories_by_vector`: command search_memories_by_vector "
            "missing required key limit");
}

TEST_F(MemoryCommands, CreateWithoutKeysSendsNothing) {
  auto created = call("create_memory", {{"name", "N"}, {"content", "text"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_TRUE(created["ok"]["embedding"].is_null());
  // Without a key the memory is still saved, with a null embedding and no network traffic.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(MemoryCommands, OpenRouterPlanKeyAndItsFailures) {
  struct Case {
    ScriptedResponse response;
    std::string expected;  // "" for success
  } cases[] = {
      {ScriptedResponse::json(200, R"({"data":[{"embedding":[1,2.5]}]})"), ""},
      {ScriptedResponse::json(200, R"({"data":[]})"), "Invalid OpenRouter embedding response structure"},
      {ScriptedResponse::json(200, R"({"data":[{"embedding":[1,"x"]}]})"), "Failed to parse embedding vector: "},
      {ScriptedResponse::text(429, "text/plain", "slow down"),
       "OpenRouter embedding API error 429 Too Many Requests: slow down"},
      {ScriptedResponse::text(200, "text/plain", "not json"), "Failed to parse OpenRouter response: "},
  };
  for (auto& c : cases) {
    // One scripted answer is queued per round, so each create meets the response of its own case.
    server.enqueue("/api/v1/embeddings", c.response);
    auto created = call("create_memory", {{"name", "N"}, {"content", "text"}, {"aiPlanApiKey", "plan"}});
    if (c.expected.empty()) {
      ASSERT_TRUE(created.contains("ok")) << created.dump();
      // 2.5 is 0x40200000, stored low byte first as 0,0,32,64.
      EXPECT_EQ(created["ok"]["embedding"], Json::parse("[0,0,128,63,0,0,32,64]"));
      auto body = server.last_request().json_body();
      EXPECT_EQ(body, (Json{{"model", "openai/text-embedding-3-small"}, {"input", "text"}}));
      EXPECT_EQ(server.last_request().header("authorization"), "Bearer plan");
    } else {
      ASSERT_TRUE(created.contains("error")) << created.dump();
      // Only the start is compared, because the parse failures go on with detail from the parser.
      EXPECT_TRUE(created["error"].get<std::string>().starts_with(c.expected)) << created["error"];
    }
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "1");  // failed embeddings write nothing
}

TEST_F(MemoryCommands, UpdateReplacesOrDropsTheEmbedding) {
  auto created = call("create_memory", {{"name", "N"}, {"content", "a"}});
  std::string id = created["ok"]["id"];
  server.on("/v1/embeddings", openai_vector("[3]"));
  auto updated = call("update_memory", {{"id", id}, {"name", "N"}, {"content", "b"}, {"memoryType", "t"}, {"apikey", "k"}});
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  // The update gave no category, and falls back to the default instead of failing.
  EXPECT_EQ(updated["ok"]["category"], "misc");
  // One float takes four bytes.
  EXPECT_EQ(text("SELECT length(embedding) FROM memories"), "4");
  // Without a key there is no new vector, and the old one is dropped rather than kept, even though
  // the content is the same as before.
  call("update_memory", {{"id", id}, {"name", "N"}, {"content", "b"}, {"memoryType", "t"}});
  EXPECT_EQ(text("SELECT embedding IS NULL FROM memories"), "1");
  auto unknown = call("update_memory", {{"id", "x"}, {"name", "N"}, {"content", "b"}, {"memoryType", "t"}, {"apikey", "k"}});
  EXPECT_EQ(unknown["error"], "No memory found with id: x");
  // The keyless create and the keyless update sent nothing; the two requests are the first update
  // and the one for the unknown id.
  EXPECT_EQ(server.request_count(), 2u);  // the embedding is asked for before the row is looked up
}

TEST_F(MemoryCommands, ImportSkipsOrOverwritesAndStopsAtTheFirstFailure) {
  // The embedding field holds a plain string to show that import does not take vectors from the
  // data; it asks the provider for them.
  Json item{{"uuid", "u1"},           {"name", "one"},          {"content", "c1"},
            {"memory_type", ""},      {"category", "cat"},      {"created_at", "2024-01-01T00:00:00+00:00"},
            {"updated_at", "2024-01-02T00:00:00+00:00"}, {"embedding", "ignored"}};
  server.on("/v1/embeddings", openai_vector("[1,2]"));
  auto first = call("import_memories", {{"memoriesData", {item}}, {"apikey", "k"}});
  ASSERT_EQ(first["ok"].size(), 1u) << first.dump();
  // Two floats of four bytes, which is the provider's [1,2] and not the item's own field.
  EXPECT_EQ(first["ok"][0]["embedding"].size(), 8u);
  EXPECT_TRUE(first["ok"][0]["assistant_uuid"].is_null());

  auto skipped = call("import_memories", {{"memoriesData", {item}}, {"apikey", "k"}});
  EXPECT_EQ(skipped["ok"], Json::array());
  // The count stays at one: an existing uuid is skipped before its embedding is requested, so
  // importing the same data again costs no provider call.
  EXPECT_EQ(server.request_count(), 1u);

  item["name"] = "renamed";
  item["updated_at"] = "2025-01-01T00:00:00+00:00";
  auto overwritten = call("import_memories", {{"memoriesData", {item}}, {"apikey", "k"}, {"overwriteExisting", true}});
  ASSERT_EQ(overwritten["ok"].size(), 1u) << overwritten.dump();
  // The timestamps are those of the imported item; an overwrite does not stamp the current time as
  // update_memory does.
  EXPECT_EQ(text("SELECT name || '|' || created_at || '|' || updated_at FROM memories"),
            "renamed|2024-01-01T00:00:00+00:00|2025-01-01T00:00:00+00:00");

  Json second = item, third = item;
  second["uuid"] = "u2";
  third["uuid"] = "u3";
  // Replaces the earlier answer with a 200 whose body has no vector, so the embedding of u2 fails.
  server.on("/v1/embeddings", ScriptedResponse::json(200, R"({"nothing":1})"));
  auto failed = call("import_memories", {{"memoriesData", {second, third}}, {"apikey", "k"}});
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // Only u1 remains: u2 was not written without its vector, and u3 was not written after the
  // failure.
  EXPECT_EQ(text("SELECT COUNT(*) FROM memories"), "1");

  Json missing = item;
  missing.erase("content");
  auto bad = call("import_memories", {{"memoriesData", {missing}}, {"apikey", "k"}});
  EXPECT_NE(bad["error"].get<std::string>().find("missing field `content`"), std::string::npos) << bad.dump();
}

TEST_F(MemoryCommands, SearchMemoriesEmbedsTheQueryAndDefaultsToTen) {
  // Against the query [0,1], the vector (1,i) scores i / sqrt(1 + i*i), which grows with i: 0 for
  // row 0, about 0.707 for row 1 and about 0.996 for row 11. Row 11 must therefore lead, and
  // twelve rows are enough to show the cut at ten.
  for (int i = 0; i < 12; ++i) {
    db.execute("INSERT INTO memories (uuid, name, content, embedding, created_at, updated_at) VALUES (?1, ?1, 'c', ?2, 't', 't')",
               std::to_string(i), encode_embedding_blob(std::vector<float>{1, static_cast<float>(i)}));
  }
  server.on("/v1/embeddings", openai_vector("[0, 1]"));
  // A null filter field is accepted and does not narrow the result.
  auto hits = call("search_memories", {{"query", "q"}, {"apikey", "k"}, {"filter", {{"memory_type", nullptr}}}});
  ASSERT_EQ(hits["ok"].size(), 10u) << hits.dump();
  EXPECT_EQ(hits["ok"][0]["id"], "11");
  server.on("/v1/embeddings", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
  // A provider failure must reach the caller as an error, not as an empty list of hits.
  EXPECT_TRUE(call("search_memories", {{"query", "q"}, {"apikey", "k"}}).contains("error"));
}

}  // namespace
}  // namespace zarvo::commands::memories
