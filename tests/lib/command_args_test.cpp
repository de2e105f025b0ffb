/*
 * Checks how command arguments become typed structs and what error text a bad argument gives.
 * Command tests start from a complete set of arguments, change a key or two, wrap the result in an
 * Invocation and pass it to the command's reader; record tests read a struct straight from Json.
 * The record reader's message appears bare in the second kind, and in the first behind a prefix
 * that names the key and the command. The last test goes the other way and writes records to text.
 */
#include <gtest/gtest.h>

#include "commands/agent_sdk/agent_sdk_records.h"
#include "api/runtime_assembly/tool_selection.h"
#include "commands/ai/command_args.h"
#include "commands/memories/memory_filters.h"
#include "commands/remote/remote_request.h"
#include "commands/renderer/stream_requests.h"
#include "commands/runtime/run_control_inputs.h"
#include "commands/runtime/wait_inputs.h"
#include "framework/args.h"
#include "sandbox/sandbox_records.h"

namespace zarvo {
namespace {

using json::Json;

// The window is set on the call and not among the arguments, so a reader that reports "main" must
// have taken it from there.
framework::Invocation invocation(std::string command, Json args) {
  framework::Invocation call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.window = "main";
  return call;
}

// A complete, valid set that tests alter one key at a time. `responseFormat` is null on purpose:
// the key is required, but null is an accepted value for it. `temperature` is an integer, to show
// that a float field takes one.
Json chat_args() {
  return Json::parse(R"({"apikey":"","messages":[{"role":"user","content":"hi"}],"model":"m","temperature":1,
    "topP":0.5,"stream":true,"responseFormat":null,"silent":false,"conversationId":"c","mode":"openai"})");
}

// Gives an empty string on success, so one comparison covers both outcomes. Any command name other
// than `chat_completion` goes to the structured output reader.
std::string chat_error(const char* command, Json args) {
  auto call = invocation(command, std::move(args));
  auto read = std::string(command) == "chat_completion" ? commands::ai::read_chat_completion_args(call)
                                                        : commands::ai::read_structured_output_args(call);
  return read ? "" : read.error();
}

TEST(ChatArguments, ReadEveryKindByItsRules) {
  auto call = invocation("chat_completion", chat_args());
  auto args = commands::ai::read_chat_completion_args(call);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->temperature, 1.0f);
  EXPECT_EQ(args->top_p, 0.5f);
  EXPECT_TRUE(args->response_format.is_null());
  // Keys that are absent from the base set leave their optionals empty without an error.
  EXPECT_FALSE(args->max_tokens);
  EXPECT_FALSE(args->custom_headers);
  EXPECT_EQ(args->window, "main");

  Json with_headers = chat_args();
  // One header is written as a pair and one as an object. Both must give the same key and value,
  // and the unknown `extra` is skipped.
  with_headers["customHeaders"] = Json::parse(R"([["X-A","1"],{"key":"X-A","value":"1","extra":true}])");
  with_headers["maxTokens"] = 100;
  call = invocation("chat_completion", with_headers);
  args = commands::ai::read_chat_completion_args(call);
  ASSERT_TRUE(args) << args.error();
  ASSERT_EQ(args->custom_headers->size(), 2u);
  EXPECT_EQ((*args->custom_headers)[0].key, (*args->custom_headers)[1].key);
  EXPECT_EQ((*args->custom_headers)[0].value, (*args->custom_headers)[1].value);
  EXPECT_EQ(args->max_tokens, 100u);

  // An empty list is not the same as no list: the optional holds a value, and that value is empty.
  Json empty_headers = chat_args();
  empty_headers["customHeaders"] = Json::array();
  call = invocation("chat_completion", empty_headers);
  args = commands::ai::read_chat_completion_args(call);
  ASSERT_TRUE(args);
  ASSERT_TRUE(args->custom_headers);
  EXPECT_TRUE(args->custom_headers->empty());

  // Structured output does without `stream` and `silent`, whereas chat completion refuses a call
  // that lacks `stream`, as the next test shows.
  Json no_stream = chat_args();
  no_stream.erase("stream");
  no_stream.erase("silent");
  EXPECT_EQ(chat_error("generate_structured_output", no_stream), "");
}

