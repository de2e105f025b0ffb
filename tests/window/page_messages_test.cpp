#include <gtest/gtest.h>

#include "framework/args.h"
#include "window/js_bridge.h"

namespace zarvo::window {
namespace {

using json::Json;

TEST(PageMessages, ReadsInvokeListenAndEmit) {
  auto invoke = parse_page_message(R"({"kind":"invoke","id":7,"cmd":"encode_base64","args":{"data":[1]}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, PageMessageKind::Invoke);
  EXPECT_EQ(invoke->id, 7);
  EXPECT_EQ(invoke->name, "encode_base64");
  EXPECT_EQ(invoke->value, Json::parse(R"({"data":[1]})"));

  for (const char* no_args : {R"({"kind":"invoke","id":1,"cmd":"is_dev"})", R"({"kind":"invoke","id":1,"cmd":"is_dev","args":null})"}) {
    auto m = parse_page_message(no_args);
    ASSERT_TRUE(m) << no_args;
    EXPECT_EQ(m->value, Json::object()) << no_args;
  }

  auto listen = parse_page_message(R"({"kind":"listen","event":"deep-link://new-url"})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->kind, PageMessageKind::Listen);
  EXPECT_EQ(listen->name, "deep-link://new-url");

  auto emit = parse_page_message(R"({"kind":"emit","event":"page://is-dev","payload":{"value":false}})");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->kind, PageMessageKind::Emit);
  EXPECT_EQ(emit->value, Json::parse(R"({"value":false})"));
  EXPECT_EQ(parse_page_message(R"({"kind":"emit","event":"x"})")->value, nullptr);
}

TEST(PageMessages, RefusesMalformedMessages) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;  // the call to answer with the error, if any
    const char* error;
  } cases[] = {
      {"not json", std::nullopt, "not a JSON object"},
      {"[1,2]", std::nullopt, "not a JSON object"},
      {R"({"id":1,"cmd":"is_dev"})", std::nullopt, "missing \"kind\""},
      {R"({"kind":"shell","cmd":"sh"})", std::nullopt, "unknown \"kind\""},
      {R"({"kind":"invoke","cmd":"is_dev"})", std::nullopt, "missing \"id\""},
      {R"({"kind":"invoke","id":"1","cmd":"is_dev"})", std::nullopt, "missing \"id\""},
      {R"({"kind":"invoke","id":3})", 3, "missing \"cmd\""},
      {R"({"kind":"invoke","id":4,"cmd":"is_dev","args":[1]})", 4, "\"args\" must be a JSON object"},
      {R"({"kind":"listen","event":"has space"})", std::nullopt, "invalid event name"},
      {R"({"kind":"emit","event":""})", std::nullopt, "invalid event name"},
      {R"({"kind":"emit","event":"a\"b"})", std::nullopt, "invalid event name"},
  };
  for (const auto& c : cases) {
    auto m = parse_page_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().id, c.id) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
  }
}

// Whatever text the back end answers or emits reaches the page as a string
// argument to JSON.parse, never as script of its own.
TEST(PageMessages, ScriptsCarryValuesAsQuotedJsonText) {
  EXPECT_EQ(answer_script(5, framework::RawJson{R"({"a":"</script>"})"}),
            R"(window.__ZARVO_IPC__.answer(5, true, "{\"a\":\"</script>\"}");)");
  EXPECT_EQ(answer_script(6, std::unexpected(std::string("bad \"x\"\n"))),
            R"(window.__ZARVO_IPC__.answer(6, false, "bad \"x\"\n");)");
  EXPECT_EQ(event_script("dev-log", R"js(1); alert(1); (2)js"),
            R"js(window.__ZARVO_IPC__.event("dev-log", "1); alert(1); (2");)js");
  EXPECT_EQ(event_script("e", ""), R"(window.__ZARVO_IPC__.event("e", "null");)");
}

}  // namespace
}  // namespace zarvo::window

namespace zarvo::window {
namespace {

TEST(PageMessages, DeepOrRepeatedArgumentsAreTheCallsError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto deep_args = parse_page_message(R"({"kind":"invoke","id":5,"cmd":"count_tokens","args":{"text":)" + deep + "}}");
  ASSERT_FALSE(deep_args);
  EXPECT_EQ(deep_args.error().id, 5);
  EXPECT_EQ(deep_args.error().message,
            "invalid args `text` for command `count_tokens`: recursion limit exceeded at line 1 column 186");
  auto deep_payload = parse_page_message(R"({"kind":"emit","event":"x","payload":)" + deep + "}");
  ASSERT_FALSE(deep_payload);
  EXPECT_EQ(deep_payload.error().id, std::nullopt);
  EXPECT_TRUE(deep_payload.error().message.starts_with("invalid JSON: recursion limit exceeded")) << deep_payload.error().message;

  // A repeated argument stays visible to the argument reader.
  auto repeated = parse_page_message(R"({"kind":"invoke","id":6,"cmd":"encode_base64","args":{"data":[1],"data":[2]}})");
  ASSERT_TRUE(repeated);
  framework::Invocation call;
  call.command = repeated->name;
  call.args = repeated->value;
  framework::ArgReader reader(call);
  reader.required<std::vector<std::uint8_t>>("data");
  EXPECT_EQ(reader.error(), "invalid args `data` for command `encode_base64`: duplicate field `data`");
}

}  // namespace
}  // namespace zarvo::window
