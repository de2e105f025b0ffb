// Message events: the written form of every kind and the reader's exact errors.
#include <gtest/gtest.h>

#include "database/message_events.h"

namespace zarvo::database {
namespace {

// Reads `input` and writes it again.
std::string round_trip(std::string_view input) {
  // A failed read comes back as text, so a table case that should parse shows the reader's message
  // in the comparison. The prefix cannot be mistaken for written JSON, which starts with a brace.
  auto event = read_message_event(input);
  if (!event) return "ERROR: " + event.error();
  return write_message_event(*event);
}

// Pins the exact bytes written for each kind, since stored payloads and answers to callers are
// compared as text. The input may order its keys freely, but the output starts with type, seq and
// timestamp, followed by the kind's own fields in a fixed order.
TEST(MessageEvents, WrittenFormOfEveryKind) {
  // A null `written` marks an input that is already in the written form, so reading and writing
  // must give back the same bytes.
  struct Case {
    const char* input;
    const char* written;  // null: same as input
  };
  // Absent and null values follow rules that differ by field. `label`, `code` and an error's
  // `context` are written as null, while `thoughtSignature`, `kind`, `usage` and `editedMemory`
  // are left out. A required JSON value such as a tool's `input` keeps its null. A Python request
  // fills in empty lists and timeout 0, but a response drops an empty `outputFiles`. Unknown keys
  // of an event disappear. Inside free-form JSON every key stays, sorted by name, and a repeated
  // key keeps its last value, so `{"k":1,"k":2}` becomes `{"k":2}`. The largest numbers check the
  // integer widths: 18446744073709551615 for `stepNumber` and 65535 for `status`.
  const Case cases[] = {
      {R"j({"type":"text","seq":0,"timestamp":-5,"text":""})j", nullptr},
      {R"j({"seq":1,"timestamp":2,"type":"thought_start","id":"t"})j",
       R"j({"type":"thought_start","seq":1,"timestamp":2,"id":"t","label":null})j"},
      {R"j({"type":"thought_start","seq":1,"timestamp":2,"id":"t","label":"L"})j", nullptr},
      {R"j({"type":"thought_delta","seq":1,"timestamp":2,"id":"t","text":"x"})j", nullptr},
      {R"j({"type":"thought_end","seq":1,"timestamp":2,"id":"t"})j", nullptr},
      {R"j({"type":"tool_call_pending","seq":1,"timestamp":2,"id":"a","toolName":"","serverId":"s"})j", nullptr},
      {R"j({"type":"tool_call","seq":1,"timestamp":2,"id":"a","toolName":"t","serverId":"s","input":null,"stepNumber":18446744073709551615,"kind":null,"thoughtSignature":null})j",
       R"j({"type":"tool_call","seq":1,"timestamp":2,"id":"a","toolName":"t","serverId":"s","input":null,"stepNumber":18446744073709551615})j"},
      {R"j({"type":"tool_call","seq":1,"timestamp":2,"kind":"k","thoughtSignature":"sig","stepNumber":0,"input":{"b":1,"a":2},"serverId":"s","toolName":"t","id":"a"})j",
       R"j({"type":"tool_call","seq":1,"timestamp":2,"id":"a","toolName":"t","serverId":"s","input":{"a":2,"b":1},"stepNumber":0,"thoughtSignature":"sig","kind":"k"})j"},
      {R"j({"type":"tool_result","seq":1,"timestamp":2,"id":"a","output":{"k":1,"k":2},"isError":false,"duration":0,"toolName":"dropped"})j",
       R"j({"type":"tool_result","seq":1,"timestamp":2,"id":"a","output":{"k":2},"isError":false,"duration":0})j"},
      {R"j({"type":"confirmation_request","seq":1,"timestamp":2,"id":"c","toolName":"t","serverId":"s","input":[1],"toolCallId":"tc"})j",
       R"j({"type":"confirmation_request","seq":1,"timestamp":2,"id":"c","toolName":"t","serverId":"s","toolCallId":"tc","input":[1]})j"},
      {R"j({"type":"confirmation_response","seq":1,"timestamp":2,"id":"c","approved":true})j", nullptr},
      {R"j({"type":"memory_confirmation_request","seq":1,"timestamp":2,"id":"m","operation":"update","memory":{"content":"c","name":"n"}})j",
       R"j({"type":"memory_confirmation_request","seq":1,"timestamp":2,"id":"m","operation":"update","memory":{"name":"n","content":"c"}})j"},
      {R"j({"type":"memory_confirmation_response","seq":1,"timestamp":2,"id":"m","approved":false,"editedMemory":null})j",
       R"j({"type":"memory_confirmation_response","seq":1,"timestamp":2,"id":"m","approved":false})j"},
      {R"j({"type":"memory_confirmation_response","seq":1,"timestamp":2,"id":"m","approved":true,"editedMemory":{"name":"n","content":"c","category":"x","memory_type":"y","existing_uuid":"z"}})j",
       nullptr},
      {R"j({"type":"memory_saved","seq":1,"timestamp":2,"id":"m","operation":"delete","memoryId":"i","memoryName":"n"})j", nullptr},
      {R"j({"type":"remote_action_request","seq":1,"timestamp":2,"id":"r","snippetName":"s","webhook":"w","method":"PATCH","payload":null})j", nullptr},
      {R"j({"type":"remote_action_response","seq":1,"timestamp":2,"id":"r","status":65535,"data":null,"duration":3})j", nullptr},
      {R"j({"type":"python_execution_request","seq":1,"timestamp":2,"id":"p","messageId":"m","conversationId":"c","code":"print(1)","message_id":"x"})j",
       R"j({"type":"python_execution_request","seq":1,"timestamp":2,"id":"p","messageId":"m","conversationId":"c","code":"print(1)","packages":[],"files":[],"timeout":0,"returnFiles":[]})j"},
      {R"j({"type":"python_execution_request","seq":1,"timestamp":2,"id":"p","messageId":"m","conversationId":"c","code":"","packages":["np"],"files":[{"name":"a","base64Content":"QQ=="}],"timeout":30000,"returnFiles":["o"]})j",
       nullptr},
      {R"j({"type":"python_execution_response","seq":1,"timestamp":2,"id":"p","success":true,"result":null,"stdout":null,"outputFiles":[],"duration":1})j",
       R"j({"type":"python_execution_response","seq":1,"timestamp":2,"id":"p","success":true,"duration":1})j"},
      {R"j({"type":"python_execution_response","seq":1,"timestamp":2,"id":"p","success":false,"stdout":"o","stderr":"e","result":{"z":1},"error":"x","outputFiles":[{"blobUrl":"b","mimeType":"m","content":"c","path":"p","name":"n"},{"name":"n2","path":"p2","mimeType":null}],"duration":1})j",
       R"j({"type":"python_execution_response","seq":1,"timestamp":2,"id":"p","success":false,"stdout":"o","stderr":"e","result":{"z":1},"error":"x","outputFiles":[{"name":"n","path":"p","content":"c","mimeType":"m","blobUrl":"b"},{"name":"n2","path":"p2"}],"duration":1})j"},
      {R"j({"type":"web_search_start","seq":1,"timestamp":2,"id":"w","query":"q"})j", nullptr},
      {R"j({"type":"web_search_results","seq":1,"timestamp":2,"id":"w","sources":[{"url":"u"},{"url":"v","title":"T"}]})j", nullptr},
      {R"j({"type":"web_search_results","seq":1,"timestamp":2,"id":"w","sources":[]})j", nullptr},
      {R"j({"timestamp":2,"seq":1,"type":"clear_text","url":"dropped"})j", R"j({"type":"clear_text","seq":1,"timestamp":2})j"},
      {R"j({"type":"plan_update","seq":1,"timestamp":2,"entries":[{"status":"in_progress","priority":"low","content":"c"}]})j",
       R"j({"type":"plan_update","seq":1,"timestamp":2,"entries":[{"content":"c","priority":"low","status":"in_progress"}]})j"},
      {R"j({"type":"error","seq":1,"timestamp":2,"message":"m","recoverable":false})j",
       R"j({"type":"error","seq":1,"timestamp":2,"message":"m","code":null,"recoverable":false,"context":null})j"},
      {R"j({"type":"error","seq":1,"timestamp":2,"message":"m","code":"c","recoverable":true,"context":{"b":1,"a":"\u00e9\n"}})j",
       R"j({"type":"error","seq":1,"timestamp":2,"message":"m","code":"c","recoverable":true,"context":{"a":"é\n","b":1}})j"},
      {R"j({"type":"complete","seq":1,"timestamp":2,"reason":"tool_use","usage":null})j",
       R"j({"type":"complete","seq":1,"timestamp":2,"reason":"tool_use"})j"},
      {R"j({"type":"complete","seq":1,"timestamp":2,"reason":"stop","usage":{"inputTokens":4294967295,"outputTokens":0,"cachedTokens":0}})j",
       nullptr},
  };
  // Failures here are not fatal, so one run reports every kind whose form has changed. The input
  // is printed to identify the case.
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(c.input), c.written ? c.written : c.input) << c.input;
  }
}

