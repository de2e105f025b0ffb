// The code-mode catalogue and tool-search records, the small records carried
// inside other areas' records, and the fixed texts of kinds and keys.
#include <gtest/gtest.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/ai/ai_logging.h"
#include "commands/ai/code_mode_records.h"
#include "commands/ai/provider_call.h"
#include "commands/ai/sub_records.h"
#include "json/json.h"
#include "json/record_value.h"

namespace zarvo::commands::ai {
namespace {

using json::Json;

// The text of the in-memory value: keys sorted, as the run configuration and
// the tool results hold it.
template <class T>
std::string value_text(const T& record) {
  // This text puts the keys in alphabetical order, whatever order the record declares them in.
  // Expected strings compared with it must therefore be sorted, unlike those compared with
  // json::write_text, which follow the declared order.
  return json::dump(json::record_value(record));
}

// Parsing and reading both report failure through the same Result, so the tables below can compare
// one error text without knowing which of the two steps refused the input.
template <class T>
json::Result<T> read_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // A parse error has to be wrapped again, because the parsed value and T are different Result
  // types even though both carry the same kind of error.
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<T>(*parsed);
}

// Sets the fields that every tool needs and leaves description, output_schema, title and skill
// unset. Tests that use it unchanged therefore see null for the first three and no `skill` key at
// all.
McpCodeModeToolBinding plain_binding() {
  McpCodeModeToolBinding b;
  b.binding = "Files.read_file";
  b.executable = true;
  b.input_schema = Json{{"type", "object"}};
  // The member uses an underscore and the remote name below a hyphen, so writing one under the
  // other's key would change the expected text.
  b.member = "read_file";
  b.namespace_name = "Files";
  b.remote_name = "read-file";
  b.runtime_name = "Files__read_file";
  b.server_id = "srv-1";
  b.server_label = "Files";
  return b;
}

// An empty `skills` list is left out of the text altogether, while an empty `tools` list inside a
// server is still written as []. The two kinds of emptiness must stay distinct, since the expected
// text holds the one and lacks the other.
TEST(CodeModeRecords, CatalogueWithoutSkillsAndAnEmptyServer) {
  McpCodeModeCatalog catalog;
  // The counts are plain fields given by hand, the executable count first and the tool count after
  // the label. Nothing here derives them from the tools list, so a fixture with more tools needs
  // new numbers too.
  McpCodeModeServerBinding files{1, "Files", "srv-1", "Files", 1, {plain_binding()}};
  McpCodeModeServerBinding empty{0, "Idle", "srv-2", "Idle", 0, {}};
  catalog.servers = {files, empty};
  catalog.tools = {plain_binding()};

  // The same binding appears twice in the catalogue, once under its server and once in the flat
  // tool list, so its text is built once and spliced into both places.
  const std::string binding_text =
      R"({"binding":"Files.read_file","description":null,"executable":true,"inputSchema":{"type":"object"},)"
      R"("member":"read_file","namespace":"Files","outputSchema":null,"remoteName":"read-file",)"
      R"("runtimeName":"Files__read_file","serverId":"srv-1","serverLabel":"Files","title":null})";
  EXPECT_EQ(value_text(catalog),
            R"({"servers":[{"executableToolCount":1,"namespace":"Files","serverId":"srv-1","serverLabel":"Files",)"
            R"("toolCount":1,"tools":[)" + binding_text +
                R"(]},{"executableToolCount":0,"namespace":"Idle","serverId":"srv-2","serverLabel":"Idle",)"
                R"("toolCount":0,"tools":[]}],"tools":[)" + binding_text + "]}");

  // Read back from the configuration, the catalogue is the same.
  auto back = json::read<McpCodeModeCatalog>(json::record_value(catalog));
  // Stops the test on a failed read, because the lines after it dereference the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->servers, catalog.servers);
  EXPECT_EQ(back->tools, catalog.tools);
  // The written value had no `skills` key, so this shows that the reader takes an absent key as an
  // empty list instead of reporting a missing field.
  EXPECT_TRUE(back->skills.empty());
}

// Covers the optional fields in both states: a script tool with all of its skill fields set beside
// a get tool with only its kind, and a package whose two scripts differ in whether code and
// description are present.
TEST(CodeModeRecords, SkillBindingsPackagesAndScripts) {
  McpCodeModeToolBinding script = plain_binding();
  script.binding = "Skills.run_report";
  script.description = "Runs report.js";
  script.output_schema = Json{{"type", "string"}};
  script.title = "Report";
  // The values stand in declared order: kind, command name, script name, code.
  script.skill = McpCodeModeSkillTool{McpCodeModeSkillToolKind::Script, "report", "report.js", "go;"};
  McpCodeModeToolBinding get = plain_binding();
  get.skill = McpCodeModeSkillTool{McpCodeModeSkillToolKind::Get, std::nullopt, std::nullopt, std::nullopt};

  // The values are positional, so the two empty ones around "weekly" are the description before it
  // and the argument hint after it. The false default of `trusted` is overridden here with true,
  // which makes the written value distinguishable from a default.
  McpCodeModeSkillPackage package{"sk-1", "Report", "report", std::nullopt, "weekly", std::nullopt, "user", true,
                                  "Do it.", {}};
  package.scripts.push_back({"report.js", "scripts/report.js", "run", std::nullopt, std::nullopt});
  package.scripts.push_back({"lib.js", "lib.js", "", "x;", "helper"});

  // The three lists are servers, tools and skills in that order. The servers stay empty because
  // only tools and skills are examined here.
  McpCodeModeCatalog catalog{{}, {script, get}, {package}};
  Json value = json::record_value(catalog);
  // Sorted order moves `code` to the front and `kind` behind `commandName`. The same record is
  // written again further down in its declared order, with `kind` first.
  EXPECT_EQ(json::dump(value["tools"][0]["skill"]),
            R"({"code":"go;","commandName":"report","kind":"script","scriptName":"report.js"})");
  EXPECT_EQ(json::dump(value["tools"][0]["outputSchema"]), R"({"type":"string"})");
  EXPECT_EQ(value["tools"][0]["description"], "Runs report.js");
  EXPECT_EQ(value["tools"][0]["title"], "Report");
  // A skill tool without code has no key `code`; missing names are null.
  EXPECT_EQ(json::dump(value["tools"][1]["skill"]), R"({"commandName":null,"kind":"get","scriptName":null})");
  // The first script has neither code nor description: its `code` key vanishes but its
  // `description` is null. The second has both, and its empty function name is still written as
  // "", so an empty string is not treated as absent.
  EXPECT_EQ(json::dump(value["skills"]),
            R"([{"argumentHint":null,"body":"Do it.","commandName":"report","description":null,"id":"sk-1",)"
            R"("name":"Report","scripts":[{"description":null,"functionName":"run","name":"report.js",)"
            R"("path":"scripts/report.js"},{"code":"x;","description":"helper","functionName":"","name":"lib.js",)"
            R"("path":"lib.js"}],"source":"user","trusted":true,"whenToUse":"weekly"}])");

  // The compact text keeps the declared order.
  EXPECT_EQ(json::write_text(*script.skill),
            R"({"kind":"script","commandName":"report","scriptName":"report.js","code":"go;"})");

  // Reads from the sorted value but compares in declared order, so one comparison covers every
  // written field of tools, skills and scripts and also shows that key order in the input does not
  // matter.
  auto back = json::read<McpCodeModeCatalog>(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(json::write_text(*back), json::write_text(catalog));
}

// Each case gives an input and a single expected text. A successful read is written back, which
// makes filled-in defaults visible, and a failed one yields its error.
TEST(CodeModeRecords, ReaderDefaultsAndErrors) {
  struct Case {
    const char* input;
    const char* expected;  // the record written back, or the error text
  };
  // Only id, name, commandName and source are required. The array form is stricter about gaps:
  // seven entries suffice because trusted, body and scripts after `source` have defaults, but five
  // are refused. A default applies to an absent key only, so an explicit null for `trusted` is an
  // error. A fault inside a nested script surfaces with its own message, without naming the
  // script.
  const Case packages[] = {
      {R"({"id":"a","name":"A","commandName":"a","source":"s"})",
       R"({"id":"a","name":"A","commandName":"a","description":null,"whenToUse":null,"argumentHint":null,)"
       R"("source":"s","trusted":false,"body":"","scripts":[]})"},
      {R"(["a","A","a",null,null,null,"s"])",
       R"({"id":"a","name":"A","commandName":"a","description":null,"whenToUse":null,"argumentHint":null,)"
       R"("source":"s","trusted":false,"body":"","scripts":[]})"},
      {R"({"id":"a","name":"A","commandName":"a"})", "missing field `source`"},
      {R"({"id":"a","name":"A","commandName":"a","source":"s","trusted":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"A","commandName":"a","source":"s","scripts":[{"name":"n"}]})", "missing field `path`"},
      {R"(["a","A","a",null,null])", "invalid length 5, expected struct McpCodeModeSkillPackage with 10 elements"},
      {R"({"id":"a","id":"b","name":"A","commandName":"a","source":"s"})", "duplicate field `id`"},
  };
  for (const auto& c : packages) {
    auto read = read_text<McpCodeModeSkillPackage>(c.input);
    // Both branches give a string, and the input is added to the failure message because the cases
    // share this one line.
    EXPECT_EQ(read ? json::write_text(*read) : read.error(), c.expected) << c.input;
  }

  // Only `kind` is required, so a one-element array is enough here, in contrast to the tool
  // binding below. The unknown-variant message lists the accepted names in a fixed order, which is
  // part of the compared text.
  const Case skill_tools[] = {
      {R"({"kind":"read_file"})", R"({"kind":"read_file","commandName":null,"scriptName":null})"},
      {R"(["search"])", R"({"kind":"search","commandName":null,"scriptName":null})"},
      {R"({"kind":"exec"})", "unknown variant `exec`, expected one of `search`, `get`, `read_file`, `script`"},
      {R"({"commandName":"x"})", "missing field `kind`"},
  };
  for (const auto& c : skill_tools) {
    auto read = read_text<McpCodeModeSkillTool>(c.input);
    EXPECT_EQ(read ? json::write_text(*read) : read.error(), c.expected) << c.input;
  }

  // A tool binding needs every entry of its positional form.
  auto short_binding = read_text<McpCodeModeToolBinding>(R"(["b",null,true,{},"m","n",null,"r","n__m","s","S",null])");
  // The twelve entries run from the binding to the title, so the one left out is the trailing
  // skill. It may be absent from an object, as the next case shows, but not from the array.
  EXPECT_EQ(short_binding.error(), "invalid length 12, expected struct McpCodeModeToolBinding with 13 elements");
  // A null input schema is a present value, unlike a null output schema.
  auto null_schema = read_text<McpCodeModeToolBinding>(
      R"({"binding":"b","executable":false,"inputSchema":null,"member":"m","namespace":"n","remoteName":"r",)"
      R"("runtimeName":"n__m","serverId":"s","serverLabel":"S","outputSchema":null})");
  ASSERT_TRUE(null_schema) << null_schema.error();
  EXPECT_TRUE(null_schema->input_schema.is_null());
  EXPECT_FALSE(null_schema->output_schema.has_value());
}

// The two record families treat an absent value differently. A tool summary writes its missing
// description as null, while an entry of a match drops its missing title, as "B.read" shows.
TEST(CodeModeRecords, SearchAndMatchRecords) {
  // The counts differ, 2 executable out of 3 tools, so swapping the two fields would change the
  // text.
  EXPECT_EQ(value_text(McpCodeModeServerSummary{2, "Files", "srv-1", "Files", 3}),
            R"({"executableToolCount":2,"namespace":"Files","serverId":"srv-1","serverLabel":"Files","toolCount":3})");
  EXPECT_EQ(value_text(McpCodeModeToolSummary{"Files.read_file", std::nullopt, false, "srv-1", "Files", "Read"}),
            R"({"binding":"Files.read_file","description":null,"executable":false,"serverId":"srv-1",)"
            R"("serverLabel":"Files","title":"Read"})");

  // One requested name can match several bindings. The first entry has a title and the second has
  // none, which puts both written forms into one list.
  McpCodeModeToolMatch match{McpCodeModeToolMatchKind::RemoteName,
                             {{"A.read", true, "Read A"}, {"B.read", false, std::nullopt}},
                             "read"};
  EXPECT_EQ(value_text(match), R"({"matchedBy":"remoteName","matches":[{"binding":"A.read","executable":true,)"
                               R"("title":"Read A"},{"binding":"B.read","executable":false}],"requestedName":"read"})");
  // Only the kind changes, so looking at the one key is enough to check the second kind's text.
  match.matched_by = McpCodeModeToolMatchKind::RuntimeName;
  EXPECT_EQ(json::record_value(match)["matchedBy"], "runtimeName");
}

// ---- sub-records ----

std::string sampling_text(const json::Result<SamplingContentPart>& part) {
  // The error text is returned without a prefix, while successes start with the name of the part
  // type, so one string comparison tells the outcomes apart.
  if (!part) return part.error();
  if (const auto* text = std::get_if<SamplingTextPart>(&*part)) return "text:" + text->text;
  // Reached only when the part is not text. std::get throws if the variant holds something else,
  // so a further part type would need its own branch before this line.
  return "image_url:" + std::get<SamplingImageUrlPart>(*part).image_url;
}

// The `type` value selects which field is required next. Its place among the keys is free, unknown
// keys such as `extra` are ignored, and the match is case-sensitive, so "Text" is refused. In the
// array form the first entry is the type and is taken off before the fields are counted, which is
// why ["text"] reports length 0 and not 1.
TEST(SubRecords, SamplingContentPart) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"text","text":"hi","extra":1})", "text:hi"},
      {R"({"image_url":"https://x/a.png","type":"image_url"})", "image_url:https://x/a.png"},
      {R"(["text","hi"])", "text:hi"},
      {R"(["image_url","u"])", "image_url:u"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"image_url","text":"t"})", "missing field `image_url`"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"type":"image","image_url":"u"})", "unknown variant `image`, expected `text` or `image_url`"},
      {R"({"type":"Text","text":"hi"})", "unknown variant `Text`, expected `text` or `image_url`"},
      {R"({"type":5,"text":"hi"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"text","type":"text","text":"hi"})", "duplicate field `type`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"([])", "missing field `type`"},
      {R"(["text"])", "invalid length 0, expected struct variant SamplingContentPart::Text with 1 element"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum SamplingContentPart"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sampling_text(read_text<SamplingContentPart>(input)), expected) << input;
  }
  // In a list, the first failing element ends the read.
  auto list = read_text<std::vector<SamplingContentPart>>(R"([{"type":"text","text":"a"},{"type":"x"},{}])");
  // The third element would fail as well, with a missing `type`, so this text proves that reading
  // stopped at the second.
  EXPECT_EQ(list.error(), "unknown variant `x`, expected `text` or `image_url`");
}