TEST(ChatArguments, NameTheFirstFailingKey) {
  struct Case {
    const char* key;
    Json value;  // null Json with erase=true removes the key
    bool erase;
    const char* error;
  };
  // Missing and null are different faults: an erased key gives `missing required key`, while a
  // null `temperature` reaches the value reader and fails on its type. For `maxTokens`, -1 is an
  // integer out of range and 2.5 is the wrong type. `apiKey` differs from `apikey` in case alone,
  // so it is an unknown key and the valid one still counts.
  const Case cases[] = {
      {"stream", nullptr, true,
       "invalid args `stream` for command `chat_completion`: command chat_completion missing required key stream"},
      {"responseFormat", nullptr, true,
       "invalid args `responseFormat` for command `chat_completion`: command chat_completion missing required key "
       "responseFormat"},
      {"temperature", nullptr, false,
       "invalid args `temperature` for command `chat_completion`: invalid type: null, expected f32"},
      {"maxTokens", -1, false,
       "invalid args `maxTokens` for command `chat_completion`: invalid value: integer `-1`, expected u64"},
      {"maxTokens", 2.5, false,
       "invalid args `maxTokens` for command `chat_completion`: invalid type: floating point `2.5`, expected u64"},
      {"messages", "x", false,
       "invalid args `messages` for command `chat_completion`: invalid type: string \"x\", expected a sequence"},
      {"customHeaders", Json::parse(R"([["a","b","c"]])"), false,
       "invalid args `customHeaders` for command `chat_completion`: invalid length 3, expected fewer elements in "
       "array"},
      {"customHeaders", Json::parse(R"([["a"]])"), false,
       "invalid args `customHeaders` for command `chat_completion`: invalid length 1, expected struct CustomHeader "
       "with 2 elements"},
      {"customHeaders", Json::parse(R"([5])"), false,
       "invalid args `customHeaders` for command `chat_completion`: invalid type: integer `5`, expected struct "
       "CustomHeader"},
      {"customHeaders", Json::parse(R"([{"key":"a"}])"), false,
       "invalid args `customHeaders` for command `chat_completion`: missing field `value`"},
      {"apiKey", "ignored", false, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh set, so one case's fault cannot hide or cause another's.
    Json args = chat_args();
    if (c.erase) args.erase(c.key);
    else args[c.key] = c.value;
    EXPECT_EQ(chat_error("chat_completion", args), c.error) << c.key;
  }
  // Several wrong keys: only the first in parameter order is named.
  Json args = chat_args();
  args["model"] = 1;
  args["apikey"] = 2;
  EXPECT_EQ(chat_error("chat_completion", args),
            "invalid args `apikey` for command `chat_completion`: invalid type: integer `2`, expected a string");
}

TEST(ImageEmbeddingTokenArguments, CheckRangesAndRecords) {
  Json image = Json::parse(R"({"model":"m","prompt":"p","n":0,"size":"1x1","conversationId":"c","apikey":"k"})");
  // Applies a patch to a copy of the base arguments and returns the error, or an empty string. A
  // key that starts with `-` and has a null value removes the key named after the dash: {"-n",
  // nullptr} erases `n`. Other entries are added or replace what is there.
  auto read_image = [&](Json patch) {
    Json args = image;
    for (auto& [k, v] : patch.items()) {
      if (v.is_null() && k.starts_with("-")) args.erase(k.substr(1));
      else args[k] = v;
    }
    auto call = invocation("generate_image", args);
    auto read = commands::ai::read_generate_image_args(call);
    return read ? std::string() : read.error();
  };
  EXPECT_EQ(read_image(Json::object()), "");
  // These are accepted edge values: `seed` is signed, 255 is the largest u8, and the image list
  // may be empty.
  EXPECT_EQ(read_image({{"seed", -1}, {"outputCompression", 255}, {"images", Json::array()}}), "");
  // One more than the largest i32, 2147483647.
  EXPECT_EQ(read_image({{"seed", 2147483648LL}}),
            "invalid args `seed` for command `generate_image`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_image({{"outputCompression", 256}}),
            "invalid args `outputCompression` for command `generate_image`: invalid value: integer `256`, expected u8");
  // 50.5 lies within the range of u8, so it is refused for being a floating point number and not
  // for its size.
  EXPECT_EQ(read_image({{"outputCompression", 50.5}}),
            "invalid args `outputCompression` for command `generate_image`: invalid type: floating point `50.5`, "
            "expected u8");
  EXPECT_EQ(read_image({{"-n", nullptr}}),
            "invalid args `n` for command `generate_image`: command generate_image missing required key n");
  EXPECT_EQ(read_image({{"-conversationId", nullptr}}),
            "invalid args `conversationId` for command `generate_image`: command generate_image missing required key "
            "conversationId");
  // The arguments of a command use camel case, but the fields of an image record do not:
  // `mimeType` is unknown here and `mime_type` is then missing.
  EXPECT_EQ(read_image({{"images", Json::parse(R"([{"path":"a","mimeType":"image/png"}])")}}),
            "invalid args `images` for command `generate_image`: missing field `mime_type`");

  // The lambda is called on the spot, so the shared base object stays unchanged while `images` is
  // added to a copy. In the pair form the path comes first and the type second.
  auto call = invocation("generate_image", [&] {
    Json a = image;
    a["images"] = Json::parse(R"([["a.png","image/png"],{"path":"a.png","mime_type":"image/png"}])");
    return a;
  }());
  auto images = commands::ai::read_generate_image_args(call);
  ASSERT_TRUE(images);
  EXPECT_EQ((*images->images)[0].path, (*images->images)[1].path);
  EXPECT_EQ((*images->images)[0].mime_type, (*images->images)[1].mime_type);

  // Zero is accepted, because the reader checks only that the number fits u32. The next call uses
  // 4294967296, the first value that does not.
  auto embed = invocation("create_embedding", Json::parse(R"({"apikey":"k","input":"t","dimensions":0})"));
  EXPECT_TRUE(commands::ai::read_create_embedding_args(embed));
  embed = invocation("create_embedding", Json::parse(R"({"apikey":"k","input":"t","dimensions":4294967296})"));
  EXPECT_EQ(commands::ai::read_create_embedding_args(embed).error(),
            "invalid args `dimensions` for command `create_embedding`: invalid value: integer `4294967296`, expected "
            "u32");

  // An object is reported as `map` with no content shown, unlike strings and integers, whose value
  // is part of the message.
  auto tokens = invocation("count_tokens", Json::parse(R"({"messages":{},"model":"m"})"));
  EXPECT_EQ(commands::ai::read_count_tokens_args(tokens).error(),
            "invalid args `messages` for command `count_tokens`: invalid type: map, expected a sequence");
}

// Reads a record without an Invocation, so the message has no prefix. An empty string means
// success.
template <class T>
std::string read_error(const char* text) {
  auto result = json::read<T>(Json::parse(text));
  return result ? "" : result.error();
}

TEST(ArgumentRecords, FollowTheSharedRules) {
  using namespace commands::runtime;
  EXPECT_EQ(read_error<ResolveWaitInput>(R"({"waitId":"w","action":"approve"})"), "");
  EXPECT_EQ(read_error<ResolveWaitInput>(R"({"waitId":"w"})"), "missing field `action`");
  EXPECT_EQ(read_error<RetryRunInput>(R"("r")"), "invalid type: string \"r\", expected struct RetryRunInput");
  // An empty object is enough for a record whose fields may all be absent; ResumeThreadInput below
  // needs `threadId`.
  EXPECT_EQ(read_error<ExpirePendingWaitsInput>("{}"), "");
  EXPECT_EQ(read_error<ResumeThreadInput>("{}"), "missing field `threadId`");
  EXPECT_EQ(read_error<ResumeThreadInput>("[]"), "invalid length 0, expected struct ResumeThreadInput with 1 element");
  // The reason, last and optional, may be left out of the array form; the run may not.
  EXPECT_EQ(read_error<CancelRunInput>("[\"r\"]"), "");
  // The message gives the full count of two elements, even though one would have been enough.
  EXPECT_EQ(read_error<CancelRunInput>("[]"), "invalid length 0, expected struct CancelRunInput with 2 elements");
  EXPECT_EQ(read_error<StartInteractionInput>(R"({"conversationId":"c","configSnapshot":{"b":1}})"), "");
  EXPECT_EQ(read_error<CreateWaitInput>(R"({"runId":"r","kind":"k","targetKind":"t"})"),
            "missing field `requestPayload`");
  // Records differ in the case of their keys. This one wants `message_id`, so `messageId` counts
  // as unknown, while ResolveWaitInput above takes `waitId`.
  EXPECT_EQ(read_error<commands::renderer::SnapshotRequest>(R"({"messageId":"m"})"), "missing field `message_id`");
  EXPECT_EQ(read_error<commands::memories::SearchFilter>(R"({"limit":1})"), "missing field `query`");
  EXPECT_EQ(read_error<commands::memories::MemoryFilter>("{}"), "");
  EXPECT_EQ(read_error<commands::agent_sdk::AgentSdkLoginCancelInput>(R"({"sdk":"codex"})"), "missing field `loginId`");
  EXPECT_EQ(read_error<commands::remote::RemoteRequest>(R"({"url":"u","payload":null,"stream":false})"),
            "missing field `conversation_id`");
  EXPECT_EQ(read_error<api::RuntimeSubagentTarget>(R"({"assistantName":"a"})"), "missing field `assistantId`");
  // The tool names are left out of the input and read as an empty list, not as an error.
  auto target = json::read<api::RuntimeSubagentTarget>(Json::parse(R"({"assistantId":"a"})"));
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->tool_names.empty());
  EXPECT_EQ(read_error<api::PersistedCustomHeader>("5"), "invalid type: integer `5`, expected struct PersistedCustomHeader");
  // Variant names must match exactly, and a hyphen in place of the underscore makes the name
  // unknown. The error lists the accepted names in full.
  EXPECT_EQ(read_error<sandbox::SandboxWriteBackPolicy>(R"("approval-required")"),
            "unknown variant `approval-required`, expected one of `disabled`, `approval_required`, `trusted_mounts`");
  EXPECT_EQ(read_error<sandbox::SandboxOsHardeningMode>(R"("best_effort")"), "");
}