// Compares whole messages, because callers see them: a bad event sent to the bridge has this text
// in its error answer. The kind is settled first, then the kind's own fields are checked, and
// missing shared fields come last. That is why the `tool_call` case without `seq`, `timestamp` and
// `toolName` reports `toolName`.
TEST(MessageEvents, ReaderErrors) {
  // The unknown-kind error lists all kinds in this order, so adding, renaming or moving a kind
  // changes the message and this string must follow.
  const std::string kinds =
      "`text`, `thought_start`, `thought_delta`, `thought_end`, `tool_call_pending`, `tool_call`, `tool_result`, "
      "`confirmation_request`, `confirmation_response`, `memory_confirmation_request`, "
      "`memory_confirmation_response`, `memory_saved`, `remote_action_request`, `remote_action_response`, "
      "`python_execution_request`, `python_execution_response`, `web_search_start`, `web_search_results`, "
      "`clear_text`, `plan_update`, `error`, `complete`";
  // The expected error is a std::string here because one case joins its text with `kinds` at run
  // time.
  struct Case {
    std::string input;
    std::string error;
  };
  // Some cases mark fine distinctions. A repeated event field is an error even when both values
  // agree, unlike a repeated key in free-form JSON. An empty array lacks a type, while an array
  // starting with "text" gets as far as the text event and is refused there as a sequence. Names
  // are case-sensitive, so `Text` and `High` are unknown. A missing `input` or `output` is an
  // error although an explicit null `input` is accepted. With several faults only one is reported:
  // `remove` is named although the empty `memory` is incomplete too.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum MessageEvent"},
      {"null", "invalid type: null, expected internally tagged enum MessageEvent"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"j(["text", 1, 2, "x"])j", "invalid type: sequence, expected struct TextEvent"},
      {R"j({"type":"text","type":"text","seq":1,"timestamp":1,"text":""})j", "duplicate field `type`"},
      {R"j({"type":3})j", "invalid type: integer `3`, expected variant identifier"},
      {R"j({"type":"Text"})j", "unknown variant `Text`, expected one of " + kinds},
      {R"j({"type":"text","seq":1,"timestamp":1})j", "missing field `text`"},
      {R"j({"type":"text","timestamp":1,"text":"x"})j", "missing field `seq`"},
      {R"j({"type":"text","seq":1,"text":"x"})j", "missing field `timestamp`"},
      {R"j({"type":"text","seq":1,"seq":2,"timestamp":1,"text":"x"})j", "duplicate field `seq`"},
      {R"j({"type":"tool_call","id":"a","serverId":"s","input":1,"stepNumber":1})j", "missing field `toolName`"},
      {R"j({"type":"tool_call","seq":1,"timestamp":1,"id":"a","toolName":"t","serverId":"s","stepNumber":1})j",
       "missing field `input`"},
      {R"j({"type":"tool_result","seq":1,"timestamp":1,"id":"a","isError":false,"duration":1})j", "missing field `output`"},
      {R"j({"type":"error","seq":1,"timestamp":1,"message":"m"})j", "missing field `recoverable`"},
      {R"j({"type":"memory_confirmation_request","seq":1,"timestamp":1,"id":"m","operation":"remove","memory":{}})j",
       "unknown variant `remove`, expected one of `create`, `update`, `delete`"},
      {R"j({"type":"memory_confirmation_request","seq":1,"timestamp":1,"id":"m","operation":"create","memory":null})j",
       "invalid type: null, expected struct MemoryDetails"},
      {R"j({"type":"memory_confirmation_response","seq":1,"timestamp":1,"id":"m","approved":true,"editedMemory":{}})j",
       "missing field `name`"},
      {R"j({"type":"plan_update","seq":1,"timestamp":1,"entries":[{"content":"c","priority":"High","status":"pending"}]})j",
       "unknown variant `High`, expected one of `high`, `medium`, `low`"},
      {R"j({"type":"plan_update","seq":1,"timestamp":1,"entries":[{"content":"c","priority":"high","status":"done"}]})j",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"j({"type":"complete","seq":1,"timestamp":1,"reason":"end"})j",
       "unknown variant `end`, expected one of `stop`, `length`, `tool_use`, `cancel`, `error`"},
      {R"j({"type":"complete","seq":1,"timestamp":1,"reason":"stop","usage":5})j",
       "invalid type: integer `5`, expected struct UsageInfo"},
      {R"j({"type":"python_execution_request","seq":1,"timestamp":1,"id":"p","conversationId":"c"})j",
       "missing field `messageId`"},
      {R"j({"type":"python_execution_response","seq":1,"timestamp":1,"id":"p","duration":1})j", "missing field `success`"},
      {R"j({"type":"python_execution_response","seq":1,"timestamp":1,"id":"p","success":true,"duration":1,"outputFiles":[{"name":"n"}]})j",
       "missing field `path`"},
      {R"j({"type":"python_execution_request","seq":1,"timestamp":1,"id":"p","messageId":"m","conversationId":"c","code":"","files":["x"]})j",
       "invalid type: string \"x\", expected struct PythonInputFile"},
  };
  for (const auto& c : cases) {
    auto got = read_message_event(c.input);
    // Fatal, because the comparison below needs an error to look at. The first input that is
    // wrongly accepted therefore ends the test, and later cases do not run.
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error(), c.error) << c.input;
  }
}