TEST(SubRecords, JournalAndServerRecordReaders) {
  struct Case {
    const char* input;
    const char* expected;  // written back, or the error text
  };
  // The title is optional in an object, and both null and absent lead to a record written without
  // the key. In an array its place must still be filled, with null if need be: one entry is too
  // short and three are too long.
  const Case sources[] = {
      {R"({"url":"https://a"})", R"({"url":"https://a"})"},
      {R"({"url":"https://a","title":null,"rank":3})", R"({"url":"https://a"})"},
      {R"(["https://a","A"])", R"({"url":"https://a","title":"A"})"},
      {R"(["https://a",null])", R"({"url":"https://a"})"},
      {R"(["https://a"])", "invalid length 1, expected struct WebSearchSource with 2 elements"},
      {R"(["https://a",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"title":"A"})", "missing field `url`"},
      {R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {R"(7)", "invalid type: integer `7`, expected struct WebSearchSource"},
  };
  for (const auto& c : sources) {
    auto read = read_text<WebSearchSource>(c.input);
    EXPECT_EQ(read ? json::write_text(*read) : read.error(), c.expected) << c.input;
  }

  // All three fields are required in both forms. The array order is content, priority, status, and
  // each of the two fixed-choice fields names its own accepted values when it refuses one.
  const Case plans[] = {
      {R"({"content":"c","priority":"low","status":"in_progress"})",
       R"({"content":"c","priority":"low","status":"in_progress"})"},
      {R"(["c","medium","completed"])", R"({"content":"c","priority":"medium","status":"completed"})"},
      {R"({"content":"c","priority":"high","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"content":"c","priority":"urgent","status":"pending"})",
       "unknown variant `urgent`, expected one of `high`, `medium`, `low`"},
      {R"({"content":"c","priority":"high"})", "missing field `status`"},
      {R"(["c","high"])", "invalid length 2, expected struct PlanEntry with 3 elements"},
      {R"({"content":1,"priority":"high","status":"pending"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : plans) {
    auto read = read_text<PlanEntry>(c.input);
    EXPECT_EQ(read ? json::write_text(*read) : read.error(), c.expected) << c.input;
  }

  // A null value is not read as an empty string; both key and value must be real strings.
  const Case pairs[] = {
      {R"({"key":"PATH","value":"/bin"})", R"({"key":"PATH","value":"/bin"})"},
      {R"(["PATH","/bin"])", R"({"key":"PATH","value":"/bin"})"},
      {R"({"key":"PATH"})", "missing field `value`"},
      {R"({"key":"PATH","value":null})", "invalid type: null, expected a string"},
      {R"(["PATH"])", "invalid length 1, expected struct KeyValuePair with 2 elements"},
  };
  for (const auto& c : pairs) {
    auto read = read_text<KeyValuePair>(c.input);
    EXPECT_EQ(read ? json::write_text(*read) : read.error(), c.expected) << c.input;
  }
  // Array and object forms may be mixed within one list. The first pair is good, yet the
  // incomplete second one makes the whole read fail, and its error carries no position.
  auto env = read_text<std::vector<KeyValuePair>>(R"([["A","1"],{"key":"B"}])");
  EXPECT_EQ(env.error(), "missing field `value`");
}

// No field is dropped here, not even an empty mount name, which stays in the text as "".
TEST(SubRecords, MountPolicyIsWrittenWhole) {
  // The initialiser goes folder, mount name, mode, whereas the sorted text has the mode before the
  // mount name.
  EXPECT_EQ(value_text(SandboxFolderMountPolicy{"folder-1", "docs", SandboxMountMode::ReadWrite}),
            R"({"folderId":"folder-1","mode":"read_write","mountName":"docs"})");
  EXPECT_EQ(value_text(SandboxFolderMountPolicy{"f", "", SandboxMountMode::ReadOnly}),
            R"({"folderId":"f","mode":"read_only","mountName":""})");
}

TEST(SubRecords, FixedTexts) {
  // Each enumerator is paired with its name, so this table does not depend on the enumerators'
  // numeric values.
  const std::pair<ProviderKind, const char*> kinds[] = {
      {ProviderKind::OpenAI, "OpenAI"}, {ProviderKind::Anthropic, "Anthropic"}, {ProviderKind::Gemini, "Gemini"},
      {ProviderKind::XAI, "XAI"},       {ProviderKind::Groq, "Groq"},           {ProviderKind::Custom, "Custom"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(provider_kind_name(kind), name);

  // Here the position in the array is the enumerator's number: index 0 must be "OpenAI" and index
  // 10 "Unknown". Inserting or reordering a provider means moving its name to the matching place.
  const char* images[] = {"OpenAI", "Replicate",  "Gemini", "Anthropic", "XAI",    "DeepSeek",
                          "Groq",   "Perplexity", "Meta",   "Custom",    "Unknown"};
  for (std::size_t i = 0; i < std::size(images); ++i) {
    EXPECT_EQ(image_provider_name(static_cast<ImageProvider>(i)), images[i]);
  }

  // The index is the numeric kind of the cancellation key, so kind 0 with id "r-1" gives
  // "chat:r-1" and kind 4 gives "mcp-request:r-1". Changing the order changes which prefix is
  // expected for a number.
  const char* keys[] = {"chat:r-1",   "agent:r-1",  "memory:r-1", "mcp:r-1",
                        "mcp-request:r-1", "remote:r-1", "image:r-1", "tts:r-1"};
  for (std::uint64_t kind = 0; kind < std::size(keys); ++kind) {
    EXPECT_EQ(cancellation_key_text({kind, "r-1"}), keys[kind]);
  }
  // The named constant must lead to the same "tts:" prefix as number 7 in the table above.
  EXPECT_EQ(cancellation_key_text({providers::cancel_kind_speech, "conv-9"}), "tts:conv-9");
}

}  // namespace
}  // namespace zarvo::commands::ai
