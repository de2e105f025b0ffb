#include <gtest/gtest.h>

#include "commands/agent/providers/tool_schema.h"

namespace zarvo::providers {
namespace {

using json::Json;

TEST(SanitizeToolSchema, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Keywords other than the six go at every level reached; property names stay.
      {R"({"type":"object","additionalProperties":false,"$schema":"x","title":"T","properties":{
           "title":{"type":"string","minLength":1,"format":"date","default":"a"},
           "default":{"type":"array","items":{"type":"integer","minimum":0,"maximum":9},"maxItems":3},
           "format":{"anyOf":[{"type":"string"}],"description":"d","enum":["a","b"]}},
         "required":["title","missing"],"oneOf":[{"type":"object"}],"$defs":{"x":{}}})",
       R"({"properties":{"default":{"items":{"type":"integer"},"type":"array"},"format":{"description":"d","enum":["a","b"]},"title":{"type":"string"}},"required":["title","missing"],"type":"object"})"},
      // "type" added where "properties" stand alone.
      {R"({"properties":{"p":{"type":"string","minLength":2}}})", R"({"properties":{"p":{"type":"string"}},"type":"object"})"},
      // "items" holding a boolean goes; an array of schemas is reduced element-wise.
      {R"({"type":"array","items":true})", R"({"type":"array"})"},
      {R"({"items":[{"type":"string","pattern":"x"},{"const":1}]})", R"({"items":[{"type":"string"},{}]})"},
      // A non-list "required" goes.
      {R"({"type":"object","required":true})", R"({"type":"object"})"},
      {R"({"type":"object"})", R"({"type":"object"})"},
      {R"({})", R"({})"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
      {R"({"type":["string","null"],"nullable":true})", R"({"type":["string","null"]})"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.input);
    sanitize_tool_schema(value);
    EXPECT_EQ(value.dump(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace zarvo::providers
