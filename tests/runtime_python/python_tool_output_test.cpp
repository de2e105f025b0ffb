// The page's Python result as the model reads it.
#include <gtest/gtest.h>

#include "runtime/executor/python_tool_output.h"

namespace zarvo::runtime::executor {
namespace {

// Builds page results by hand and checks both things made from them: the one-line message and the
// whole output object. make() sets only success, stdout, error and result, and a test adds files
// or a duration itself. The result is given as JSON text, and leaving it out means the run
// returned no value.
PythonExecutionResult make(bool success, std::optional<std::string> out, std::optional<std::string> error,
                           std::optional<std::string> result_json) {
  PythonExecutionResult r;
  r.success = success;
  r.stdout_text = std::move(out);
  r.error = std::move(error);
  if (result_json) r.result = json::parse(*result_json).value();
  return r;
}

TEST(PythonToolOutputTest, MessageRules) {
  struct Case {
    PythonExecutionResult result;
    std::string message;
  };
  // The order is the result's message, its _msg, stdout, error, then a fixed sentence chosen by
  // success. Blank or non-string candidates are passed over, but the chosen text is not trimmed.
  // An error that is present but empty still wins, so the fourth row gives an empty message.
  const Case cases[] = {
      {make(true, "  \n", std::nullopt, std::nullopt), "Python code executed successfully."},
      {make(false, std::nullopt, std::nullopt, std::nullopt), "Execution failed."},
      {make(false, "partial\n", "Boom", std::nullopt), "partial\n"},
      {make(false, std::nullopt, "", std::nullopt), ""},
      {make(true, "out", std::nullopt, R"({"message":" \t","_msg":"from _msg"})"), "from _msg"},
      {make(true, "out", std::nullopt, R"({"message":"  spaced  ","_msg":"x"})"), "  spaced  "},
      {make(true, "out", std::nullopt, R"({"message":5})"), "out"},
      {make(false, std::nullopt, "err", R"("just a string")"), "err"},
      {make(true, std::nullopt, std::nullopt, R"(["message"])"), "Python code executed successfully."},
  };
  for (const auto& c : cases) EXPECT_EQ(python_result_message(c.result), c.message);
}

TEST(PythonToolOutputTest, WholeObjectWithFileSummariesInPlaceOfThePagesFiles) {
  auto r = make(true, "  ", std::nullopt, R"({"files":[{"blob":"secret bytes"}],"rows":3})");
  // The summaries keep name, path and mimeType and drop the content and the last field. A missing
  // mimeType is left out, not written as null. The interpreter attachment does not appear in the
  // output.
  r.output_files = {{"plot.png", "/out/plot.png", "AAAA", "image/png", "blob:x"}, {"raw.bin", "/out/raw.bin"}};
  r.interpreter_attachments = {{"att", "/att", "image/png", 10}};
  r.duration = 42;
  EXPECT_EQ(json::dump(python_result_to_tool_output(r)),
            R"({"duration":42,"error":null,"message":"Python code executed successfully.",)"
            R"("outputFiles":[{"mimeType":"image/png","name":"plot.png","path":"/out/plot.png"},)"
            R"({"name":"raw.bin","path":"/out/raw.bin"}],)"
            R"("result":{"files":[{"mimeType":"image/png","name":"plot.png","path":"/out/plot.png"},)"
            R"({"name":"raw.bin","path":"/out/raw.bin"}],"rows":3},"stderr":null,"stdout":"  ","success":true})");
}

TEST(PythonToolOutputTest, ResultShapesWithoutOutputFiles) {
  struct Case {
    std::optional<std::string> result;
    std::string expected;
  };
  // A result that is not an object passes through unchanged. In an object, outputFiles and
  // output_files are replaced by the run's own summaries whatever they held, here an empty list,
  // and keys that were not there are not added.
  const Case cases[] = {
      {std::nullopt, "null"},
      {R"("text")", R"("text")"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"outputFiles":[1],"output_files":{"x":1},"b":2})", R"({"b":2,"outputFiles":[],"output_files":[]})"},
  };
  for (const auto& c : cases) {
    auto out = python_result_to_tool_output(make(false, std::nullopt, "e", c.result));
    EXPECT_EQ(json::dump(out["result"]), c.expected);
    EXPECT_EQ(out["outputFiles"], json::Json::array());
    EXPECT_EQ(out["error"], "e");
  }
}

}  // namespace
}  // namespace zarvo::runtime::executor