// Wrong JSON types and out-of-range integers: only the opening words are fixed.
TEST(MessageEvents, WrongTypesAndRangesFail) {
  // Each input has one bad value. Integers must be written as integers: `1.0` and `1e3` are
  // refused although their values are whole, and so is the string `"1"`. The upper bounds are
  // tried one past the largest accepted value, 4294967296 for a token count and 65536 for a
  // status. Null does not count as absent for lists: a Python request without `packages` gets an
  // empty list, but `"packages":null` fails, and so does a null `outputFiles`. Booleans are not
  // taken from `1` or `"true"`.
  const char* inputs[] = {
      R"j({"type":"text","seq":-1,"timestamp":1,"text":""})j",
      R"j({"type":"text","seq":1.0,"timestamp":1,"text":""})j",
      R"j({"type":"text","seq":"1","timestamp":1,"text":""})j",
      R"j({"type":"text","seq":1,"timestamp":1,"text":null})j",
      R"j({"type":"tool_result","seq":1,"timestamp":1,"id":"a","output":1,"isError":"true","duration":1})j",
      R"j({"type":"tool_result","seq":1,"timestamp":1,"id":"a","output":1,"isError":1,"duration":1})j",
      R"j({"type":"tool_result","seq":1,"timestamp":1,"id":"a","output":1,"isError":true,"duration":1e3})j",
      R"j({"type":"complete","seq":1,"timestamp":1,"reason":"stop","usage":{"inputTokens":4294967296,"outputTokens":0}})j",
      R"j({"type":"remote_action_response","seq":1,"timestamp":1,"id":"r","status":65536,"data":1,"duration":1})j",
      R"j({"type":"remote_action_response","seq":1,"timestamp":1,"id":"r","status":-1,"data":1,"duration":1})j",
      R"j({"type":"python_execution_request","seq":1,"timestamp":1,"id":"p","messageId":"m","conversationId":"c","code":"","packages":null})j",
      R"j({"type":"python_execution_request","seq":1,"timestamp":1,"id":"p","messageId":"m","conversationId":"c","code":"","timeout":1.5})j",
      R"j({"type":"python_execution_response","seq":1,"timestamp":1,"id":"p","success":true,"duration":1,"outputFiles":null})j",
  };
  for (const char* input : inputs) {
    auto got = read_message_event(input);
    ASSERT_FALSE(got) << input;
    // Either opening shows that the value itself was refused. A "missing field" or "unknown
    // variant" error would fail the check, since it would mean that the reader stopped for another
    // reason.
    EXPECT_TRUE(got.error().starts_with("invalid type: ") || got.error().starts_with("invalid value: "))
        << input << " -> " << got.error();
  }
}

TEST(MessageEvents, KindNameAndBaseAccess) {
  // Seq 7 and timestamp 9 sit in the base part that every kind starts with, so `base()` can reach
  // them without the caller knowing which kind is held.
  MessageEvent event = PythonExecutionRequestEvent{{7, 9}, "p", "m", "c", "code", {}, {}, 0, {}};
  // The same name that the written form carries as `type`.
  EXPECT_EQ(event.kind_name(), "python_execution_request");
  EXPECT_EQ(event.base().seq, 7u);
  // `base()` must give a reference into the held event. If it returned a copy, this assignment
  // would be lost and the check below would still find 7.
  event.base().seq = 8;
  EXPECT_EQ(std::get<PythonExecutionRequestEvent>(event.event).base.seq, 8u);
}

}  // namespace
}  // namespace zarvo::database