TEST(ArgumentRecords, ArgumentReaderWrapsRecordErrors) {
  auto call = invocation("runtime_retry_run", Json::parse(R"({"input":"r"})"));
  framework::ArgReader a(call);
  // The returned value is not needed: a failure stays in the reader, and error() gives it
  // afterwards.
  a.required<commands::runtime::RetryRunInput>("input");
  EXPECT_EQ(a.error(),
            "invalid args `input` for command `runtime_retry_run`: invalid type: string \"r\", expected struct "
            "RetryRunInput");
  // The record's fields lie at the top level and not under `input`. The reader does not fall back
  // to the whole argument object, so it reports the key as missing.
  auto flat = invocation("runtime_start_interaction", Json::parse(R"({"conversationId":"c"})"));
  framework::ArgReader b(flat);
  b.required<commands::runtime::StartInteractionInput>("input");
  EXPECT_EQ(b.error(),
            "invalid args `input` for command `runtime_start_interaction`: command runtime_start_interaction missing "
            "required key input");
  auto no_filter = invocation("search_memories", Json::object());
  framework::ArgReader c(no_filter);
  // An absent optional gives no value and leaves the reader without an error, which the next line
  // checks through its conversion to bool.
  EXPECT_FALSE(c.optional<commands::memories::MemoryFilter>("filter"));
  EXPECT_TRUE(c);
}

