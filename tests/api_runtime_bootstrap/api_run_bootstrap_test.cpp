/*
 * Sends chat request bodies through read_chat_request and prepare_api_run over a temporary data
 * folder, then compares the chosen assistant, snippet, model, connection and conversation, or the
 * exact error text. The fixture opens the database and writes three JSON stores into that folder
 * before a test body runs, so a test may delete a store without affecting another. Model reference
 * parsing is checked from a table and needs no stored data. The last test passes prepared runs to
 * bootstrap_api_runtime and compares the dumped JSON.
 */
#include "api/runtime_bootstrap/api_run_bootstrap.h"

#include <fstream>

#include <gtest/gtest.h>

#include "database/app_database.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

class ApiBootstrapTest : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, hence
  // EXPECT here.
  ApiBootstrapTest() {
    auto opened = database::open_app_db(dir_.path());
    EXPECT_TRUE(opened) << opened.error().text();
    write(ASSISTANTS_STORE, R"({"state":{
      "research-bot":{"uuid":"research-bot","name":"Research Bot","model":"claude-sonnet","prompt":"p"},
      "zarvo":{"uuid":"zarvo","name":"Zarvo","model":"gpt-4.1","prompt":"p"},
      "acp":{"uuid":"acp","name":"Remote","model":"gpt-4.1","prompt":"p","acp":{"enabled":true}}}})");
    // The spaces around gpt-4o are deliberate, for the trimming check. s1 has no userInvocable
    // flag and is still accepted, so a missing flag counts as invocable.
    write(SNIPPETS_STORE, R"({"state":{
      "s1":{"uuid":"s1","name":"Review","model":" gpt-4o ","metadata":{"skillCommandName":"code-review"}},
      "s2":{"uuid":"s2","name":"Hidden","metadata":{"skillCommandName":"hidden","userInvocable":false}}}})");
    write(CUSTOM_CONNECTIONS_STORE,
          R"({"state":[{"id":"c1","name":"My Local LLM","url":"http://127.0.0.1:1","models":[{"value":"Qwen2.5:7b"}]}]})");
  }
  void write(std::string_view name, std::string_view text) { std::ofstream(dir_.path() / name) << text; }
  // Fills in a message when the body has none, so a test names just the fields it is about.
  std::expected<ApiRunBootstrap, std::string> prepare(json::Json body, std::optional<std::string> conversation = {}) {
    if (!body.contains("message")) body["message"] = "hi";
    auto request = read_chat_request(body);
    EXPECT_TRUE(request) << request.error();
    return prepare_api_run(dir_.path(), *request, conversation);
  }

  testing::TempDir dir_;
};

TEST_F(ApiBootstrapTest, ChoosesTheAssistantAndRefusesAnUnknownOne) {
  // The id matches after trimming and without regard to case; the next request matches by display
  // name instead. The three spellings agent_id, assistantId and agentId all reach the same field.
  auto by_key = prepare({{"agent_id", " Research-Bot "}});
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(by_key->assistant.uuid, "research-bot");
  auto by_name = prepare({{"assistantId", "research bot"}});
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->assistant.uuid, "research-bot");
  auto fallback = prepare(json::Json::object());
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->assistant.uuid, "zarvo");

  auto unknown = prepare({{"agentId", "nobody"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "agent `nobody` not found for the HTTP API");
  EXPECT_EQ(prepare({{"agentId", "acp"}}).error(), "ACP assistants are not supported by the native HTTP runtime path.");
}

TEST_F(ApiBootstrapTest, SnippetsModelsAndErrors) {
  auto skill = prepare({{"agentId", "zarvo"}, {"snippetId", "CODE-REVIEW"}});
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(skill->snippet->uuid, "s1");
  // The zarvo assistant has gpt-4.1, so this result also shows that the snippet's model wins over
  // the assistant's.
  EXPECT_EQ(skill->model.model_ref, "openai:gpt-4o") << "the snippet's model, trimmed";
  EXPECT_EQ(prepare({{"snippetId", "hidden"}}).error(), "snippet or skill `hidden` is hidden from direct invocation");
  EXPECT_EQ(prepare({{"snippetId", "none"}}).error(), "snippet or skill not found for API request: none");
  EXPECT_EQ(prepare({{"model", "meta:llama-3"}}).error(), "failed to infer provider for model meta:llama-3");
  // The reference holds the connection's name in lower case with dashes, "My Local LLM" becoming
  // my-local-llm, then the model value in lower case.
  auto custom = prepare({{"model", "custom-connection-my-local-llm-model-qwen2.5:7b"}});
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->connection->id, "c1");
  EXPECT_EQ(prepare({{"model", "openrouter:some/model"}}).error(),
            "failed to resolve custom connection for model some/model");

  // A store file that does not exist reads as an empty store: the error is the one for an unknown
  // id.
  std::filesystem::remove(dir_.path() / SNIPPETS_STORE);
  EXPECT_EQ(prepare({{"snippetId", "s1"}}).error(), "snippet or skill not found for API request: s1");
  std::filesystem::remove(dir_.path() / ASSISTANTS_STORE);
  EXPECT_EQ(prepare(json::Json::object()).error(), "No assistants are available for the HTTP API.");
}

TEST(ApiModelRefs, InferredProviders) {
  struct Case {
    std::string text;
    std::string ref;  // empty: failure
  };
  // A prefix before the colon is lowered, but an inferred name keeps its case. "gemini:" passes
  // with nothing after the colon.
  const Case cases[] = {
      {"OpenAI:gpt-4.1", "openai:gpt-4.1"},     {"Claude-Sonnet", "anthropic:Claude-Sonnet"},
      {"openai/gpt-oss-120b", "groq:openai/gpt-oss-120b"}, {"openai/gpt-oss-20b", ""},
      {"x", ""},                                  {"o3-mini", "openai:o3-mini"},
      {"xai/grok", "xai:xai/grok"},               {"gemini:", "gemini:"},
  };
  for (const auto& c : cases) {
    auto r = parse_api_model_ref(c.text);
    if (c.ref.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "failed to infer provider for model " + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->model_ref, c.ref);
    }
  }
}

TEST_F(ApiBootstrapTest, ConversationsAndTheSeed) {
  // An unknown conversation id is not an error; the run gets a new id.
  auto first = prepare({{"temperature", 0.5}, {"maxTokens", 0}, {"mcp_mode", false}, {"onlineMode", true}}, "missing");
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(first->conversation_id, "missing");
  auto again = prepare(json::Json::object(), " " + first->conversation_id + " ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->conversation_id, first->conversation_id);

  // A maxTokens of 0 is left out, while an explicit false for mcp_mode is kept.
  EXPECT_EQ(json::dump(bootstrap_api_runtime(*first)),
            R"({"assistant":{"id":"zarvo"},"model":{"id":"gpt-4.1","provider":"openai","snapshotId":"openai:gpt-4.1"},"modelSettings":{"temperature":0.5},"modes":{"mcpTools":false},"schemaVersion":1,"webSearch":{"enabled":true}})");
  // Settings belong to one request: the same conversation, asked again without them, shows none.
  EXPECT_EQ(json::dump(bootstrap_api_runtime(*again)),
            R"({"assistant":{"id":"zarvo"},"model":{"id":"gpt-4.1","provider":"openai","snapshotId":"openai:gpt-4.1"},"schemaVersion":1})");
}

}  // namespace
}  // namespace zarvo::api
