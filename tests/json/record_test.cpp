/*
 * Takes JSON text through parsing into typed structs and back to text again. Small structs get
 * their field names, aliases and absent-value rules from layout specialisations; the reader tests
 * then run text through parse_strict and read, and compare the outcome with exact strings.
 * Duplicate keys travel between those two stages as markers inside the parsed tree, which is why
 * several tests look at the markers themselves. The later tests exercise the text layer alone:
 * float formatting, malformed input, surrogates, nesting depth, value allowances and UTF-8 repair.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "json/record.h"

namespace zarvo::json {
namespace {

enum class Priority { High, Medium, Low };

struct Inner {
  std::int64_t count = 0;
};

// One field under three spellings.
struct Aliased {
  std::string id;
};

// The fields differ in how they treat absence: name and extra must be given, the optionals may be
// missing, and tags falls back to empty. The layout below sets these rules, and its order is also
// the position order of the array form and the order of writing.
struct Sample {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  Json extra;
  std::optional<Priority> priority;
};

}  // namespace

// An explicit specialisation has to stand in the namespace of its primary template, so the unnamed
// namespace closes before this block and opens again after it.
template <>
struct EnumNames<Priority> {
  // Names pair with enumerators by position, so Priority::Low, the third, is "low". Reordering one
  // list without the other would silently change what is read and written.
  static constexpr std::array<std::string_view, 3> names{"high", "medium", "low"};
};
template <>
struct Record<Inner> {
  // The name given here is what errors print, as in `expected struct Inner`.
  static constexpr auto layout = record<Inner>("Inner", field("count", &Inner::count));
};
template <>
struct Record<Aliased> {
  // Errors use the main spelling, so a fault under `agent_id` is still reported against `id`.
  static constexpr auto layout =
      record<Aliased>("Aliased", field("id", &Aliased::id).alias("ident").alias("agent_id"));
};
template <>
struct Record<Sample> {
  // A missing `tags` reads as empty, yet an explicit null there is refused. With omit_none an
  // empty `inner` loses its key on writing, while empty `limit` and `priority` are written as
  // null.
  static constexpr auto layout =
      record<Sample>("Sample", field("name", &Sample::name), field("limit", &Sample::limit),
                     field("tags", &Sample::tags).defaulted(), field("inner", &Sample::inner).omit_none(),
                     field("extra", &Sample::extra), field("priority", &Sample::priority));
};

namespace {

// A repeated key has to survive parsing for read to report it, so this goes through parse_strict.
// Failures of either stage come back as the same kind of error.
Result<Sample> read_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read<Sample>(*parsed);
}

TEST(RecordReader, ReportsTheExactErrorOfEachFault) {
  struct Case {
    const char* input;
    const char* error;
  };
  // A number keeps its kind: `1.0` is a type error for u32 though it is whole, while -1 and
  // 4294967296 are integers out of range and so invalid values. Faults inside `inner` are reported
  // without naming the outer field. In the array form the length in the message is the number of
  // elements given: `["a",1]` says 2, because `extra`, the fifth field, is required.
  const Case cases[] = {
      {R"({"extra":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `extra`"},
      {R"({"name":5,"extra":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"extra":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","extra":1,"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","extra":1,"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","extra":1,"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"a","extra":1,"limit":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"a","extra":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","extra":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","extra":1,"inner":5})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"name":"a","extra":1,"inner":{}})", "missing field `count`"},
      {R"({"name":"a","extra":1,"inner":{"count":true}})", "invalid type: boolean `true`, expected i64"},
      {R"({"name":"a","name":"b","extra":1})", "duplicate field `name`"},
      {R"({"name":"a","extra":1,"priority":"High"})",
       "unknown variant `High`, expected one of `high`, `medium`, `low`"},
      {R"({"name":"a","extra":1,"priority":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 6 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["a",null,[],null,1,null,7])", "invalid length 7, expected fewer elements in array"},
      // Type errors come before missing keys, whatever the order of keys.
      {R"({"limit":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"name":"a\"b\\c\n","extra":1,"limit":"a\"b"})", "invalid type: string \"a\\\"b\", expected u32"},
  };
  for (const auto& c : cases) {
    auto result = read_text(c.input);
    // This must stop the test, since asking for the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(RecordReader, ReadsObjectAndArrayFormsAlike) {
  // Covers three lenient cases at once: a null for an optional, a missing `tags` and a key the
  // layout does not know.
  auto from_object = read_text(R"({"name":"n","limit":null,"extra":{"b":1,"a":[1,2]},"unknown":true})");
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->name, "n");
  EXPECT_FALSE(from_object->limit);
  EXPECT_TRUE(from_object->tags.empty());
  // Free objects come out with sorted keys, so `b` before `a` in the input is `a` before `b` here.
  EXPECT_EQ(dump(from_object->extra), R"({"a":[1,2],"b":1})");

  // Values go to fields by position: name, limit, tags, inner, extra, priority. The fourth is
  // itself in object form, so the two forms can be mixed across levels.
  auto from_array = read_text(R"(["n",7,["t"],{"count":-3},null,"low"])");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->limit, 7u);
  EXPECT_EQ(from_array->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(from_array->inner->count, -3);
  // A required free value accepts null as a value; only leaving it out is an error.
  EXPECT_TRUE(from_array->extra.is_null());
  EXPECT_EQ(from_array->priority, Priority::Low);
}

// Repeats are counted by field and not by spelling. `ident` followed by `agent_id` are two
// different keys in the text, but both fill `id`, so the second is a duplicate.
TEST(RecordReader, EverySpellingOfAFieldReadsItButOnlyOnce) {
  struct Case {
    const char* input;
    const char* read;  // the id read, or the error
  };
  // Spellings match by exact case: `Ident` is just an unknown key, which is skipped, and `id` is
  // then missing.
  const Case cases[] = {
      {R"({"id":"a"})", "a"},
      {R"({"ident":"b"})", "b"},
      {R"({"agent_id":"c","other":1})", "c"},
      {R"({"ident":"b","agent_id":"c"})", "duplicate field `id`"},
      {R"({"id":"a","agent_id":"c"})", "duplicate field `id`"},
      {R"({"agent_id":"c","agent_id":"d"})", "duplicate field `id`"},
      {R"({"agent_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Ident":"x"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    // Parsing must succeed even for the repeated keys, which shows that the refusal comes from
    // read.
    auto parsed = parse_strict(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    auto result = read<Aliased>(*parsed);
    EXPECT_EQ(result ? result->id : result.error(), c.read) << c.input;
  }
}

// Only declared fields refuse repeats. `other` is unknown and ignored both times, and inside
// `extra` the second `k` replaces the first without leaving a marker behind.
TEST(RecordReader, RepeatedUnknownKeysAndFreeValuesKeepTheLastValue) {
  auto result = read_text(R"({"name":"n","extra":{"k":1,"k":2},"other":1,"other":2})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(dump(result->extra), R"({"k":2})");
}

TEST(RecordWriter, WritesDeclaredOrderAndItsAbsentValueRules) {
  Sample s;
  s.name = "q\"\n\x01é";
  s.tags = {"x"};
  s.extra = Json::parse(R"({"z":1,"a":{"d":1.5,"c":null}})");
  EXPECT_EQ(write_text(s),
            R"({"name":"q\"\n\u0001é","limit":null,"tags":["x"],"extra":{"a":{"c":null,"d":1.5},"z":1},)"
            R"("priority":null})");
  // Once set, `inner` appears between `tags` and `extra`, its declared place, although it is
  // assigned last. Keys within `extra` stay sorted.
  s.inner = Inner{9};
  s.limit = 3;
  s.priority = Priority::Medium;
  EXPECT_EQ(write_text(s),
            R"({"name":"q\"\n\u0001é","limit":3,"tags":["x"],"inner":{"count":9},"extra":{"a":{"c":null,"d":1.5},)"
            R"("z":1},"priority":"medium"})");
}

TEST(JsonText, FormatsFloatsAsShortestRoundTrip) {
  // Whole numbers keep a `.0`, so that they read back as floating point and not as integers. The
  // switch to an exponent lies between 1e15, written out in full, and 1e16; on the small side
  // 0.0001 is still written plainly and 1e-7 is not.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},   {1e21, "1e21"},     {1e-7, "1e-7"},
      {123456.0, "123456.0"}, {1.5e300, "1.5e300"}, {0.0001, "0.0001"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_f64(value), text) << text;
  EXPECT_EQ(format_f32(0.1f), "0.1");
}

TEST(JsonText, RejectsMalformedText) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":}", "nul", "\"\\x\""}) {
    EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_FALSE(parse_strict(bad)) << bad;
  }
  // The library's reader takes a NUL byte for the end of its input, so a text
  // cut by one used to read as the value before it.
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, NUL included. As a plain C string the first
  // case would end at the NUL and arrive as `{"a":1}`, which is valid. A single trailing NUL, as
  // in the second, is refused as well.
  for (auto bad : {"{\"a\":1}\0{garbage"sv, "[1]\0"sv, "1\0 2"sv, "\"x\" \0"sv}) {
    auto parsed = parse(bad);
    ASSERT_FALSE(parsed) << parsed->dump();
    EXPECT_NE(parsed.error().find("NUL byte"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parse_strict(bad));
    EXPECT_FALSE(parse_message(bad));
  }
  // An escaped NUL is allowed, since the text holds no raw zero byte. The expected string needs
  // its length of 3, or it would end after `a`.
  EXPECT_EQ(parse("\"a\\u0000b\"")->get<std::string>(), std::string("a\0b", 3));
}

// A page's string cut inside an emoji holds half of a surrogate pair, which
// the page writes as a lone escape: the message is read with U+FFFD there, as
// an encoder to UTF-8 writes it, so that its call is still answered. Stored
// records keep the strict reading.
TEST(JsonText, AMessageReadsALoneSurrogateAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, value;
    bool lone = true;  // whether the text holds a lone surrogate
  };
  const Case cases[] = {
      {R"("a\ud83d")", "a" + fffd},
      {R"("\ude00b")", fffd + "b"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\\ud83d")", "\\ud83d", false},  // an escaped backslash, then letters
      {R"("\"\ud83d")", "\"" + fffd},
  };
  for (const auto& c : cases) {
    // The string sits inside a whole message, so the check on `id` below shows that the repair
    // leaves the rest intact.
    const std::string line = R"({"id":3,"args":{"s":)" + c.text + "}}";
    auto parsed = parse_message(line);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->value["args"]["s"], c.value) << c.text;
    EXPECT_EQ(parsed->value["id"], 3);
    // The ordinary parser must refuse exactly the cases marked lone, and so must accept the one
    // with the escaped backslash.
    EXPECT_EQ(!parse(line), c.lone) << c.text;
  }
  // The raw string ends at the first parenthesis followed by a quote, so this text stops inside an
  // unclosed string.
  EXPECT_FALSE(parse_message(R"({"s":"\ud83d)")) << "still refused when malformed otherwise";
}

TEST(JsonText, DuplicateMarkersNeverLeakIntoFreeValues) {
  auto parsed = parse_strict(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":1}]})");
  ASSERT_TRUE(parsed);
  // Markers are present at both depths after the strict parse; reading into a free value has to
  // remove them all, also inside the array.
  EXPECT_TRUE(has_duplicate_markers(*parsed));
  auto value = read<Json>(*parsed);
  ASSERT_TRUE(value);
  EXPECT_EQ(dump(*value), R"({"a":{"b":2},"c":[{"d":1}]})");
}

}  // namespace
}  // namespace zarvo::json

namespace zarvo::json {
namespace {

// Some literals are split after a hex escape because the escape takes in every hex digit that
// follows: `\xff` and `b` written together would be one escape.
TEST(JsonText, QuotingKeepsTheOutputValidUtf8) {
  EXPECT_EQ(quoted("é€😀"), "\"é€😀\"");
  // A lone continuation byte, a truncated sequence, an overlong form and a
  // surrogate each become U+FFFD.
  EXPECT_EQ(quoted("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
  // Replacement goes byte by byte: these two bytes give two U+FFFD, and the three of the surrogate
  // below give three.
  EXPECT_EQ(quoted("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(quoted("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(quoted("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse(quoted("x\xff\xfe")));
}

}  // namespace
}  // namespace zarvo::json

namespace zarvo::json {
namespace {

// Wraps `inner` in `depth` arrays: nested(2, "1") is `[[1]]`.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonDepth, NestingStopsAtTheReadersLimit) {
  struct Case {
    std::string text;
    const char* error;  // null when the text parses
  };
  // Level 127 is the deepest allowed, and the error points at the bracket that opens level 128. In
  // the third case the object is level 1 and `{"a":` takes five columns, so the 127th array opens
  // at column 132. Brackets inside a string do not count, as the fourth shows.
  const Case cases[] = {
      {nested(127, "1"), nullptr},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
      {"[\"[[[[\",\n" + nested(127) + "]", "recursion limit exceeded at line 2 column 127"},
      {nested(100000), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    // Default arguments are lost when calling through a pointer, so the value bound is passed
    // explicitly.
    for (auto* reader : {&parse, &parse_strict}) {
      auto parsed = reader(c.text, kAnyValueCount);
      if (!c.error) {
        EXPECT_TRUE(parsed) << c.text.size();
      } else {
        ASSERT_FALSE(parsed) << c.text.size();
        EXPECT_EQ(parsed.error(), c.error);
      }
    }
  }
}

TEST(JsonDepth, AMessageKeepsItsOtherPartsAndSaysWhereTheDeepValueSits) {
  // The deep value stands in the middle, with members before and after it, to show that reading
  // carries on past it.
  std::string line = R"({"cmd":"count_tokens","args":{"a":1,"text":)" + nested(100000) + R"(},"id":[7,{"k":2}],"cmd2":"x"})";
  auto parsed = parse_message(line);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->too_deep);
  EXPECT_EQ(parsed->too_deep->path.front(), "args");
  EXPECT_EQ(parsed->too_deep->path[1], "text");
  // The message is level 1 and `args` level 2, so level 128 is the 126th array, reached through
  // 125 positions.
  EXPECT_EQ(parsed->too_deep->path.size(), 127u);  // args, text, then 125 array positions
  EXPECT_TRUE(parsed->too_deep->error.starts_with("recursion limit exceeded at line 1 column "));
  EXPECT_EQ(dump(parsed->value["id"]), R"([7,{"k":2}])");
  EXPECT_EQ(parsed->value["cmd2"], "x");
  EXPECT_EQ(parsed->value["args"]["a"], 1);

  // An ordinary message reports no deep value, and its repeated keys are still marked.
  auto ok = parse_message(R"({"a":1,"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->too_deep);
  EXPECT_TRUE(has_duplicate_markers(ok->value));
}

// A peer's message read with a value allowance: within it the value is whole;
// past it nothing more is built but the top level's plain members the caller
// names.
TEST(JsonAllowance, PastTheAllowanceOnlyTheNamedPlainMembersOfTheTopLevelAreKept) {
  static constexpr std::string_view kept[] = {"id", "jsonrpc"};
  struct Case {
    std::string text;
    std::size_t allowance;
    bool too_many;
    std::string kept;
  };
  // Containers count as values too. `{"id":1,"result":[1,2]}` makes five: the object, 1, the array
  // and its two elements. One more element exceeds 5 and is dropped, leaving the array cut short.
  // With an allowance of 3, the third case spends it on the object, the array and its first
  // element, yet `id` and `jsonrpc` are still kept.
  const Case cases[] = {
      {R"({"id":1,"result":[1,2]})", 5, false, R"({"id":1,"result":[1,2]})"},
      {R"({"id":1,"result":[1,2,3]})", 5, true, R"({"id":1,"result":[1,2]})"},
      {R"({"result":[1,2,3,4,5,6],"id":9,"jsonrpc":"2.0"})", 3, true, R"({"id":9,"jsonrpc":"2.0","result":[1]})"},
      {R"({"result":{"a":{"b":[1]}},"id":9})", 2, true, R"({"id":9,"result":{}})"},
      {"[1,2,3,4,5]", 3, true, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_tolerant(c.text, c.allowance, kept);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->too_many, c.too_many);
    EXPECT_EQ(dump(parsed->value), c.kept);
  }
  // Members of other names are dropped however many there are, and a named
  // one is found after them all; repeated, it keeps its last value.
  std::string wide = "{\"result\":[1,2,3],";
  // `id` is repeated among the thousand unwanted names with changing values, so only the final 7
  // is right.
  for (int i = 0; i < 1000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"id\":" + std::to_string(i) + ",";
  wide += "\"id\":7}";
  auto parsed = parse_tolerant(wide, 3, kept);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->too_many);
  EXPECT_EQ(dump(parsed->value), R"({"id":7,"result":[1]})");
}

// A bounded parse is the unbounded one within its bound, its errors included,
// and an error past it; the record reader's parse keeps its markers.
TEST(JsonAllowance, ABoundedParseFailsPastItsBound) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::string kept;   // empty: expect `error`, or `parse`'s own when none
    std::string error;
  };
  // The first case needs all five: the object, the array, its two elements and the 3. The last two
  // check that depth and syntax errors keep their wording under a bound they never reach.
  const Case cases[] = {
      {R"({"a":[1,2],"a":3})", 5, R"({"a":3})", ""},  // a replaced value was still built
      {"[1,2,3]", 4, "[1,2,3]", ""},
      {"[1,2,3,4]", 4, "", "the text holds more than 4 JSON values"},
      {std::string(200, '[') + std::string(200, ']'), 1000, "", ""},
      {"[1,", 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse(c.text, c.bound);
    auto strict = parse_strict(c.text, c.bound);
    if (c.kept.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error.empty() ? parse(c.text).error() : c.error);
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error(), parsed.error());
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(dump(*parsed), c.kept);
      ASSERT_TRUE(strict) << strict.error();
      // The strict tree may carry markers that the plain one lacks, so they must go before the two
      // are compared.
      strip_duplicate_markers(*strict);
      EXPECT_EQ(*strict, *parsed);
    }
  }
  // The object and its two numbers use up the bound of 3, so the marker itself takes nothing from
  // it.
  auto marked = parse_strict(R"({"a":1,"a":2})", 3);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(has_duplicate_markers(*marked));
}

TEST(JsonDepth, MarkerWalksDoNotRecurseOnTreesBuiltInCode) {
  // Trees built in code are not bounded by the reader; the marker walks must
  // not use the call stack for depth.
  Json root = Json::array();
  // Points at the innermost array. It stays valid because an array gets no further element once
  // the walk has moved into its only child.
  Json* at = &root;
  for (int i = 0; i < 200000; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  (*at).push_back(Json::object({{duplicate_marker("k"), nullptr}, {"k", 1}}));
  EXPECT_TRUE(has_duplicate_markers(root));
  strip_duplicate_markers(root);
  EXPECT_FALSE(has_duplicate_markers(root));
  // Comparing from the innermost array keeps the comparison shallow, where one from the root would
  // span 200000 levels.
  EXPECT_EQ(*at, Json::parse(R"([{"k":1}])"));
}

TEST(JsonWriterNumbers, NonFiniteNumbersAreWrittenAsNull) {
  JsonWriter w;
  // JSON has no spelling for NaN or infinity, so null keeps the output parseable. Both double and
  // float are covered here, and the vector below goes through write_text.
  w.begin_array()
      .value(std::numeric_limits<double>::quiet_NaN())
      .value(std::numeric_limits<double>::infinity())
      .value(-std::numeric_limits<float>::infinity())
      .value(0.5)
      .end_array();
  EXPECT_EQ(w.str(), "[null,null,null,0.5]");
  EXPECT_TRUE(parse(w.str()));
  EXPECT_EQ(write_text(std::vector<double>{std::nan(""), 1.0}), "[null,1.0]");
}

}  // namespace
}  // namespace zarvo::json
