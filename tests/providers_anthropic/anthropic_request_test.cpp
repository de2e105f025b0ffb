/*
 * Checks complete Anthropic requests built from a ProviderCallConfig, then the fingerprints used
 * to judge whether the prompt cache is likely to be hit. The request tests adjust base_call and
 * read the resulting body. Settings interact there: thinking changes temperature and top_p, and a
 * tool choice depends on both tools and thinking. The fingerprint tests pass JSON straight to the
 * selection, hashing and logging functions, with a PromptCacheFingerprintStore as the state
 * between calls. Their order matters, because a request is compared with the record left by an
 * earlier one.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/prompt_cache_fingerprint.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_model_rules.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_request.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_tools.h"
#include "dev_logger/dev_log_test_support.h"
#include "util/ids.h"

namespace zarvo::providers::anthropic {
namespace {

using json::Json;

Json J(const char* text) { return Json::parse(text); }

// A minimal valid call: a key, one user message and no settings. The anthropic: prefix is stripped
// before the model name reaches the body or the log.
ProviderCallConfig base_call() {
  ProviderCallConfig c;
  c.model = "anthropic:claude-sonnet-4-5";
  c.request_id = "req-" + util::new_uuid_v4();
  c.api_key = "key";
  c.messages = {ChatMessage{ChatRole::User, {TextPart{"hi", std::nullopt}}}};
  return c;
}

bool has_title(const dev_logger::ScopedDevLog& log, std::string_view title) {
  for (const auto& e : log.entries())
    if (e->title == title) return true;
  return false;
}

TEST(AnthropicRequest, FailuresComeBeforeAnyWork) {
  dev_logger::ScopedDevLog log;
  auto call = base_call();
  // Key and messages are both missing, which pins the order of the checks: the key error is
  // reported first, before anything is logged.
  call.api_key.reset();
  call.messages.clear();
  auto prepared = prepare_anthropic_request(call);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "apiKey is required for anthropic models");
  EXPECT_TRUE(log.entries().empty());
  auto built = anthropic_provider().build_request(call);
  EXPECT_EQ(built.url, anthropic_messages_endpoint());
  EXPECT_TRUE(built.headers.empty());
  EXPECT_TRUE(built.body.is_null());

  // An empty key counts as present, so the call now fails on the missing messages and prompt
  // instead.
  call.api_key = "";
  EXPECT_EQ(prepare_anthropic_request(call).error(), "Request must contain either 'messages' or a 'prompt'.");
}

TEST(AnthropicRequest, PromptOnlyBodyWithoutSettingsIsExact) {
  auto call = base_call();
  call.messages.clear();
  call.prompt = "p";
  // Whitespace alone counts as no system text, so the body has no system key.
  call.system_prompt = "  ";
  call.tool_choice = Json("any");
  auto built = anthropic_provider().build_request(call);
  EXPECT_EQ(json::dump(built.body),
            R"({"max_tokens":16000,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"p","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5","stream":true})");
  EXPECT_EQ(built.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"x-api-key", "key"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}));
}

TEST(AnthropicRequest, SystemTextSettingsAndOutputConfig) {
  auto call = base_call();
  // A blank system prompt gives way to the system messages, whose non-blank parts are joined by a
  // blank line. Further down, the prompt given replaces them.
  call.system_prompt = " \n";
  call.messages.insert(call.messages.begin(),
                       ChatMessage{ChatRole::System, {TextPart{"a", std::nullopt}, TextPart{"  ", std::nullopt},
                                                      TextPart{"b", std::nullopt}}});
  call.stream = false;
  ModelSettings s;
  // With both values set, temperature is sent and top_p is left out. Once temperature is reset
  // below, top_p appears.
  s.temperature = 0.7f;
  s.top_p = 0.9f;
  s.max_output_tokens = 200000;
  s.stop_sequences = std::vector<std::string>{};
  s.response_format = J(R"({"type":"json_object"})");
  call.options = s;
  auto body = prepare_anthropic_request(call)->body;
  EXPECT_EQ(json::dump(body["system"]), R"([{"cache_control":{"type":"ephemeral"},"text":"a\n\nb","type":"text"}])");
  EXPECT_EQ(body["messages"].size(), 1u);  // the system turn travels in "system" only
  EXPECT_EQ(body["max_tokens"], 200000);
  EXPECT_EQ(body["stop_sequences"], Json::array());
  EXPECT_EQ(body["stream"], false);
  auto text = json::dump(body);
  // The float 0.7f is widened to double in the JSON, so these digits are printed rather than 0.7.
  EXPECT_NE(text.find(R"("temperature":0.699999988079071)"), std::string::npos) << text;
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_EQ(json::dump(body["output_config"]),
            R"({"format":{"schema":{"additionalProperties":true,"type":"object"},"type":"json_schema"}})");
  EXPECT_TRUE(text.starts_with(R"({"max_tokens")"));

  call.system_prompt = "given";
  s.temperature.reset();
  s.response_format = J(R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"string"}}})");
  call.options = s;
  body = prepare_anthropic_request(call)->body;
  EXPECT_EQ(body["system"][0]["text"], "given");
  EXPECT_NE(json::dump(body).find(R"("top_p":0.8999999761581421)"), std::string::npos);
  EXPECT_EQ(json::dump(body["output_config"]), R"({"format":{"schema":{"type":"string"},"type":"json_schema"}})");
  s.response_format = J(R"({"type":"json_schema"})");
  call.options = s;
  EXPECT_FALSE(prepare_anthropic_request(call)->body.contains("output_config"));
}

TEST(AnthropicModelRules, ThinkingEffortAndSamplingTable) {
  struct Case {
    // Letter case, a vendor prefix and a dot in the version make no difference to the thinking
    // rules: Claude-3.7-Sonnet gets a budget as claude-3-7-sonnet does, and
    // anthropic/claude-opus-4.6 gets adaptive thinking.
    const char* model;
    // An effort selects adaptive thinking on models that support it, with minimal sent as low. A
    // type of budget or enabled asks for a token budget instead; the adaptive models given one
    // here send no thinking, even with an effort beside it. enabled false turns thinking off
    // despite a budget.
    const char* reasoning;  // nullptr: no reasoning setting
    // The budget must stay below max_tokens and be at least 1024. A maximum of 4096 cuts 8000 to
    // 4095, while 500 is raised to 1024. A maximum of 1024 would leave 1023 at most, so thinking
    // is dropped. With no maximum, 16000 applies, and a request without a usable budget gets
    // 15999. budgetTokens goes before budget_tokens: x is not a number, yet the 4000 beside it is
    // not used.
    std::optional<std::uint32_t> max_output;
    // With a thinking budget, temperature is sent as 1.0 whatever was asked. A top_p of 0.5 is
    // raised to 0.95, printed as a widened float, but is left out when a temperature was also set.
    // The claude-opus-4-7, claude-opus-5 and claude-sonnet-5 rows send no temperature at all.
    std::optional<float> temperature, top_p;
    const char* expected;  // the body's thinking, output_config, temperature and top_p
  };
  std::vector<Case> cases = {
      {"claude-opus-4-7", R"({"type":"effort","effort":"high"})", {}, {}, {},
       R"({"output_config":{"effort":"high"},"thinking":{"type":"adaptive"}})"},
      {"claude-opus-4-6", R"({"type":"effort","effort":"high"})", {}, {}, {},
       R"({"output_config":{"effort":"high"},"temperature":1.0,"thinking":{"type":"adaptive"}})"},
      {"claude-sonnet-4-6", R"({"type":"enabled","budget_tokens":8000})", {}, {}, {}, R"({})"},
      {"claude-opus-5", R"({"effort":"minimal"})", {}, {}, {},
       R"({"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})"},
      {"claude-sonnet-4-5", R"({"type":"enabled","budget_tokens":8000})", 4096, {}, {},
       R"({"temperature":1.0,"thinking":{"budget_tokens":4095,"type":"enabled"}})"},
      {"claude-sonnet-4-5", R"({"type":"enabled","budget_tokens":500})", 4096, {}, {},
       R"({"temperature":1.0,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"claude-sonnet-4-5", R"({"type":"enabled","budget_tokens":8000})", 1024, {}, {}, R"({})"},
      {"claude-3-7-sonnet", R"({"enabled":true})", {}, {}, {},
       R"({"temperature":1.0,"thinking":{"budget_tokens":15999,"type":"enabled"}})"},
      {"claude-sonnet-4-5", R"({"budgetTokens":"x","budget_tokens":4000})", {}, {}, {},
       R"({"temperature":1.0,"thinking":{"budget_tokens":15999,"type":"enabled"}})"},
      {"claude-sonnet-4-5", R"({"enabled":false,"budget_tokens":4000})", {}, {}, {}, R"({})"},
      {"Claude-3.7-Sonnet", R"({"type":"budget"})", {}, {}, {},
       R"({"temperature":1.0,"thinking":{"budget_tokens":15999,"type":"enabled"}})"},
      {"claude-3-5-sonnet", R"({"type":"budget"})", {}, {}, {}, R"({})"},
      {"anthropic/claude-opus-4.6", R"({"effort":"max"})", {}, {}, {},
       R"({"output_config":{"effort":"max"},"temperature":1.0,"thinking":{"type":"adaptive"}})"},
      {"claude-sonnet-4-5", R"({"type":"budget"})", {}, 0.2f, 0.5f,
       R"({"temperature":1.0,"thinking":{"budget_tokens":15999,"type":"enabled"}})"},
      {"claude-sonnet-4-5", R"({"type":"budget"})", {}, {}, 0.5f,
       R"({"temperature":1.0,"thinking":{"budget_tokens":15999,"type":"enabled"},"top_p":0.949999988079071})"},
      {"claude-sonnet-5-20270101", nullptr, {}, 0.3f, {}, R"({})"},
      {"claude-opus-4-7", R"({"type":"budget","effort":"high"})", {}, {}, {}, R"({})"},
  };
  for (const auto& c : cases) {
    auto call = base_call();
    call.model = c.model;
    ModelSettings s;
    if (c.reasoning) s.reasoning = J(c.reasoning);
    s.max_output_tokens = c.max_output;
    s.temperature = c.temperature;
    s.top_p = c.top_p;
    call.options = s;
    auto body = prepare_anthropic_request(call)->body;
    // Starts as an empty object, since a default Json would dump as null when no key is copied.
    Json picked = Json::object();
    for (const char* key : {"thinking", "output_config", "temperature", "top_p"})
      if (body.contains(key)) picked[key] = body[key];
    EXPECT_EQ(json::dump(picked), c.expected) << c.model << " " << (c.reasoning ? c.reasoning : "-");
  }
}

TEST(AnthropicModelRules, LogLinesNameTheStrippedModel) {
  dev_logger::ScopedDevLog log;
  auto call = base_call();
  call.model = "anthropic:claude-sonnet-4-6";
  ModelSettings s;
  s.reasoning = J(R"({"type":"enabled","budget_tokens":8000})");
  call.options = s;
  (void)prepare_anthropic_request(call);
  EXPECT_TRUE(has_title(log, "[Anthropic] Omitting manual thinking budget for adaptive model claude-sonnet-4-6"));
  call.model = "claude-opus-4-7";
  s.reasoning = J(R"({"effort":"high"})");
  call.options = s;
  (void)prepare_anthropic_request(call);
  EXPECT_TRUE(has_title(log, "[Anthropic] Omitting deprecated temperature parameter for claude-opus-4-7"));
  // A suffix behind a dash still belongs to the family, but a further digit does not, or 4-60
  // would count as 4-6.
  EXPECT_TRUE(model_matches_family("claude-opus-4-6-20260101", "claude-opus-4-6"));
  EXPECT_FALSE(model_matches_family("claude-opus-4-60", "claude-opus-4-6"));
}

TEST(AnthropicTools, ToolListWebSearchAndCacheMarker) {
  dev_logger::ScopedDevLog log;
  auto call = base_call();
  call.tools = std::vector<Tool>{
      Tool{"function", {"read_file", "Reads", J(R"({"type":"object","properties":{"p":{"type":"string","format":"uri"}}})")}, "srv", true},
      Tool{"function", {"write", "Writes", J(R"({"type":"object"})")}, std::nullopt, std::nullopt}};
  auto body = prepare_anthropic_request(call)->body;
  ASSERT_EQ(body["tools"].size(), 2u);
  // One marker on the last tool is enough, because the cached prefix runs from the start up to the
  // marked block.
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], J(R"({"type":"ephemeral"})"));
  EXPECT_FALSE(body["tools"][0]["input_schema"]["properties"]["p"].contains("format"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_TRUE(has_title(log, "[Anthropic] Added cache_control to last tool (total: 2)"));
  EXPECT_TRUE(has_title(log, "[Anthropic] Built 2 tools with cache support"));

  ModelSettings s;
  s.web_search_enabled = true;
  s.web_search_mode = "native";
  s.web_search_max_results = 0;
  // Domain lists keep strings only: 3 is dropped and the empty string stays. blockedDomains is not
  // a list, so no key is written for it.
  s.web_search_domain_filtering = J(R"({"allowedDomains":["a.org",3,""],"blockedDomains":"x"})");
  // The approximate object wins over the top-level city, and its empty country is left out.
  s.web_search_user_location = J(R"({"city":"Top","approximate":{"city":"Inner","country":""}})");
  call.options = s;
  call.model = "claude-sonnet-4-5-20250929";
  body = prepare_anthropic_request(call)->body;
  // Web search is appended after the function tools, so the cache marker moves to it from write.
  ASSERT_EQ(body["tools"].size(), 3u);
  EXPECT_EQ(json::dump(body["tools"][2]),
            R"({"allowed_domains":["a.org",""],"cache_control":{"type":"ephemeral"},"max_uses":0,"name":"web_search","type":"web_search_20250305","user_location":{"city":"Inner","type":"approximate"}})");
  EXPECT_FALSE(body["tools"][1].contains("cache_control"));
  EXPECT_TRUE(has_title(log, R"([Anthropic] Web search check: true (enabled=true, mode=Some("native"), capable=true))"));

  // With no function tools, and search off because the mode must match native exactly, the list is
  // empty. The tools key is then omitted, though a count of 0 is still logged.
  call.tools.reset();
  s.web_search_mode = "Native";
  s.web_search_user_location = J(R"({"timezone":5})");
  call.options = s;
  EXPECT_FALSE(prepare_anthropic_request(call)->body.contains("tools"));
  EXPECT_TRUE(has_title(log, R"([Anthropic] Web search check: false (enabled=true, mode=Some("Native"), capable=true))"));
  EXPECT_TRUE(has_title(log, "[Anthropic] Built 0 tools with cache support"));
  s.web_search_mode = "native";
  EXPECT_FALSE(build_web_search_tool(s).contains("user_location"));
  EXPECT_FALSE(is_web_search_capable_model("Claude-Sonnet-4"));
  EXPECT_FALSE(is_web_search_capable_model("claude-3-haiku-20240307"));
  EXPECT_TRUE(is_web_search_capable_model("claude-opus-4-7"));
}

TEST(AnthropicTools, ToolChoiceTable) {
  struct Case {
    // An unset choice gives no key, while an explicit JSON null is sent as null unless thinking is
    // on.
    std::optional<Json> choice;
    bool thinking;
    const char* expected;  // "absent" when no tool_choice
  };
  // auto and any become types and read_file a specific tool, but text starting with a brace is
  // passed through as a string. Thinking allows no forced tool, so any and read_file fall back to
  // auto, while an object of type none is kept.
  std::vector<Case> cases = {
      {std::nullopt, false, "absent"},
      {Json(), false, "null"},
      {Json("auto"), false, R"({"type":"auto"})"},
      {Json("any"), false, R"({"type":"any"})"},
      {Json("{raw}"), false, R"("{raw}")"},
      {Json("none"), false, R"({"name":"none","type":"tool"})"},
      {Json("read_file"), false, R"({"name":"read_file","type":"tool"})"},
      {Json(true), false, "true"},
      {Json("read_file"), true, R"({"type":"auto"})"},
      {J(R"({"type":"none"})"), true, R"({"type":"none"})"},
      {Json(), true, R"({"type":"auto"})"},
      {J(R"({"type":"any"})"), true, R"({"type":"auto"})"},
  };
  for (const auto& c : cases) {
    auto call = base_call();
    // The tool list must be present, as a choice without tools never reaches the body.
    call.tools = std::vector<Tool>{Tool{"function", {"read_file", "", Json::object()}, std::nullopt, std::nullopt}};
    call.tool_choice = c.choice;
    ModelSettings s;
    if (c.thinking) s.reasoning = J(R"({"type":"budget"})");
    call.options = s;
    auto body = prepare_anthropic_request(call)->body;
    std::string got = body.contains("tool_choice") ? json::dump(body["tool_choice"]) : "absent";
    EXPECT_EQ(got, c.expected) << (c.choice ? json::dump(*c.choice) : "absent") << " thinking=" << c.thinking;
  }
}

TEST(AnthropicFingerprint, SipHashVectorAndSelection) {
  // A fixed value catches a change of hash or serialisation even when fingerprints still agree
  // among themselves.
  EXPECT_EQ(json_fingerprint(Json::object()), "5477a4babbc26733");
  EXPECT_EQ(json_fingerprint(J(R"({"b":1,"a":2})")), json_fingerprint(J(R"({"a":2,"b":1})")));
  // The selection ends at the block with cache_control: two messages are taken whole, the third
  // loses its block with t 4, and the fourth is dropped.
  auto selected = select_fingerprinted_messages(
      J(R"([{"content":[{"t":1}]},{"content":"s"},{"content":[{"t":2},{"t":3,"cache_control":{}},{"t":4}]},{"content":[]}])"));
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(json::dump(selected[2]), R"({"content":[{"t":2},{"cache_control":{},"t":3}]})");
  // Without a marker, the current-user context ends the selection. It is in the first block here,
  // so nothing remains.
  EXPECT_TRUE(select_fingerprinted_messages(J(R"([{"content":[{"text":"x <current_user_context"}]}])")).empty());
  EXPECT_EQ(select_fingerprinted_messages(J(R"([{"content":[{"text":"plain"}]},{"role":"user"}])")).size(), 2u);
}

TEST(AnthropicFingerprint, HitsAndDriftAcrossRequestsOfAConversation) {
  dev_logger::ScopedDevLog log;
  PromptCacheFingerprintStore store;
  Json system = J(R"([{"text":"s","type":"text"}])");
  std::vector<Json> tools;
  // Returns the last title logged, so the call must log at least one entry. Ids are cut to eight
  // characters there: conversation-1 shows as conversa.
  auto run = [&](const Json& messages, const Json* sys) {
    log_prompt_cache_fingerprint(store, FingerprintInputs{sys, &tools, &messages, "conversation-1", "request-abcdefgh"});
    return log.entries().back()->title;
  };
  Json first = J(R"([{"content":[{"text":"a"}]},{"content":[{"text":"b"}]}])");
  EXPECT_EQ(run(first, &system), "[CACHE_FINGERPRINT] Anthropic: conv=conversa req=request- cache_hit_likely=false messages=2");
  EXPECT_EQ(run(first, &system), "[CACHE_FINGERPRINT] Anthropic: conv=conversa req=request- cache_hit_likely=true messages=2");
  Json longer = J(R"([{"content":[{"text":"a"}]},{"content":[{"text":"b"}]},{"content":[{"text":"c"}]}])");
  EXPECT_EQ(run(longer, &system), "[CACHE_FINGERPRINT] Anthropic: conv=conversa req=request- cache_hit_likely=true messages=3");
  // Against the stored a, b, c, index 0 matches while 1 and 2 differ, which gives [1, 2].
  Json changed = J(R"([{"content":[{"text":"a"}]},{"content":[{"text":"B"}]},{"content":[{"text":"C"}]}])");
  run(changed, &system);
  EXPECT_EQ(log.entries().back()->title, "[CACHE_FINGERPRINT] MESSAGE DRIFT DETECTED at indices [1, 2]");
  EXPECT_EQ(log.entries().back()->level, dev_logger::DevLogLevel::Warn);
  // A request without system is not stored: the next one compares with the older record.
  Json other_system = J(R"([{"text":"t","type":"text"}])");
  run(changed, nullptr);
  EXPECT_TRUE(has_title(log, "[CACHE_FINGERPRINT] Skipping fingerprint storage (no system)"));
  // True shows that the drifting request was itself stored and that the one without system did not
  // replace it.
  EXPECT_EQ(run(changed, &system), "[CACHE_FINGERPRINT] Anthropic: conv=conversa req=request- cache_hit_likely=true messages=3");
  EXPECT_EQ(run(changed, &other_system), "[CACHE_FINGERPRINT] Anthropic: conv=conversa req=request- cache_hit_likely=false messages=3");
}

TEST(AnthropicFingerprint, StoreDropsRecordsHalfAnHourOld) {
  PromptCacheFingerprintStore store;
  auto now = std::chrono::steady_clock::now();
  // Records carry their own time, so age is set by back-dating and the test needs no waiting. At
  // 1800 seconds a record is gone; at 1799 it is kept.
  store.store("old", PromptCacheFingerprintRecord{"s", "t", {}, now - std::chrono::seconds(1800)});
  store.store("young", PromptCacheFingerprintRecord{"s", "t", {}, now - std::chrono::seconds(1799)});
  store.store("new", PromptCacheFingerprintRecord{"s", "t", {}, now});
  EXPECT_FALSE(store.find("old"));
  EXPECT_TRUE(store.find("young"));
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace zarvo::providers::anthropic