TEST(ResultRecords, WriteTheirAbsentValuesAsDeclared) {
  commands::renderer::MarkdownBlock block;
  block.block_id = "b1";
  // With only the id set, the block's other fields lose their keys altogether; none is written as
  // null.
  EXPECT_EQ(json::write_text(block), R"({"blockId":"b1"})");
  block.class_list = {"a"};
  // A state that is set but has nothing in it is still written, as `{}`, so a reader can tell it
  // from no state.
  block.state = commands::renderer::MarkdownBlockState{};
  block.sequence = 4;
  EXPECT_EQ(json::write_text(block), R"({"blockId":"b1","classList":["a"],"state":{},"sequence":4})");

  // Both trailing values are absent, yet they are treated differently: `description` is written as
  // null and the last field is left out. Which of the two applies is declared per field, and
  // readers of the text may rely on it.
  sandbox::SkillScriptEntry script{"n", "p", "f", std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_text(script), R"({"name":"n","path":"p","functionName":"f","description":null})");
  // In this record both absent values keep their keys: `description` and `title` are written as
  // null.
  sandbox::ToolSearchEntry tool{"b", std::nullopt, true, "s", "S", std::nullopt};
  EXPECT_EQ(json::write_text(tool),
            R"({"binding":"b","description":null,"executable":true,"serverId":"s","serverLabel":"S","title":null})");
}

}  // namespace
}  // namespace zarvo
