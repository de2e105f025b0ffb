// Reading the page's answer to a Python run: required and optional keys,
// nulls, number kinds, the array form, and nested records.
#include <gtest/gtest.h>

#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {
namespace {

// Turns JSON text into result args in two steps, a strict parse and then the typed reader, so a
// test gets either filled args or an error text. The inputs are all valid JSON, and what the tests
// vary is the shape: missing, null, repeated or wrongly typed members. Repeated keys have to
// survive the parse, because the reader is expected to report them.
json::Result<PythonExecutionResultArgs> read_args(std::string_view text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return json::Reader<PythonExecutionResultArgs>::read(*parsed);
}

TEST(PythonRecordsTest, ReadsTheFullObjectAndKeepsTheResultValueAsGiven) {
  auto args = read_args(R"({"executionId":"python-1","success":true,"stdout":"out","stderr":null,
      "result":{"a":[1,2]},"error":"e","exitCode":3,
      "outputFiles":[{"name":"a.csv","path":"/p/a.csv","content":null,"mimeType":"text/csv"}],
      "interpreterAttachments":[{"name":"i","path":"/i","mimeType":"image/png","size":12}],"duration":0})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->execution_id, "python-1");
  EXPECT_EQ(args->stdout_text, "out");
  EXPECT_FALSE(args->stderr_text);
  // The result stays a JSON value and is not turned into text or a fixed type.
  EXPECT_EQ(args->result, json::parse(R"({"a":[1,2]})").value());
  ASSERT_EQ(args->output_files.size(), 1u);
  // A null content is no content, and is written back without the key.
  EXPECT_EQ(json::write_text(args->output_files[0]), R"({"name":"a.csv","path":"/p/a.csv","mimeType":"text/csv"})");
  ASSERT_EQ(args->interpreter_attachments.size(), 1u);
  EXPECT_EQ(args->interpreter_attachments[0].size, 12u);

  // The args are moved from, so they must not be read after this line. An error text is kept even
  // when success is true.
  auto result = take_python_result(std::move(*args));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.error, "e");
  EXPECT_EQ(result.interpreter_attachments.size(), 1u);
}

TEST(PythonRecordsTest, ResultValuesNullAndFalsy) {
  struct Case {
    std::string result_member;  // "" leaves the key out
    std::optional<json::Json> expected;
  };
  // A null result counts as no result, the same as a missing key, while 0, false and an empty
  // string are real values and must be kept.
  const Case cases[] = {
      {"", std::nullopt},
      {R"("result":null,)", std::nullopt},
      {R"("result":0,)", json::Json(0)},
      {R"("result":false,)", json::Json(false)},
      {R"("result":"",)", json::Json("")},
  };
  for (const auto& c : cases) {
    // Each member text brings its own trailing comma, so leaving it out still gives valid JSON.
    auto args = read_args(R"({"executionId":"x","success":false,)" + c.result_member +
                          R"("outputFiles":[],"duration":5})");
    ASSERT_TRUE(args) << c.result_member << ": " << args.error();
    EXPECT_EQ(args->result, c.expected) << c.result_member;
    // The key is missing here and reads as an empty list. An explicit null is refused, as the next
    // test shows.
    EXPECT_TRUE(args->interpreter_attachments.empty());
  }
}

TEST(PythonRecordsTest, RejectsBrokenRecordsWhole) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // outputFiles is required, and neither list may be null. One bad entry inside a list fails the
  // whole record. The array form needs exactly nine values: the row with eight and the row with
  // ten are both refused.
  const Case cases[] = {
      {R"({"executionId":"x","success":true,"duration":1})", "missing field `outputFiles`"},
      {R"({"execution_id":"x","success":true,"outputFiles":[],"duration":1})", "missing field `executionId`"},
      {R"({"executionId":"x","success":true,"outputFiles":null,"duration":1})", "invalid type: null, expected a sequence"},
      {R"({"executionId":"x","success":true,"outputFiles":[],"interpreterAttachments":null,"duration":1})",
       "invalid type: null, expected a sequence"},
      {R"({"executionId":"x","success":true,"outputFiles":[],"duration":-1})", "-1"},
      {R"({"executionId":"x","success":true,"outputFiles":[],"duration":1.5})", "1.5"},
      {R"({"executionId":"x","success":true,"success":false,"outputFiles":[],"duration":1})",
       "duplicate field `success`"},
      {R"({"executionId":"x","success":true,"outputFiles":[{"name":"a"}],"duration":1})", "missing field `path`"},
      {R"({"executionId":"x","success":true,"outputFiles":[],
           "interpreterAttachments":[{"name":"i","path":"/i","mimeType":"m"}],"duration":1})",
       "missing field `size`"},
      {R"("x")", "struct PythonExecutionResultArgs"},
      {R"(["x",true,null,null,null,null,[],[]])", "PythonExecutionResultArgs"},
      {R"(["x",true,null,null,null,null,[],[],1,2])", "fewer elements"},
  };
  for (const auto& c : cases) {
    auto args = read_args(c.text);
    ASSERT_FALSE(args) << c.text;
    // Only a part of the message is compared, so the reader may add a position or other detail
    // around it.
    EXPECT_NE(args.error().find(c.error_part), std::string::npos) << c.text << " -> " << args.error();
  }
}

TEST(PythonRecordsTest, ArrayFormOfNineValuesReadsLikeTheObject) {
  // The values stand in field order: id, success, stdout, stderr, result, error, output files,
  // interpreter attachments, duration. So [1] in fifth place is the result and the last 7 is the
  // duration.
  auto args = read_args(R"(["python-2",false,"o",null,[1],"bad",[],[],7])");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->execution_id, "python-2");
  EXPECT_FALSE(args->success);
  EXPECT_EQ(args->stdout_text, "o");
  EXPECT_EQ(args->result, json::Json::array({1}));
  EXPECT_EQ(args->error, "bad");
  EXPECT_EQ(args->duration, 7u);
}

}  // namespace
}  // namespace zarvo::runtime::executor
