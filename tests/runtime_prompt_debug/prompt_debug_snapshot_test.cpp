// The prompt debug record: sizes by role and kind, layers and their hashes,
// tools, web search and the compression summary.
#include <gtest/gtest.h>

#include "runtime/prompt_debug/prompt_debug_snapshot.h"
#include "util/blake3.h"

namespace zarvo::runtime::prompt_debug {
namespace {

using providers::ChatMessage;
using providers::ChatRole;
using providers::TextPart;

// The hash expected for a layer that got no text. It is written out instead of computed with
// util::blake3_hex, so a change in the hash function fails here, while the checks that call
// blake3_hex would move along with it.
const std::string EMPTY_HASH = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Wraps one string as a message with a single text part, so a message's size in these tests is
// just the string's length.
ChatMessage text_message(ChatRole role, std::string text) { return {role, {TextPart{std::move(text), std::nullopt}}}; }

// A system message inside call.messages is not the same as call.system_prompt. Its three bytes
// count in systemChars, yet systemHash stays at the empty hash because the prompt field is unset,
// and the text is hashed with the history.
TEST(PromptDebugSnapshotTest, ABareCallHasEmptyLayersAndNoCompression) {
  providers::ProviderCallConfig call;
  call.model = "gpt-test";
  call.request_id = "req_1";
  call.messages = {text_message(ChatRole::System, "sys"), text_message(ChatRole::User, "héé")};
  auto record = build_prompt_debug_snapshot(5, call, nullptr);
  EXPECT_EQ(record["provider"], "Custom");
  EXPECT_EQ(record["stream"], true);
  EXPECT_EQ(record["systemChars"], 3);
  // In UTF-8 the h takes one byte and each é two, so 1 + 2 + 2 = 5.
  EXPECT_EQ(record["userMessageChars"], 5);  // bytes, not characters
  EXPECT_EQ(record["toolSchemaChars"], 0);
  EXPECT_EQ(record["toolCount"], 0);
  EXPECT_EQ(record["toolNames"], json::Json::array());
  EXPECT_EQ(record["cacheLayers"]["toolsHash"], EMPTY_HASH);
  EXPECT_EQ(record["cacheLayers"]["systemHash"], EMPTY_HASH);
  // Neither message carries a layer marker, so both land in the historical layer, in call order
  // and joined by a blank line before hashing.
  EXPECT_EQ(record["cacheLayers"]["historicalMessagesHash"], util::blake3_hex("sys\n\nhéé"));
  // The null state passed above yields this one key. The whole object is compared, so an extra key
  // would fail too.
  EXPECT_EQ(record["compression"], (json::Json{{"applied", false}}));
  EXPECT_EQ(record["webSearchMode"], nullptr);
}

TEST(PromptDebugSnapshotTest, PartsCountOnceByRoleAndByKind) {
  providers::ProviderCallConfig call;
  call.system_prompt = "instructions";
  providers::ToolCallPart tool_call{"c1", "search", json::Json{{"q", "x"}}, std::nullopt};
  providers::ToolResultPart tool_result{"c1", "search", json::Json{{"b", 1}, {"a", 2}}, false, std::nullopt};
  // Tool parts are measured by the length of their JSON text, without a type key and without the
  // optional field left as nullopt. The literals spell that text out, so adding a key to the
  // measured form changes the expected size.
  const auto call_size = std::string(R"({"tool_call_id":"c1","toolName":"search","input":{"q":"x"}})").size();
  const auto result_size =
      std::string(R"({"tool_call_id":"c1","toolName":"search","output":{"a":2,"b":1},"isError":false})").size();
  call.messages = {
      {ChatRole::Assistant, {TextPart{"0123456789", std::nullopt}, tool_call}},
      {ChatRole::Tool, {tool_result}},
      {ChatRole::User, {tool_result, providers::ImagePart{"u", "image/png", std::nullopt},
                        providers::ThinkingPart{"hmm", std::nullopt}}},
  };
  auto record = build_prompt_debug_snapshot(0, call, nullptr);
  EXPECT_EQ(record["systemChars"], 12);
  EXPECT_EQ(record["assistantHistoryChars"], 10 + call_size);
  EXPECT_EQ(record["toolCallChars"], call_size);
  EXPECT_EQ(record["toolResultChars"], 2 * result_size);  // the tool message once, the user's result once
  // The user message sums its three parts: the tool result's JSON, 10 for the image, which equals
  // the one byte of "u" plus the nine of "image/png", and 3 for "hmm".
  EXPECT_EQ(record["userMessageChars"], result_size + 10 + 3);
  EXPECT_EQ(record["imagePartCount"], 1);
  EXPECT_EQ(record["thinkingChars"], 3);
  // Here the text comes from call.system_prompt, and that is what fills the system layer, unlike a
  // system message in the list.
  EXPECT_EQ(record["cacheLayers"]["systemHash"], util::blake3_hex("instructions"));
}

TEST(PromptDebugSnapshotTest, MessagesFallIntoLayersByRoleAndMarker) {
  providers::ProviderCallConfig call;
  // The kind marker appears twice within this one message, and the expected count is 2, so
  // occurrences are counted, not messages.
  const std::string stable =
      "<stable_thread_context>kind=\"mcp_binding_contract\" kind=\"mcp_binding_contract\"<stable_thread_context>";
  const std::string memory = "<thread_observations count=\"1\">x</thread_observations>";
  call.messages = {
      text_message(ChatRole::RuntimeContext, stable),
      text_message(ChatRole::RuntimeContext, memory),
      text_message(ChatRole::User, "about _observations"),
      text_message(ChatRole::Assistant, "<current_user_context>now"),
  };
  auto record = build_prompt_debug_snapshot(1, call, nullptr);
  const auto& layers = record["cacheLayers"];
  EXPECT_EQ(layers["stableThreadContextChars"], stable.size());
  EXPECT_EQ(layers["mcpBindingContractCount"], 2);
  EXPECT_EQ(record["mcpBindingContractCount"], 2);
  EXPECT_EQ(layers["compressionMemoryHash"], util::blake3_hex(memory));
  // The words "_observations" without the opening tag do not make a message compression memory, so
  // this user text stays in the history.
  EXPECT_EQ(layers["historicalMessagesHash"], util::blake3_hex("about _observations"));
  // The marker decides here, not the role: the message is an assistant one and still goes to the
  // current turn layer instead of the history.
  EXPECT_EQ(layers["currentTurnContextHash"], util::blake3_hex("<current_user_context>now"));
}

TEST(PromptDebugSnapshotTest, ToolsWebSearchAndCompressionAreSummarised) {
  providers::ProviderCallConfig call;
  providers::Tool named;
  named.function = {" read_file ", "reads", json::Json{{"type", "object"}}};
  named.server_id = "zarvo";
  named.trusted = true;
  // A tool whose name is blank after trimming still counts in toolCount and in the hashed schema
  // text, but is left out of toolNames.
  providers::Tool blank;
  blank.function = {"  ", "", json::Json::object()};
  call.tools = std::vector{named, blank};
  providers::ModelSettings settings;
  settings.web_search_enabled = true;
  settings.web_search_mode = "Native";
  call.options = settings;
  // The state is present but has no observations and no reflection, so applied stays false while
  // the scope and the live tail counts are still reported.
  compression::CompressionState state;
  state.scope_kind = "thread";
  state.scope_ref = "t1";
  state.live_tail_item_count = 3;
  auto record = build_prompt_debug_snapshot(2, call, &state);
  // Key order and spacing matter, since toolsHash is taken over exactly this text. Names keep
  // their surrounding spaces here, though toolNames trims them, and an unset server id is written
  // as null.
  const std::string tools =
      R"([{"type":"function","function":{"name":" read_file ","description":"reads","parameters":{"type":"object"}},)"
      R"("serverId":"zarvo","trusted":true},{"type":"function","function":{"name":"  ","description":"",)"
      R"("parameters":{}},"serverId":null,"trusted":false}])";
  EXPECT_EQ(tools_json_text(*call.tools), tools);
  EXPECT_EQ(record["toolSchemaChars"], tools.size());
  EXPECT_EQ(record["cacheLayers"]["toolsHash"], util::blake3_hex(tools));
  EXPECT_EQ(record["toolCount"], 2);
  EXPECT_EQ(record["toolNames"], json::Json::array({"read_file"}));
  // Web search is enabled with mode "Native", yet this flag is false for this call, while
  // webSearchMode repeats the setting as written.
  EXPECT_EQ(record["nativeWebSearchEnabled"], false);
  EXPECT_EQ(record["webSearchMode"], "Native");
  EXPECT_EQ(record["compression"],
            (json::Json{{"applied", false}, {"scopeKind", "thread"}, {"scopeRef", "t1"}, {"observationCount", 0},
                        {"hasReflection", false}, {"lastObservedOutputSequence", nullptr},
                        {"liveTailMessageCount", 0}, {"liveTailItemCount", 3}}));
}

}  // namespace
}  // namespace zarvo::runtime::prompt_debug
